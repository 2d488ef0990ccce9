#pragma once
// Downloads the page starts (the diagram editor's picture) in the desktop
// window. WebKitGTK hands them to us; they land in the user's download folder
// under the name the page gave, never over a file that is already there.

#include <filesystem>

#include <webkit2/webkit2.h>

#include "base/result.hpp"

namespace zentaro {

// $XDG_DOWNLOAD_DIR, else the desktop's own download folder setting, else ~/Downloads.
Result<std::filesystem::path> download_folder();

// True for the addresses the page's own downloads come from (data: and blob:).
bool is_page_download(std::string_view uri);

// Takes every download the web context starts from then on. GTK main thread.
void handle_downloads(WebKitWebContext* context);

}  // namespace zentaro
