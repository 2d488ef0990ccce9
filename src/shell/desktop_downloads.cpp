#include "shell/desktop_downloads.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "base/paths.hpp"

namespace zentaro {

namespace {

constexpr const char* kPathKey = "zentaro-path";
constexpr const char* kFailedKey = "zentaro-failed";

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto folder = download_folder();
  std::error_code ec;
  if (folder) std::filesystem::create_directories(*folder, ec);
  if (!folder || ec) {
    app_log()->warn("Download refused: no download folder ({})", folder ? ec.message() : folder.error());
    webkit_download_cancel(download);
    return TRUE;
  }
  const auto path = free_file_path(*folder, suggested ? suggested : "");
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  g_object_set_data_full(G_OBJECT(download), kPathKey, g_strdup(path.c_str()), g_free);
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
  const auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kPathKey));
  app_log()->warn("Download to {} failed: {}", path ? path : "(no file)", error ? error->message : "unknown error");
}

void on_finished(WebKitDownload* download, gpointer) {
  if (g_object_get_data(G_OBJECT(download), kFailedKey)) return;
  const auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kPathKey));
  app_log()->info("Saved download to {}", path ? path : "(no file)");
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // The page only ever downloads what it made itself.
  if (!uri || !is_page_download(uri)) {
    app_log()->warn("Download of {} refused", uri ? std::string(uri).substr(0, 80) : "(no address)");
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

Result<std::filesystem::path> download_folder() {
  const char* xdg = std::getenv("XDG_DOWNLOAD_DIR");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (const char* own = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); own && own[0] == '/') {
    // An unset entry reads as the home folder itself; downloads do not go there.
    if (!home || std::filesystem::path(own) != std::filesystem::path(home)) return std::filesystem::path(own);
  }
  if (!home || home[0] != '/') return make_error("neither XDG_DOWNLOAD_DIR nor HOME names a folder");
  return std::filesystem::path(home) / "Downloads";
}

bool is_page_download(std::string_view uri) {
  return uri.starts_with("data:") || uri.starts_with("blob:");
}

void handle_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace zentaro
