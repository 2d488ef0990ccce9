// zentarogpt: the desktop program.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/core.hpp"
#include "app/settings.hpp"
#include "app/ui_files.hpp"
#include "base/memory.hpp"
#include "base/product.hpp"
#include "shell/desktop_shell.hpp"

namespace {

gboolean on_signal(gpointer window) {
  // Ends like a closed window.
  if (window) gtk_widget_destroy(GTK_WIDGET(window));
  else gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  // The one option: the version, without a display.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("zentarogpt %s\n", std::string(zentaro::config::kVersion).c_str());
    return EXIT_SUCCESS;
  }
  zentaro::keep_allocator_thresholds_fixed();
  zentaro::set_desktop_identity();
  zentaro::set_web_engine_environment();
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("ZentaroGPT: building the application failed: no display available\n", stderr);
    return EXIT_FAILURE;
  }
  zentaro::GtkClipboardWriter clipboard;
  zentaro::GtkModelFileChooser chooser;
  auto options = zentaro::core_options_from_environment();
  options.clipboard = &clipboard;
  options.file_chooser = &chooser;
  zentaro::Core core(std::move(options));
  zentaro::DesktopShell shell(core, zentaro::ui_files());
  shell.open();
  chooser.set_parent(shell.window());
  g_unix_signal_add(SIGINT, on_signal, shell.window());
  g_unix_signal_add(SIGTERM, on_signal, shell.window());
  gtk_main();
  core.shutdown();
  return EXIT_SUCCESS;
}
