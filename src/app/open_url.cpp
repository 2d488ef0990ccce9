#include "app/open_url.hpp"

#include <gio/gio.h>

namespace zentaro {

Result<void> GioUrlOpener::open(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string reason = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return make_error(std::move(reason));
}

void register_open_url(Dispatcher& dispatcher, UrlOpener& opener) {
  dispatcher.on_host("open_url", [&opener](const Args& args) -> Result<json> {
    auto opened = opener.open(args.text("url"));
    if (!opened) return make_error(std::string(kOpenUrlFailed) + opened.error());
    return json(nullptr);
  });
}

}  // namespace zentaro
