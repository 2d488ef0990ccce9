#pragma once
// Host commands that supervise the inference server child.

#include "app/dispatcher.hpp"
#include "host/inference_server_state.hpp"

namespace zentaro {

void register_server_commands(Dispatcher& dispatcher, InferenceServerState& state);

// The exit behaviour: kill a held server child. Never fails; an unusable lock
// or a failed kill is skipped.
void kill_server_at_exit(InferenceServerState& state);

}  // namespace zentaro
