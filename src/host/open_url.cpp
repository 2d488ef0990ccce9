#include "host/open_url.hpp"

#include <gio/gio.h>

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

Result<void> open_checked(UrlOpener& opener, const std::string& url) {
  // Only web and mail addresses reach the desktop's handlers: another scheme could
  // start any program registered for it with the page's text.
  if (auto openable = check_openable(url); !openable) return make_error(std::string(kOpenUrlFailed) + openable.error());
  auto opened = opener.open(url);
  if (!opened) return make_error(std::string(kOpenUrlFailed) + opened.error());
  return {};
}

}  // namespace zentaro
