#pragma once
// The rules browser mode applies to a request before routing it: strictly
// read header fields, and the parts of the request target.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentaro {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Why the fields make the request unacceptable (answered with 400): a control
// character in a value (NUL included; tab is allowed), or a Host, Origin or
// Authorization header given more than once. None when they are sound.
std::optional<std::string> header_fault(const std::vector<HeaderField>& fields);

struct RequestTarget {
  std::string path;   // percent-decoded
  std::string query;  // as sent, without the "?"
};
RequestTarget split_target(std::string_view target);

// The percent-decoded value of the first `name=` parameter ("+" is a space).
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// "/api/upload/" followed by lower-case hexadecimal digits.
bool is_upload_path(std::string_view path);

}  // namespace zentaro
