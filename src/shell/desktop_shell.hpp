#pragma once
// The desktop program's shell: one GTK window with a WebKitGTK view that
// shows the embedded page from the zentaro:// scheme. Page calls arrive as
// script messages on the GTK main thread and are handed to the core; replies
// and events come back to the main thread through idle callbacks.

#include <functional>
#include <span>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/core.hpp"
#include "app/embedded_files.hpp"
#include "base/events.hpp"
#include "host/clipboard.hpp"
#include "host/file_chooser.hpp"

namespace zentaro {

inline constexpr std::string_view kPageScheme = "zentaro";
inline constexpr std::string_view kPageUrl = "zentaro://app/";

class DesktopShell final : public EventSink {
 public:
  DesktopShell(Core& core, std::span<const EmbeddedFile> files);
  ~DesktopShell() override;

  // Builds the window and loads the start page. GTK main thread.
  void open();
  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  void emit(std::string_view name, const nlohmann::json& payload) override;

 private:
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_window_destroyed(GtkWidget*, gpointer self);

  void receive_upload(WebKitURISchemeRequest* request);
  void handle_call(const std::string& message);
  void reply(std::uint64_t id, const Result<nlohmann::json>& result);
  void run_script(std::string script);  // any thread; runs on the GTK main thread

  Core& core_;
  EmbeddedFiles files_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// Names the program com.zentarogpt.app before GTK starts, so the window's
// class (WM_CLASS on X11, both parts; the app id on Wayland) is the desktop
// entry's name and its StartupWMClass: desktops then show the entry's name and
// icon for the window. Call before gtk_init (open() sets the X11 class part).
void set_desktop_identity();

// Chooses how WebKit hands the page's pictures to the window, through the
// variable WebKit reads for itself when it starts: the page is drawn by the
// processor (see open()), and without the DMA-BUF renderer our process holds
// about 4.5 MB less (measured by bench/desktop_memory.sh), the frames keep
// their pace and the window looks the same. Call before gtk_init and before
// any thread starts (it sets the environment, which the web processes inherit).
void set_web_engine_environment();

// The desktop's clipboard (GDK_SELECTION_CLIPBOARD), for copyToClipboard.
class GtkClipboardWriter final : public ClipboardWriter {
 public:
  // Hands the text to the GTK main thread, which sets it.
  Result<void> write(const std::string& text) override;
};

// The desktop's own file chooser (a portal's where the desktop offers one),
// for chooseModelFile: .gguf files, modal over the window.
class GtkModelFileChooser final : public FileChooser {
 public:
  // The window the chooser stands over; GTK main thread, before the first use.
  void set_parent(GtkWidget* window) { parent_ = window; }
  void choose_model_file(std::function<void(std::optional<std::string>)> done) override;

 private:
  GtkWidget* parent_ = nullptr;
};

// Runs `fn` on the GTK main thread. Safe from any thread; a dropped source
// still frees the closure.
void post_to_main_thread(std::function<void()> fn);

}  // namespace zentaro
