#pragma once
// The application state the screens draw, its actions, and the one pure
// transition function that applies them. Each applied action yields a patch
// (only what changed), which the store publishes as a "state" event.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "base/result.hpp"

namespace zentaro {

using json = nlohmann::json;

struct AppState {
  std::string view = "chat";  // "chat" or "models"
  bool sidebarOpen = false;
};

namespace action {
struct SetView { std::string view; };
struct ToggleSidebar {};
}  // namespace action

using Action = std::variant<action::SetView, action::ToggleSidebar>;

AppState reduce(const AppState& state, const Action& action);

// Patch operations in the page's terms: {"op":"set","path":[...],"value":...}.
json diff(const AppState& before, const AppState& after);
json to_json(const AppState& state);

// Decodes an action the page may dispatch itself (only the visual ones).
Result<Action> page_action(const std::string& type, const json* payload);

class StateStore {
 public:
  explicit StateStore(EventSink& sink) : sink_(sink) {}

  // Core loop only.
  void dispatch(const Action& action);
  const AppState& state() const { return state_; }
  json snapshot() const { return {{"seq", seq_}, {"state", to_json(state_)}}; }

 private:
  EventSink& sink_;
  AppState state_;
  std::uint64_t seq_ = 0;
};

}  // namespace zentaro
