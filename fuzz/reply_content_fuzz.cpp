// Arbitrary bytes as outside text placed in a reply: the model's reply in
// pieces cut anywhere, its diagram text, and a search result's JSON. What the
// core keeps never spells a marker, pieces give what the whole text gives,
// JSON keeps its value, and the structural readers stay inside the text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "conversation/reply_content.hpp"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "reply_content_fuzz: %s\n", what);
    std::abort();
  }
}

bool spells_a_marker(std::string_view text) {
  for (std::string_view m : {"[SOURCES_START]", "[SOURCES_END]", "[DIAGRAM_START]", "[DIAGRAM_END]"})
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says where the pieces are cut.
  const std::size_t stride = data[0] % 17 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string kept;
  for (std::size_t at = 0; at < text.size(); at += stride) kept += zentaro::neutralise_reply_piece(kept, text.substr(at, stride));
  require(!spells_a_marker(kept), "a kept reply spells a marker");
  require(kept == zentaro::neutralise_reply_text(text), "pieces give another text than the whole");

  require(!spells_a_marker(zentaro::escape_diagram_markers(text)), "a kept diagram spells a marker");

  const std::size_t end = zentaro::json_value_end(text, 0);
  require(end == std::string_view::npos || end <= text.size(), "a value ends past the text");
  if (auto block = zentaro::sources_block_end(text)) require(*block <= text.size(), "a block ends past the text");

  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    const std::string escaped =
        zentaro::escape_json_brackets(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    require(!spells_a_marker(escaped), "escaped JSON spells a marker");
    const auto again = nlohmann::json::parse(escaped, nullptr, false);
    require(!again.is_discarded(), "escaped JSON does not parse");
    require(again == nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
            "escaped JSON has another value");
    const std::string block = std::string(zentaro::kSourcesStart) + escaped + std::string(zentaro::kSourcesEnd) + "x";
    const auto block_end = zentaro::sources_block_end(block);
    // Values nested deeper than any block the core writes are no block.
    if (block_end) require(*block_end == block.size() - 1, "a block the core would write is read short");
  }
  return 0;
}
