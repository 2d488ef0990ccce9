#pragma once
// The reply used when no engine answers: on the desktop, a fixed notice that
// the model is not started, streamed in small paced pieces.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/cancel.hpp"
#include "base/timer.hpp"
#include "engine/chat_types.hpp"

namespace zentaro {

extern const std::string_view kModelNotStartedNotice;

// Alternating runs of non-white-space and white-space characters.
std::vector<std::string_view> pace_pieces(std::string_view text);

// A fraction in [0, 1) for the random pacing waits.
using RandomFraction = std::function<double()>;
double default_random_fraction();

// Never fails; a set cancel signal ends it with the end call.
asio::awaitable<void> generate_demo_reply(const std::vector<ChatMessage>& messages, TokenCallback on_token,
                                        CancelHandle cancel, Timer& timer,
                                        RandomFraction random = default_random_fraction);

}  // namespace zentaro
