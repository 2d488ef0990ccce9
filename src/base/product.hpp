#pragma once
// The compiled-in product configuration: names, the identifier that names the
// data folders, the window and the inference server program.

#include <string_view>

namespace zentaro::config {

inline constexpr std::string_view kProductName = "ZentaroGPT";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.zentarogpt.app";
inline constexpr std::string_view kDescription =
    "ZentaroGPT \u2014 Your fast, fully offline AI assistant";

// The external inference server, looked up beside the executable.
inline constexpr std::string_view kServerProgram = "llama-server";
inline constexpr std::string_view kServerWorkingFolder = "bin";

inline constexpr std::string_view kStartPage = "index.html";

struct WindowOptions {
  std::string_view label;
  std::string_view title;
  int width;
  int height;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool decorations;
  bool visible;
  bool focused;
  bool fullscreen;
  bool maximized;
  bool transparent;
  bool always_on_top;
  bool skip_taskbar;
};

// One window, the shell's defaults for everything not named.
inline constexpr WindowOptions kMainWindow{
    .label = "main",
    .title = "ZentaroGPT",
    .width = 800,
    .height = 600,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .decorations = true,
    .visible = true,
    .focused = true,
    .fullscreen = false,
    .maximized = false,
    .transparent = false,
    .always_on_top = false,
    .skip_taskbar = false,
};

}  // namespace zentaro::config
