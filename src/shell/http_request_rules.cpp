#include "shell/http_request_rules.hpp"

#include <array>

#include "host/upload_inbox.hpp"

namespace zentaro {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && text[i] == '+' ? ' ' : text[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> header_fault(const std::vector<HeaderField>& fields) {
  static constexpr std::array<std::string_view, 3> kOnce = {"Host", "Origin", "Authorization"};
  std::array<int, kOnce.size()> seen{};
  for (const auto& f : fields) {
    for (unsigned char c : f.value)
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return "Bad request: the " + std::string(f.name) + " header holds a control character";
    for (std::size_t i = 0; i < kOnce.size(); ++i)
      if (same_name(f.name, kOnce[i]) && ++seen[i] > 1)
        return "Bad request: more than one " + std::string(kOnce[i]) + " header";
  }
  return std::nullopt;
}

RequestTarget split_target(std::string_view target) {
  const auto mark = target.find('?');
  RequestTarget out;
  out.path = percent_decode(target.substr(0, mark), false);
  if (mark != std::string_view::npos) out.query = std::string(target.substr(mark + 1));
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool is_upload_path(std::string_view path) {
  if (!path.starts_with(kUploadPathPrefix)) return false;
  path.remove_prefix(kUploadPathPrefix.size());
  if (path.empty()) return false;
  for (char c : path)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace zentaro
