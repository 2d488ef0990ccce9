#pragma once
// The wire form of bridge calls, shared by both shells.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "host/upload_inbox.hpp"

namespace zentaro {

struct BridgeCall {
  std::optional<std::uint64_t> id;  // the desktop shell's call id
  std::string cmd;
  nlohmann::json args;
};

// Parses {"cmd": text, "args": object?} (plus "id" when `with_id`).
Result<BridgeCall> parse_bridge_call(std::string_view body, bool with_id);

// Calls nest their arguments at most this deep; deeper ones are refused before
// any tree is built.
inline constexpr std::size_t kMaxCallDepth = 256;

// Whether `text`, read as JSON, opens more than `limit` arrays and objects
// inside one another. A linear scan that builds nothing; brackets inside
// strings do not count.
bool json_nests_deeper_than(std::string_view text, std::size_t limit);

// {"ok": value} or {"error": text}.
nlohmann::json reply_json(const Result<nlohmann::json>& result);

// The answer to a request carrying an upload's bytes: an HTTP status and
// {"ok": null} or {"error": text}.
struct UploadReply {
  int status;
  nlohmann::json body;
};
UploadReply upload_reply(UploadEnd end);
// The `offset` query value of a request carrying one part of a file: a
// decimal byte offset, else none.
std::optional<std::uint64_t> upload_offset(std::string_view text);

// JSON text safe to embed in a script or an event stream line: invalid UTF-8
// is replaced rather than failing.
std::string dump_json(const nlohmann::json& value);

}  // namespace zentaro
