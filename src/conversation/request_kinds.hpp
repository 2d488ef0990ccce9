#pragma once
// What a question asks for: a diagram, pictures, and the subject of a
// picture request. The expressions behave as they do in a web page's script
// engine: case-insensitive, \b an ASCII word boundary, \s the script
// engine's white space, "." anything but a line end. They run in linear time
// on the user's text.

#include <string>
#include <string_view>
#include <vector>

#include "data/records.hpp"

namespace zentaro {

bool is_diagram_request(std::string_view question);
bool is_image_request(std::string_view text);
// The subject to search pictures for; `earlier` is the conversation before
// the question, oldest first.
std::string extract_image_query(std::string_view question, const std::vector<Message>& earlier);

// Trims the script engine's white space and line ends at both ends.
std::string_view script_trim(std::string_view text);
// The text with a sources block at its very start removed.
std::string_view without_sources_block(std::string_view content);
// What a message's bubble shows as text: a question as it is; a reply
// without its sources block and its diagram block, and with the markers the
// model wrote read as it wrote them (without the breaking word joiner).
std::string message_visible_text(std::string_view role, std::string_view content);

}  // namespace zentaro
