#include "host/server_commands.hpp"

namespace zentaro {

namespace {

Result<json> stop_server(InferenceServerState& state) {
  auto guard = state.lock();
  if (!guard) return make_error(guard.error());
  auto& slot = guard->handle();
  if (!slot) return json(false);
  ChildProcess child = std::move(*slot);
  slot.reset();
  if (auto killed = child.kill(); !killed) return make_error(killed.error());
  return json(true);
}

Result<json> server_status(InferenceServerState& state) {
  auto guard = state.lock();
  if (!guard) return make_error(guard.error());
  return json(guard->handle().has_value());
}

}  // namespace

void register_server_commands(Dispatcher& dispatcher, InferenceServerState& state) {
  dispatcher.on_host("stop_inference_server", [&state](const Args&) { return stop_server(state); });
  dispatcher.on_host("get_server_status", [&state](const Args&) { return server_status(state); });
}

void kill_server_at_exit(InferenceServerState& state) {
  auto guard = state.lock();
  if (!guard) return;
  auto& slot = guard->handle();
  if (!slot) return;
  ChildProcess child = std::move(*slot);
  slot.reset();
  (void)child.kill();
}

}  // namespace zentaro
