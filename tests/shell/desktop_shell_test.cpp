// The desktop program's window for real, on a virtual display: the embedded
// page loads, calls the bridge, receives a state event, and is photographed.

#include "shell/desktop_shell.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/isolated_core.hpp"

#include "app/ui_files.hpp"

namespace zentaro {
namespace {

// Shared between a function waiting in a nested main loop and the WebKit callback that ends the
// wait. It lives on the waiter's stack, which is sound because the waiter does not return until
// the callback has quit the loop.
struct Probe {
  GMainLoop* loop;
  // Starts empty for a script and comes back as its string result. For a snapshot it goes in as
  // the target path and comes back as "ok" or "".
  std::string text;
};

// Finishes the evaluation begun in evaluate(). The success and failure paths both end by quitting
// the loop; a path that skipped that would leave evaluate() waiting forever.
void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    // Only a JavaScript string is kept. A number, boolean or undefined leaves the text empty,
    // which is why the scripts in these tests append + '' to counts and end in '' after a click.
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      probe->text = s;
      g_free(s);
    }
    g_object_unref(value);
  }
  // A script that throws arrives here with no value, so the caller sees "" just as it would for an
  // empty string.
  if (error) g_error_free(error);
  g_main_loop_quit(probe->loop);
}

// Evaluates `script` in the page and returns its text result ("" if none).
std::string evaluate(WebKitWebView* view, const std::string& script) {
  Probe probe{g_main_loop_new(nullptr, FALSE), {}};
  // The -1 means the script is NUL-terminated. The null world name selects the page's own script
  // world, so window.__violations and the like are shared with the page's code and persist between
  // calls.
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, on_script_done, &probe);
  // Turns the asynchronous call into a blocking one. While it runs, GTK and WebKit events are
  // still dispatched, so the page keeps moving.
  g_main_loop_run(probe.loop);
  g_main_loop_unref(probe.loop);
  return probe.text;
}

// Timer callback that ends a short nested loop. Removing the source makes it fire once; a repeat
// would reach a loop its creator has already released.
gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Polls the page until `script` evaluates to `want`, within a deadline.
bool wait_for_script(WebKitWebView* view, const std::string& script, const std::string& want) {
  // The deadline is looked at between evaluations only, so a single evaluation that takes long is
  // not cut short.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (evaluate(view, script) == want) return true;
    // The 50 ms pause is spent inside a main loop rather than asleep, because the view needs this
    // thread to dispatch its events before the page can change.
    GMainLoop* idle = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(50, quit_loop, idle);
    g_main_loop_run(idle);
    g_main_loop_unref(idle);
  }
  return false;
}

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (surface) {
    // The right side is evaluated in full before the assignment, so the path is still intact when
    // the PNG is written and is then replaced by the outcome.
    probe->text = cairo_surface_write_to_png(surface, probe->text.c_str()) == CAIRO_STATUS_SUCCESS ? "ok" : "";
    cairo_surface_destroy(surface);
  } else {
    probe->text.clear();
  }
  g_main_loop_quit(probe->loop);
}

// Photographs only the visible part of the page, and blocks like evaluate() until the callback has
// written the file or given up.
bool save_snapshot(WebKitWebView* view, const std::string& path) {
  Probe probe{g_main_loop_new(nullptr, FALSE), path};
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, &probe);
  g_main_loop_run(probe.loop);
  g_main_loop_unref(probe.loop);
  return probe.text == "ok";
}

TEST(DesktopShell, WindowOpensAndThePageReachesTheBridge) {
  // Declared before the core, which is handed a pointer to it through the options, so it is
  // destroyed after the core.
  GtkClipboardWriter clipboard;
  auto options = testing::isolated_core(testing::fresh_temp_dir("desktop"));
  options.clipboard = &clipboard;
  Core core{std::move(options)};
  DesktopShell shell(core, ui_files());
  shell.open();

  GtkWindow* window = GTK_WINDOW(shell.window());
  EXPECT_STREQ(gtk_window_get_title(window), "ZentaroGPT");
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);

  WebKitWebView* view = shell.view();
  // The loading screen, then the shell once the store is open.
  EXPECT_TRUE(wait_for_script(view, "document.querySelector('[data-testid=loading-screen]') ? 'loading' : ''", "loading"));
  // Taken before the wait for the app shell, since the loading screen is gone once the shell is
  // shown.
  const std::string loading_shot = std::string(TEST_OUTPUT_DIR) + "/desktop-loading.png";
  EXPECT_TRUE(save_snapshot(view, loading_shot));
  EXPECT_TRUE(wait_for_script(view, "document.querySelector('[data-testid=app-shell]') ? 'shell' : ''", "shell"));
  // The page's policy holds in the window: script it did not load from its own files
  // does not run, and the refusal is reported as a violation of the policy.
  evaluate(view, R"(
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
    window.__inline = "no";
    const script = document.createElement("script");
    script.textContent = "window.__inline = 'ran'";
    document.body.appendChild(script);
    "")");
  // The violation event is delivered asynchronously, so it is polled for. Any directive starting
  // with script-src counts, which also covers script-src-elem.
  EXPECT_TRUE(wait_for_script(view, "window.__violations.some((d) => d.startsWith('script-src')) ? 'refused' : ''",
                              "refused"));
  // The flag was set to "no" by the evaluated script, and the inline element would have made it
  // 'ran'. Together with the reported violation this shows the element was tried and refused.
  EXPECT_EQ(evaluate(view, "window.__inline"), "no");
  // A control reaches the core and its state comes back: the models view.
  evaluate(view, "[...document.querySelectorAll('[data-testid=sidebar] button')].find(e => "
                 "e.textContent.startsWith('Models')).click(); ''");
  EXPECT_TRUE(wait_for_script(view, "document.querySelectorAll('[data-testid=model-card]').length + ''", "9"));

  // A file's bytes travel as a request body on the page's own scheme.
  const std::string text = "The lighthouse keeper logged every ship that passed the point in winter.";
  // Stands in front of the page's reply handler: id 900001 is picked out here and other ids go on
  // to the original. The 72 bytes go as 0 to 19 and then 20 to 71, the second fetch starting only
  // after the first resolves. The text is plain ASCII, so text.size() equals the encoder's byte
  // count, and dump() turns it into a quoted JavaScript literal.
  evaluate(view, R"(
    window.__upload = "";
    const receiver = window.__zentaro, reply = receiver.reply;
    receiver.reply = (id, result) => {
      if (id !== 900001) return reply(id, result);
      const ticket = result.ok[0];
      // As the page sends it: in parts, each with its offset.
      const bytes = new TextEncoder().encode()" + nlohmann::json(text).dump() + R"();
      fetch(ticket.upload + "?offset=0", { method: "POST", body: bytes.slice(0, 20) })
        .then(() => fetch(ticket.upload + "?offset=20", { method: "POST", body: bytes.slice(20) }))
        .then(r => r.text()).then(t => { window.__upload = t; });
    };
    window.webkit.messageHandlers.zentaro.postMessage(JSON.stringify(
      { id: 900001, cmd: "handleFileUpload", args: { files: [{ name: "log.txt", size: )" +
                       std::to_string(text.size()) + R"( }] } }));
    "")");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string answered;
  // window.__upload starts as "", so empty means no answer yet. The loop has to keep running
  // between polls for the fetches to progress.
  while (answered.empty() && std::chrono::steady_clock::now() < deadline) {
    answered = evaluate(view, "window.__upload");
    GMainLoop* idle = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(50, quit_loop, idle);
    g_main_loop_run(idle);
    g_main_loop_unref(idle);
  }
  // Only the second part's response is stored, so this is the answer to the request that completes
  // the file.
  EXPECT_EQ(answered, R"({"ok":null})");
  bool ready = false;
  // Up to 400 tries with 50 ms between them, about 20 seconds of waiting for the document to
  // become ready.
  for (int i = 0; i < 400 && !ready; ++i) {
    std::promise<nlohmann::json> state;
    // The promise is captured by reference, which holds because get() below waits for the reply.
    // That wait blocks this thread, so the reply has to arrive without the GTK loop running.
    core.invoke("getState", nlohmann::json::object(), [&](Result<nlohmann::json> r) { state.set_value(*r); });
    const auto documents = state.get_future().get()["state"]["uploadedDocuments"];
    ready = documents.size() == 1 && documents[0]["status"] == "ready";
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ready);
  std::promise<std::vector<DocumentChunk>> stored;
  auto conversation = std::make_shared<std::string>();
  {
    // The chunks are looked up by conversation, and the upload went to the active one, so its id
    // is fetched first.
    std::promise<nlohmann::json> state;
    core.invoke("getState", nlohmann::json::object(), [&](Result<nlohmann::json> r) { state.set_value(*r); });
    *conversation = state.get_future().get()["state"]["activeConversationId"].get<std::string>();
  }
  // The query runs on the core's own executor while this thread waits on the future, which keeps
  // the captured locals alive. A failed query delivers an empty vector, so the size check below
  // fails instead of the wait hanging.
  asio::co_spawn(core.loop().executor(), [&]() -> asio::awaitable<void> {
    auto rows = co_await core.records().get_document_chunks(*conversation);
    stored.set_value(rows ? *rows : std::vector<DocumentChunk>{});
  }, asio::detached);
  const auto chunks = stored.get_future().get();
  // One chunk equal to the whole text shows that the two parts were joined in order at offset 20.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].chunk_text, text);

  // The diagram editor's picture lands in the download folder, beside an older one of that name.
  const auto downloads = testing::fresh_temp_dir("desktop-downloads");
  // Must be in place before the first download. It holds for the whole process, so tests run after
  // this one inherit it.
  setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
  std::ofstream(downloads / "Manual_Diagram.png") << "an older picture";
  // The earlier step left the sidebar on the models view, so the test goes back to the chat, where
  // the designer button is.
  evaluate(view, "[...document.querySelectorAll('[data-testid=sidebar] button')].find(e => "
                 "e.textContent.trim() === 'Chat').click(); ''");
  // Kept as a bare expression so it can serve twice: with a ternary to test that the button
  // exists, then with .click() to press it.
  const std::string designer = "document.querySelector('[title=\"Open Flowchart Designer\"]')";
  EXPECT_TRUE(wait_for_script(view, designer + " ? 'chat' : ''", "chat"));
  evaluate(view, designer + ".click(); ''");
  EXPECT_TRUE(wait_for_script(view, "document.querySelector('[data-testid=diagram-palette]') ? 'open' : ''", "open"));
  evaluate(view, "[...document.querySelectorAll('.diagram-palette__entry')].find(e => "
                 "e.textContent.includes('Database')).click(); ''");
  EXPECT_TRUE(wait_for_script(view, "document.querySelectorAll('.react-flow__node').length + ''", "1"));
  const std::string editor_shot = std::string(TEST_OUTPUT_DIR) + "/desktop-diagram-editor.png";
  EXPECT_TRUE(save_snapshot(view, editor_shot));
  evaluate(view, "[...document.querySelectorAll('button')].find(e => e.textContent.includes('Download Image')).click(); ''");
  // Manual_Diagram.png is already taken, so the number is expected before the extension:
  // Manual_Diagram (1).png.
  const auto saved = downloads / "Manual_Diagram (1).png";
  for (int i = 0; i < 400 && !std::filesystem::exists(saved); ++i) {
    GMainLoop* idle = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(50, quit_loop, idle);
    g_main_loop_run(idle);
    g_main_loop_unref(idle);
  }
  ASSERT_TRUE(std::filesystem::exists(saved));
  // The file can exist before its contents do. Eight bytes is the length of the PNG signature
  // compared next.
  for (int i = 0; i < 100 && std::filesystem::file_size(saved) < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string head(8, '\0');
  std::ifstream(saved, std::ios::binary).read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  std::string older;
  std::getline(std::ifstream(downloads / "Manual_Diagram.png"), older);
  EXPECT_EQ(older, "an older picture");
  evaluate(view, "[...document.querySelectorAll('button')].find(e => e.textContent.includes('Close')).click(); ''");
  // The test is inverted: the script gives '' while the editor is still in the page and 'closed'
  // once it is gone.
  EXPECT_TRUE(wait_for_script(view, "document.querySelector('[data-testid=diagram-editor]') ? '' : 'closed'", "closed"));

  // A reply's copy button reaches the desktop's clipboard, whether the view lets the page
  // write it or the page goes through the program.
  const std::string exported = nlohmann::json{
      {"format", "zentarogpt.conversation"}, {"version", 1}, {"title", "Lighthouses"}, {"model", "zentarogpt"},
      {"createdAt", 1700000000000}, {"documents", nlohmann::json::array()},
      {"messages", {{{"role", "user"}, {"content", "How do I print a beam?"}, {"createdAt", 1700000000001}},
                    {{"role", "assistant"}, {"content", "Like this:\n\n```py\nprint('beam')\n```"},
                     {"createdAt", 1700000000002}}}}}.dump();
  std::promise<bool> imported;
  // Imported through the core directly, not by the page, so the copy button appearing later shows
  // that the page picked up the new conversation.
  core.invoke("importConversation", {{"json", exported}}, [&](Result<nlohmann::json> r) { imported.set_value(r.ok()); });
  ASSERT_TRUE(imported.get_future().get());
  // Seeds the clipboard with a different text, so a later match can only come from the page's
  // copy.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
  const std::string copy_reply = "document.querySelector('[aria-label=\"Copy reply\"]')";
  EXPECT_TRUE(wait_for_script(view, copy_reply + " ? 'shown' : ''", "shown"));
  // Returns the last text seen rather than a yes or no, so a failed expectation prints what the
  // clipboard really held.
  auto clipboard_becomes = [](const std::string& want) {
    std::string now;
    for (int i = 0; i < 400 && now != want; ++i) {
      gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      // The wait gives null when the clipboard has no text, and a std::string must not be built
      // from null.
      now = text ? text : "";
      g_free(text);
      if (now == want) break;
      GMainLoop* idle = g_main_loop_new(nullptr, FALSE);
      g_timeout_add(50, quit_loop, idle);
      g_main_loop_run(idle);
      g_main_loop_unref(idle);
    }
    return now;
  };
  evaluate(view, copy_reply + ".click(); ''");
  EXPECT_EQ(clipboard_becomes("Like this:\n\n```py\nprint('beam')\n```"), "Like this:\n\n```py\nprint('beam')\n```");
  evaluate(view, "document.querySelector('[aria-label=\"Copy code\"]').click(); ''");
  // Copying the code leaves out the fence lines and the py tag that copying the whole reply keeps.
  EXPECT_EQ(clipboard_becomes("print('beam')"), "print('beam')");

  // The header's menu exports the conversation into the download folder, beside an
  // older file of that name, and the file reads back as the same conversation.
  std::ofstream(downloads / "Lighthouses.json") << "an older export";
  evaluate(view, "document.querySelector('[data-testid=chat-menu-button]').click(); ''");
  EXPECT_TRUE(wait_for_script(view, "document.querySelector('[data-testid=chat-menu]') ? 'open' : ''", "open"));
  evaluate(view, "[...document.querySelectorAll('[data-testid=chat-menu] button')].find(e => "
                 "e.textContent.includes('Export as JSON')).click(); ''");
  // The name comes from the conversation's title, Lighthouses, with (1) added because the plain
  // name is taken.
  const auto export_file = downloads / "Lighthouses (1).json";
  nlohmann::json saved_export;
  for (int i = 0; i < 400 && saved_export.is_null(); ++i) {
    if (std::filesystem::exists(export_file)) {
      std::ifstream in(export_file);
      // Exceptions are turned off, so a file caught half written parses to a discarded value. That
      // is reset to null, the loop's sign for "not yet", and the file is read again on the next
      // turn.
      saved_export = nlohmann::json::parse(in, nullptr, false);
      if (saved_export.is_discarded()) saved_export = nullptr;
    }
    GMainLoop* idle = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(50, quit_loop, idle);
    g_main_loop_run(idle);
    g_main_loop_unref(idle);
  }
  ASSERT_FALSE(saved_export.is_null());
  auto said = [](const nlohmann::json& file) {
    std::vector<std::string> lines;
    for (const auto& m : file["messages"]) lines.push_back(m["role"].get<std::string>() + ": " + m["content"].get<std::string>());
    return lines;
  };
  EXPECT_EQ(said(saved_export), said(nlohmann::json::parse(exported)));
  std::string older_export;
  std::getline(std::ifstream(downloads / "Lighthouses.json"), older_export);
  EXPECT_EQ(older_export, "an older export");

  // Nothing else the page did (fonts, the upload, the picture) broke its policy.
  EXPECT_EQ(evaluate(view, "window.__violations.filter((d) => !d.startsWith('script-src')).join(' ')"), "");

  const std::string shot = std::string(TEST_OUTPUT_DIR) + "/desktop-window.png";
  EXPECT_TRUE(save_snapshot(view, shot));
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);

  // The window goes first, while the shell and the core it was built on are both still alive.
  gtk_widget_destroy(shell.window());
  core.shutdown();
}

// A database that does not open: the loading screen says so, and Quit there
// closes the window, which ends the program.
TEST(DesktopShell, QuitOnTheLoadingScreenClosesTheWindow) {
  const auto data = testing::fresh_temp_dir("desktop-damaged");
  // 4096 bytes of 'x' are put in place before the core is created, so it meets the damaged file on
  // its first open.
  std::ofstream(data / "nimbral.db") << std::string(4096, 'x');
  Core core{testing::isolated_core(data)};
  DesktopShell shell(core, ui_files());
  shell.open();
  WebKitWebView* view = shell.view();
  EXPECT_TRUE(wait_for_script(view, "document.querySelector('[data-testid=database-problem]') ? 'shown' : ''", "shown"));
  const std::string shot = std::string(TEST_OUTPUT_DIR) + "/desktop-database-problem.png";
  EXPECT_TRUE(save_snapshot(view, shot));
  evaluate(view, "[...document.querySelectorAll('button')].find(e => e.textContent === 'Quit').click(); ''");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Watches the shell's window pointer instead of polling the page, because the view goes away
  // with the window. The pointer is expected to become null once the window is destroyed.
  while (shell.window() && std::chrono::steady_clock::now() < deadline) {
    GMainLoop* idle = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(20, quit_loop, idle);
    g_main_loop_run(idle);
    g_main_loop_unref(idle);
  }
  EXPECT_EQ(shell.window(), nullptr);
  core.shutdown();
  EXPECT_TRUE(std::filesystem::exists(data / "nimbral.db"));  // nothing deleted
}

// The models view's "Import model file…" opens the desktop's own file
// chooser; the file chosen there (the small real model) is imported and shown
// with the facts it carries.
TEST(DesktopShell, AModelFileChosenInTheDesktopsChooserIsImported) {
  const auto data = testing::fresh_temp_dir("desktop-import");
  GtkModelFileChooser chooser;
  auto options = testing::isolated_core(data);
  options.file_chooser = &chooser;
  Core core{std::move(options)};
  DesktopShell shell(core, ui_files());
  shell.open();
  // Done after open(), when there is a window to give. The transient-for check further down
  // depends on it.
  chooser.set_parent(shell.window());
  WebKitWebView* view = shell.view();
  ASSERT_TRUE(wait_for_script(view, "document.querySelector('[data-testid=app-shell]') ? 'shell' : ''", "shell"));
  evaluate(view, "[...document.querySelectorAll('[data-testid=sidebar] button')].find(e => "
                 "e.textContent.startsWith('Models')).click(); ''");
  // Matches the label exactly, ellipsis included. With no such button find() gives undefined,
  // which the ternary below turns into ''.
  const std::string import_button =
      "[...document.querySelectorAll('button')].find(e => e.textContent === 'Import model file…')";
  ASSERT_TRUE(wait_for_script(view, import_button + " ? 'shown' : ''", "shown"));
  evaluate(view, import_button + ".click(); ''");

  // The chooser comes up over the window; the file is chosen in it as a user would.
  auto pump = [] {
    GMainLoop* idle = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(50, quit_loop, idle);
    g_main_loop_run(idle);
    g_main_loop_unref(idle);
  };
  GtkWidget* dialog = nullptr;
  for (int i = 0; i < 400 && !dialog; ++i) {
    // GTK hands over the list but not the windows in it, so only the list is freed.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) dialog = GTK_WIDGET(w->data);
    g_list_free(windows);
    if (!dialog) pump();
  }
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(shell.window()));
  // The canonical path is absolute and free of symlinks, so it can be compared as a string with
  // what the chooser reports.
  const std::string model_file = std::filesystem::canonical(SMALL_TEST_MODEL).string();
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), model_file.c_str());
  std::string selected;
  // The chooser takes the file name asynchronously, once it has loaded the folder. Accepting
  // before it reports the file as selected could answer with no file at all.
  for (int i = 0; i < 400 && selected != model_file; ++i) {
    if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      selected = f;
      g_free(f);
    }
    if (selected != model_file) pump();
  }
  ASSERT_EQ(selected, model_file);
  // Sends the same response as pressing the dialog's accept button.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

  const std::string facts = "document.querySelector('[data-testid=model-card][data-model-id^=imported-] "
                            "[data-testid=model-facts]')?.textContent ?? ''";
  ASSERT_TRUE(wait_for_script(view, "(" + facts + ").includes('135M') ? 'shown' : ''", "shown"));
  const std::string shown = evaluate(view, facts);
  for (const char* fact : {"llama", "135M", "Q4_1"}) EXPECT_NE(shown.find(fact), std::string::npos) << shown;
  EXPECT_EQ(evaluate(view, "document.querySelector('[data-model-id^=imported-] .model-card-imported-tag')"
                           "?.textContent ?? ''"),
            "Imported");
  // The imported model is expected to be in use at once, with no further click.
  EXPECT_EQ(evaluate(view, "document.querySelector('[data-model-id^=imported-] .model-main-button')?.textContent"),
            "In Use");
  const std::string shot = std::string(TEST_OUTPUT_DIR) + "/desktop-model-imported.png";
  EXPECT_TRUE(save_snapshot(view, shot));
  // The user's file is where it was; the models folder holds the link or copy.
  EXPECT_TRUE(std::filesystem::exists(model_file));
  // Each name starting with "imported-" adds one, so the total must be exactly 1: a second would
  // mean the file was placed twice.
  std::size_t placed = 0;
  for (const auto& e : std::filesystem::directory_iterator(data / "models"))
    placed += e.path().filename().string().starts_with("imported-");
  EXPECT_EQ(placed, 1u);

  gtk_widget_destroy(shell.window());
  core.shutdown();
}

}  // namespace
}  // namespace zentaro

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Both calls come before GTK is initialised, so the identity and the environment are already set
  // when GTK and the web engine start.
  zentaro::set_desktop_identity();
  zentaro::set_web_engine_environment();
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the program
  // can say why and return 1 before any test runs.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
