#include "shell/desktop_shell.hpp"

#include "app/bridge_protocol.hpp"
#include "app/page_policy.hpp"
#include "base/product.hpp"
#include "shell/desktop_downloads.hpp"

#include <utility>

namespace zentaro {

namespace {

constexpr char kHandlerName[] = "zentaro";

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void finish_with(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                 std::string body) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // Every answer on the page's scheme carries the page's policy. Headers set this way
  // stand in for the content type set above, so it is among them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_with_json(WebKitURISchemeRequest* request, int status, const nlohmann::json& body) {
  finish_with(request, status, "application/json", dump_json(body));
}

constexpr gsize kReadSize = 256 * 1024;

void finish_upload(WebKitURISchemeRequest* request, UploadEnd end) {
  const auto [status, body] = upload_reply(end);
  finish_with_json(request, status, body);
}

// One upload request whose body WebKit hands over as a stream: read piece by
// piece on the main thread, each piece written to the receiver at once.
struct UploadRead {
  WebKitURISchemeRequest* request;  // held
  GInputStream* body;               // held
  std::unique_ptr<UploadReceiver> receiver;

  ~UploadRead() {
    g_object_unref(body);
    g_object_unref(request);
  }

  void next() { g_input_stream_read_bytes_async(body, kReadSize, G_PRIORITY_DEFAULT, nullptr, on_read, this); }

  static void on_read(GObject* stream, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<UploadRead*>(data);
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), result, &error);
    if (!bytes) {
      // Broken off: the receiver's end tells the job.
      finish_with_json(self->request, 400, {{"error", error ? error->message : "read failed"}});
      if (error) g_error_free(error);
      delete self;
      return;
    }
    gsize size = 0;
    const auto* data_ptr = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The bytes are written on the worker pool; when the disk lags, reading
    // waits for it.
    const UploadFlow flow = size == 0 ? UploadFlow::stop : self->receiver->write({data_ptr, size}, [self] {
      post_to_main_thread([self] { self->next(); });
    });
    g_bytes_unref(bytes);
    if (flow == UploadFlow::more) return self->next();
    if (flow == UploadFlow::later) return;
    // The end of the body, or so far past the accepted size that reading on
    // is pointless.
    self->receiver->finish([self](UploadEnd end) {
      post_to_main_thread([self, end] {
        finish_upload(self->request, end);
        delete self;
      });
    });
  }
};

}  // namespace

void post_to_main_thread(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

DesktopShell::DesktopShell(Core& core, std::span<const EmbeddedFile> files) : core_(core), files_(files) {
  // Quitting from the page ends the program as closing the window does.
  core_.on_quit([this] {
    post_to_main_thread([this] {
      if (window_) gtk_widget_destroy(window_);
      else gtk_main_quit();
    });
  });
}

DesktopShell::~DesktopShell() {
  core_.on_quit(nullptr);
  core_.attach_events(nullptr);
}

void DesktopShell::open() {
  const auto& cfg = config::kMainWindow;

  WebKitWebContext* context = webkit_web_context_get_default();
  // A single-page application: keep WebKit's memory caches small.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), on_scheme_request, this,
                                         nullptr);
  handle_downloads(context);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, kHandlerName);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, nullptr));
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // The page is a plain document UI: accelerated compositing buys it little
  // and costs the web process about 65 MB (measured under X11 with Mesa).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The window's X11 class, the same as its name (gtk_init set it to
  // "Com.zentarogpt.app", the name with a capital).
  gdk_set_program_class(std::string(config::kIdentifier).c_str());
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(cfg.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), cfg.width, cfg.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), cfg.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), cfg.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window_), cfg.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window_), cfg.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), cfg.skip_taskbar);
  gtk_window_set_role(GTK_WINDOW(window_), std::string(cfg.label).c_str());
  // The installed icon theme's application icon, when there is one.
  gtk_window_set_icon_name(GTK_WINDOW(window_), std::string(config::kIdentifier).c_str());
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroyed), this);

  core_.attach_events(this);
  webkit_web_view_load_uri(view_, std::string(kPageUrl).c_str());
  if (cfg.visible) gtk_widget_show_all(window_);
  if (cfg.focused) gtk_window_present(GTK_WINDOW(window_));
}

void set_desktop_identity() { g_set_prgname(std::string(config::kIdentifier).c_str()); }

void set_web_engine_environment() { g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE); }

void DesktopShell::on_window_destroyed(GtkWidget*, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  self->core_.attach_events(nullptr);
  self->view_ = nullptr;
  self->window_ = nullptr;
  gtk_main_quit();
}

void DesktopShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.starts_with(kUploadPathPrefix)) return self->receive_upload(request);
  auto file = self->files_.serve(webkit_uri_scheme_request_get_path(request));
  if (!file) return finish_with(request, 500, "text/plain; charset=utf-8", file.error());
  finish_with(request, 200, file->content_type, std::move(file->body));
}

// Only the page can make requests on the scheme, so the unguessable,
// single-use address is the whole check here.
void DesktopShell::receive_upload(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST")
    return finish_with_json(request, 405, {{"error", "Method not allowed"}});
  // WebKitGTK cannot hand over a File's bytes as a request body, so the page
  // sends a file as parts, each request saying where its part starts.
  std::optional<std::uint64_t> offset;
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, nullptr);
  if (uri && g_uri_get_query(uri)) {
    GHashTable* query = g_uri_parse_params(g_uri_get_query(uri), -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (query) {
      if (const auto* text = static_cast<const char*>(g_hash_table_lookup(query, "offset"))) {
        offset = upload_offset(text);
        if (!offset) {
          g_hash_table_unref(query);
          g_uri_unref(uri);
          return finish_with_json(request, 400, {{"error", "Bad offset"}});
        }
      }
      g_hash_table_unref(query);
    }
  }
  if (uri) g_uri_unref(uri);
  auto receiver = core_.uploads().receive(webkit_uri_scheme_request_get_path(request), offset);
  if (!receiver) return finish_with_json(request, 404, {{"error", "Not found"}});
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) {  // no body at all
    g_object_ref(request);
    receiver->finish([request](UploadEnd end) {
      post_to_main_thread([request, end] {
        finish_upload(request, end);
        g_object_unref(request);
      });
    });
    return;
  }
  g_object_ref(request);
  auto* read = new UploadRead{request, body, std::move(receiver)};
  read->next();
}

gboolean DesktopShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer) {
  // The page never opens windows and never leaves the embedded files; outside
  // addresses open only through open_url.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    std::string_view uri = webkit_uri_request_get_uri(req);
    // The page saves what it made (the diagram picture) by following a link to it.
    if (is_page_download(uri)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    if (uri.rfind(std::string(kPageScheme) + ":", 0) != 0 && uri != "about:blank") {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void DesktopShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string body(text ? text : "");
  g_free(text);
  static_cast<DesktopShell*>(data)->handle_call(body);
}

void DesktopShell::handle_call(const std::string& message) {
  auto call = parse_bridge_call(message, /*with_id=*/true);
  if (!call) {
    // A call that names its id still gets its failure text; without an id
    // there is no promise in the page to settle. Too deep a call is not read
    // again to find its id.
    if (json_nests_deeper_than(message, kMaxCallDepth)) return;
    auto raw = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
    if (raw.is_object() && raw.contains("id") && raw["id"].is_number_unsigned())
      reply(raw["id"].get<std::uint64_t>(), make_error(call.error()));
    return;
  }
  const std::uint64_t id = *call->id;
  core_.invoke(std::move(call->cmd), std::move(call->args),
               [this, id](Result<nlohmann::json> result) { reply(id, result); });
}

void DesktopShell::reply(std::uint64_t id, const Result<nlohmann::json>& result) {
  run_script("window.__zentaro && window.__zentaro.reply(" + std::to_string(id) + ", " +
             dump_json(reply_json(result)) + ")");
}

void DesktopShell::emit(std::string_view name, const nlohmann::json& payload) {
  run_script("window.__zentaro && window.__zentaro.event(" + dump_json(std::string(name)) + ", " +
             dump_json(payload) + ")");
}

void DesktopShell::run_script(std::string script) {
  post_to_main_thread([this, script = std::move(script)] {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

Result<void> GtkClipboardWriter::write(const std::string& text) {
  post_to_main_thread([text] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
  });
  return {};
}

namespace {

using ChosenFile = std::function<void(std::optional<std::string>)>;

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<ChosenFile*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = file;
      g_free(file);
    }
  }
  if (*done) std::exchange(*done, nullptr)(std::move(path));
  g_object_unref(dialog);  // frees `done` with the signal's data
}

void free_chosen(gpointer data, GClosure*) { delete static_cast<ChosenFile*>(data); }

}  // namespace

void GtkModelFileChooser::choose_model_file(ChosenFile done) {
  post_to_main_thread([this, done = std::move(done)]() mutable {
    GtkWindow* parent = parent_ ? GTK_WINDOW(parent_) : nullptr;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Import model file", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Import", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    GtkFileFilter* models = gtk_file_filter_new();
    gtk_file_filter_set_name(models, "GGUF model files (*.gguf)");
    gtk_file_filter_add_pattern(models, "*.[gG][gG][uU][fF]");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), models);  // takes the filter
    g_signal_connect_data(chooser, "response", G_CALLBACK(on_chooser_response), new ChosenFile(std::move(done)),
                          free_chosen, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

}  // namespace zentaro
