#include "app/bridge_protocol.hpp"

#include <charconv>

namespace zentaro {

namespace {
constexpr std::string_view kMalformed = "Malformed bridge call: ";
}

bool json_nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<BridgeCall> parse_bridge_call(std::string_view body, bool with_id) {
  if (json_nests_deeper_than(body, kMaxCallDepth))
    return make_error(std::string(kMalformed) + "nested deeper than " + std::to_string(kMaxCallDepth) + " levels");
  nlohmann::json call = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (call.is_discarded()) return make_error(std::string(kMalformed) + "the body is not JSON");
  if (!call.is_object()) return make_error(std::string(kMalformed) + "expected a JSON object");
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string())
    return make_error(std::string(kMalformed) + "\"cmd\" must be the command name as text");
  BridgeCall out;
  out.cmd = cmd->get<std::string>();
  if (auto args = call.find("args"); args != call.end()) out.args = std::move(*args);
  if (with_id) {
    auto id = call.find("id");
    if (id == call.end() || !id->is_number_unsigned())
      return make_error(std::string(kMalformed) + "\"id\" must be a non-negative integer");
    out.id = id->get<std::uint64_t>();
  }
  return out;
}

nlohmann::json reply_json(const Result<nlohmann::json>& result) {
  if (result) return {{"ok", result.value()}};
  return {{"error", result.error()}};
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::uint64_t> upload_offset(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

UploadReply upload_reply(UploadEnd end) {
  switch (end) {
    case UploadEnd::received:
    case UploadEnd::part_received: return {200, {{"ok", nullptr}}};
    case UploadEnd::too_long: return {413, {{"error", std::string(kUploadTooLongText)}}};
    case UploadEnd::incomplete: return {400, {{"error", std::string(kUploadIncompleteText)}}};
    case UploadEnd::failed: break;
  }
  return {500, {{"error", "Upload failed"}}};
}

}  // namespace zentaro
