#pragma once
// The compiled-in product configuration: names, the identifier that names the
// data folders, the window and the inference server program.

#include <string_view>

#include "base/version.hpp"  // generated from CMake's project(VERSION)

namespace zentaro::config {

inline constexpr std::string_view kProductName = "ZentaroGPT";
inline constexpr std::string_view kVersion = kProjectVersion;
// Also the desktop entry's name, the icons' name and the desktop window's
// class (the entry's StartupWMClass).
inline constexpr std::string_view kIdentifier = "com.zentarogpt.app";
// The installed programs' own folders: PREFIX/libexec/zentarogpt (llama-server)
// and PREFIX/lib/zentarogpt (ONNX Runtime).
inline constexpr std::string_view kPackageName = "zentarogpt";
inline constexpr std::string_view kDescription =
    "ZentaroGPT \u2014 Your fast, fully offline AI assistant";

// The external inference server, looked up in PREFIX/libexec/zentarogpt when
// the program is installed, else beside the executable.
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
