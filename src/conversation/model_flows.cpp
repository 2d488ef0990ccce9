/*
 * Downloads, removes and selects models, keeping the model files, the stored records and the state
 * in step. A change is made to the file first, then to the record, and is dispatched to the state
 * last, so a failed record update leaves the state as it was. Download progress is the exception:
 * it is dispatched at once and stored by detached coroutines.
 */
#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "conversation/flows.hpp"

namespace zentaro {

namespace {

// Points into the state's list; null for an unknown id. Copy what is needed before a dispatch or
// suspension.
const ModelRecord* find_model(const AppState& state, const std::string& id) {
  auto it = std::find_if(state.models.begin(), state.models.end(), [&](const ModelRecord& m) { return m.id == id; });
  return it == state.models.end() ? nullptr : &*it;
}

Error unknown_model(const std::string& id) { return make_error("Unknown model: " + id); }

// A download shows progress from 1 until it ends; start-up clears any that
// a closed program left behind.
bool downloading(const ModelRecord& m) { return m.downloaded == 0 && m.download_progress > 0; }

// Stores a progress without holding up the flow.
void store_progress(FlowServices& s, asio::any_io_executor loop, std::string id, std::int64_t progress) {
  // The coroutine outlives this call, so it owns the id and refers to the record store itself, not
  // to the caller's `s`.
  asio::co_spawn(
      loop,
      [&records = s.records, id = std::move(id), progress]() -> asio::awaitable<void> {
        auto stored = co_await records.update_model_progress(id, progress);
        if (!stored) app_log()->warn("Failed to update model progress: {}", stored.error());
      },
      asio::detached);
}

}  // namespace

asio::awaitable<Result<void>> download_model(FlowServices s, std::string id) {
  const ModelRecord* model = find_model(s.state.state(), id);
  if (!model) co_return unknown_model(id);
  // A second request during a download succeeds without starting another.
  if (downloading(*model)) co_return Result<void>{};
  const std::string url = model->url;
  auto loop = co_await asio::this_coro::executor;

  if (!s.online.online()) {
    co_await s.dialogs.ask(DialogKind::alert, std::string(kOfflineDownloadText));
    co_return Result<void>{};
  }

  // Any value above 0 makes `downloading` true, so this blocks a second download before the first
  // progress report comes.
  s.state.dispatch(action::UpdateModelProgress{id, 1});
  // The listener hears of other models' downloads too, hence the id check.
  auto progress = s.model_files.on_download_progress([&s, loop, id](const DownloadProgress& p) {
    if (p.model_id != id) return;
    const auto percent = static_cast<std::int64_t>(p.progress);
    s.state.dispatch(action::UpdateModelProgress{id, percent});
    store_progress(s, loop, id, percent);
  });

  // Gathers the steps that can fail, so that one place below handles them all. Capturing by
  // reference works because it is awaited within this frame.
  auto finish = [&]() -> asio::awaitable<Result<void>> {
    auto path = co_await s.model_files.download_model(id, url);
    progress.end();
    if (!path) co_return make_error(path.error());
    auto marked = co_await s.records.mark_model_downloaded(id, *path);
    if (!marked) co_return marked;
    s.state.dispatch(action::UpdateModelDownloaded{id, *path});
    s.state.dispatch(action::SetActiveModel{id});
    co_return Result<void>{};
  };
  auto done = co_await finish();
  if (done) co_return done;

  progress.end();
  app_log()->warn("Download failed: {}", done.error());
  co_await s.dialogs.ask(DialogKind::alert, std::string(kDownloadFailedText) + done.error());
  // Back to 0, the model can be downloaded again. The flow still returns success, as the alert has
  // already told the user.
  s.state.dispatch(action::UpdateModelProgress{id, 0});
  store_progress(s, loop, id, 0);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> remove_model(FlowServices s, std::string id) {
  if (!find_model(s.state.state(), id)) co_return unknown_model(id);
  auto deleted = co_await s.model_files.delete_model(id);
  // A file that cannot be deleted does not stop the removal; a record that cannot be updated does,
  // with the state unchanged.
  if (!deleted) app_log()->warn("Failed to delete native model file: {}", deleted.error());
  auto marked = co_await s.records.mark_model_deleted(id);
  if (!marked) co_return marked;
  s.state.dispatch(action::DeleteModel{id});

  const AppState& state = s.state.state();
  if (state.active_model_id != id) co_return Result<void>{};
  // Removing the active model passes the role to the first other downloaded one, or to an empty id
  // when there is none.
  auto next = std::find_if(state.models.begin(), state.models.end(),
                           [&](const ModelRecord& m) { return m.id != id && m.downloaded == 1; });
  s.state.dispatch(action::SetActiveModel{next == state.models.end() ? std::string() : next->id});
  co_return Result<void>{};
}

Result<void> select_model(FlowServices s, const std::string& id) {
  if (!find_model(s.state.state(), id)) return unknown_model(id);
  s.state.dispatch(action::SetActiveModel{id});
  return {};
}

}  // namespace zentaro
