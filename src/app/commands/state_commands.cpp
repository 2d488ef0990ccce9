#include "app/commands/commands.hpp"
#include "conversation/state_json.hpp"

namespace zentaro {

void register_state_commands(Dispatcher& dispatcher, StateStore& state) {
  dispatcher.on_core("getState", [&state](const Args&) -> asio::awaitable<Result<json>> { co_return state.snapshot(); });
  // The page changes the state itself only by the two visual actions; all
  // else goes through the operations.
  dispatcher.on_core("dispatch", [&state](const Args& args) -> asio::awaitable<Result<json>> {
    const std::string& type = args.text("type");
    if (type != "SET_VIEW" && type != "TOGGLE_SIDEBAR")
      co_return make_error("The page may dispatch only SET_VIEW and TOGGLE_SIDEBAR, not " + type);
    const json* payload = args.value("payload");
    auto action = action_from_json(type, payload ? *payload : json());
    if (!action) co_return make_error(action.error());
    state.dispatch(std::move(action).value());
    co_return json(nullptr);
  });
}

}  // namespace zentaro
