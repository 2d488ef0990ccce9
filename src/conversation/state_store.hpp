#pragma once
// Holds the application state on the core loop, applies actions in order and
// hands the page what changed: the patch operations of one loop turn go out
// as one "state" event, numbered by `seq`.

#include <cstdint>
#include <functional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "base/events.hpp"
#include "conversation/app_state.hpp"

namespace zentaro {

struct StateStoreOptions {
  asio::any_io_executor loop;  // the core loop; patches go out at the end of a turn
  EventSink* events = nullptr;
  // The one effect of an action beyond the state: the web-search flag is
  // kept for the next start. Called on the core loop; must not block.
  std::function<void(bool enabled)> store_web_search;
};

class StateStore {
 public:
  StateStore(StateStoreOptions options, AppState initial = {});

  // Core loop only.
  void dispatch(Action action);
  const AppState& state() const { return state_; }
  asio::any_io_executor executor() const { return options_.loop; }
  // {seq, state}: the whole state, with the number of the last patch sent.
  nlohmann::json snapshot();
  // Sends the patch operations gathered so far at once.
  void flush();

 private:
  StateStoreOptions options_;
  AppState state_;
  std::vector<Change> changes_;
  nlohmann::json pending_ = nlohmann::json::array();
  // Appends of this turn that later appends to the same text may join: a
  // run of streamed pieces goes out as one append per text.
  struct OpenAppend {
    Change::Kind kind;
    Field field;
    std::size_t index;
    Member member;
    std::size_t op;  // in pending_
  };
  std::vector<OpenAppend> open_appends_;
  bool flush_posted_ = false;
  std::uint64_t seq_ = 0;
};

}  // namespace zentaro
