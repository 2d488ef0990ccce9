#pragma once
// Text helpers: UTF-8 validity, Unicode lower-casing, trimming, and lengths
// in UTF-16 code units.

#include <cstddef>
#include <string>
#include <string_view>

namespace zentaro {

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string to_valid_utf8(std::string_view text);
// UTF-16 bytes (without their byte-order mark) as UTF-8. Unpaired surrogates
// and a last odd byte become U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);
// Full Unicode lower-casing of UTF-8 text (invalid sequences become U+FFFD).
std::string unicode_lower(std::string_view text);
// Strips Unicode white space at both ends.
std::string_view trim(std::string_view text);
std::size_t utf16_length(std::string_view text);
// The first `units` UTF-16 code units of valid UTF-8 text. A character the
// cut splits (the first half of a surrogate pair) becomes U+FFFD, as a cut
// string shows it.
std::string utf16_prefix(std::string_view text, std::size_t units);
// The text between double quotes as JSON writes it (invalid sequences become
// U+FFFD), for naming a path, an address or an id inside a message.
std::string json_quoted(std::string_view text);

}  // namespace zentaro
