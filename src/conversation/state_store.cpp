/*
 * Applies actions to the state and turns the resulting changes into numbered patch events. A
 * dispatch queues operations and posts one flush for the turn; the flush sends them together under
 * the next number. A snapshot flushes first, so its number covers every change it contains. The
 * methods share members without a lock and must stay on the loop.
 */
#include "conversation/state_store.hpp"

#include <algorithm>

#include <asio/post.hpp>

#include "conversation/state_json.hpp"

namespace zentaro {

StateStore::StateStore(StateStoreOptions options, AppState initial)
    : options_(std::move(options)), state_(std::move(initial)) {}

void StateStore::dispatch(Action action) {
  const bool toggles_web_search = std::holds_alternative<action::ToggleWebSearch>(action);
  changes_.clear();
  apply_action(state_, std::move(action), changes_);
  if (toggles_web_search && options_.store_web_search) options_.store_web_search(state_.web_search_enabled);
  if (changes_.empty()) return;
  for (const auto& change : changes_) {
    const bool append = change.kind == Change::Kind::append_text || change.kind == Change::Kind::append_member;
    if (!append) {
      // Anything else may touch an appended text: later appends start anew.
      open_appends_.clear();
      pending_.push_back(patch_operation(change, state_));
      continue;
    }
    auto open = std::find_if(open_appends_.begin(), open_appends_.end(), [&](const OpenAppend& a) {
      return a.kind == change.kind && a.field == change.field && a.index == change.index && a.member == change.member;
    });
    if (open != open_appends_.end()) {
      // Appends to different texts commute, so joining keeps the result.
      pending_[open->op]["value"].get_ref<std::string&>() += change.text;
      continue;
    }
    pending_.push_back(patch_operation(change, state_));
    // The stored position stays valid until the flush, since operations are only added at the end.
    // A piece "Hel" followed by "lo" for the same text goes out as one append of "Hello".
    open_appends_.push_back({change.kind, change.field, change.index, change.member, pending_.size() - 1});
  }
  if (flush_posted_) return;
  flush_posted_ = true;
  // The handler holds a bare `this`, so the store must outlive it. If a snapshot flushed in the
  // meantime, it finds nothing pending and uses up no number.
  asio::post(options_.loop, [this] {
    flush_posted_ = false;
    flush();
  });
}

void StateStore::flush() {
  open_appends_.clear();
  if (pending_.empty()) return;
  ++seq_;
  nlohmann::json event{{"seq", seq_}, {"ops", std::move(pending_)}};
  pending_ = nlohmann::json::array();
  if (options_.events) options_.events->emit("state", event);
}

nlohmann::json StateStore::snapshot() {
  flush();
  return {{"seq", seq_}, {"state", to_json(state_)}};
}

}  // namespace zentaro
