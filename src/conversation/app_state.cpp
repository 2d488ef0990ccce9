#include "conversation/app_state.hpp"

namespace zentaro {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

json set_op(std::string_view field, json value) {
  return {{"op", "set"}, {"path", json::array({field})}, {"value", std::move(value)}};
}

}  // namespace

AppState reduce(const AppState& state, const Action& action) {
  AppState next = state;
  std::visit(Overloaded{
                 [&](const action::SetView& a) { next.view = a.view; },
                 [&](const action::ToggleSidebar&) { next.sidebarOpen = !state.sidebarOpen; },
             },
             action);
  return next;
}

json diff(const AppState& before, const AppState& after) {
  json ops = json::array();
  if (before.view != after.view) ops.push_back(set_op("view", after.view));
  if (before.sidebarOpen != after.sidebarOpen) ops.push_back(set_op("sidebarOpen", after.sidebarOpen));
  return ops;
}

json to_json(const AppState& state) {
  return {{"view", state.view}, {"sidebarOpen", state.sidebarOpen}};
}

Result<Action> page_action(const std::string& type, const json* payload) {
  if (type == "SET_VIEW") {
    if (!payload || !payload->is_string() || (*payload != "chat" && *payload != "models"))
      return make_error("SET_VIEW needs the payload \"chat\" or \"models\"");
    return Action{action::SetView{payload->get<std::string>()}};
  }
  if (type == "TOGGLE_SIDEBAR") return Action{action::ToggleSidebar{}};
  return make_error("The page cannot dispatch " + type);
}

void StateStore::dispatch(const Action& action) {
  AppState next = reduce(state_, action);
  json ops = diff(state_, next);
  state_ = std::move(next);
  if (ops.empty()) return;
  ++seq_;
  sink_.emit("state", {{"seq", seq_}, {"ops", std::move(ops)}});
}

}  // namespace zentaro
