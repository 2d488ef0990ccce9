#include "host/open_url.hpp"

#include <gio/gio.h>

#include <cctype>
#include <string>

namespace zentaro {

Result<void> GioUrlOpener::open(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string reason = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return make_error(std::move(reason));
}

std::optional<std::string> url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return std::nullopt;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return scheme;
}

Result<void> check_openable(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return make_error("the address holds a NUL character");
  const auto scheme = url_scheme(url);
  if (!scheme) return make_error("the address has no scheme");
  if (*scheme != "http" && *scheme != "https" && *scheme != "mailto")
    return make_error("\"" + *scheme + ":\" addresses are not opened (only http, https and mailto)");
  return {};
}

std::string without_extra_mail_fields(std::string_view url) {
  if (url_scheme(url) != "mailto") return std::string(url);
  const auto question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, question));
  std::string_view query = url.substr(question + 1);
  char separator = '?';
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The name as a mail program reads it: percent-decoded, in any case.
    std::string name;
    const std::string_view raw = field.substr(0, field.find('='));
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        c = static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      }
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (name != "to" && name != "cc" && name != "bcc" && name != "subject" && name != "body") continue;
    out += separator;
    out += field;
    separator = '&';
  }
  return out;
}

Result<void> open_checked(UrlOpener& opener, const std::string& url) {
  // Only web and mail addresses reach the desktop's handlers: another scheme could
  // start any program registered for it with the page's text.
  if (auto openable = check_openable(url); !openable) return make_error(std::string(kOpenUrlFailed) + openable.error());
  auto opened = opener.open(without_extra_mail_fields(url));
  if (!opened) return make_error(std::string(kOpenUrlFailed) + opened.error());
  return {};
}

}  // namespace zentaro
