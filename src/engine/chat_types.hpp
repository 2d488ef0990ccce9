#pragma once
// What callers hand the engine: chat messages and the token callback.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zentaro {

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const ChatMessage& m) {
  j = nlohmann::ordered_json{{"role", m.role}, {"content", m.content}};
}

// (piece, false) for every non-empty piece in order, then exactly one
// ("", true). Called on the core loop.
using TokenCallback = std::function<void(std::string_view text, bool done)>;

}  // namespace zentaro
