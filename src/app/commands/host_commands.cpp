/*
 * Connects the commands that reach the machine itself: the inference server, model files, outside
 * links, the clipboard and the file chooser. Server, model and link handlers are registered with
 * on_host and may block, so they call the blocking services directly. The clipboard and the
 * chooser run on the core loop as coroutines and must not block it. All of the services are
 * captured by reference or pointer and must outlive the handlers.
 */
#include "app/commands/commands.hpp"

#include <memory>
#include <optional>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace zentaro {

namespace {

json to_json(const LocalModel& m) { return {{"name", m.name}, {"path", m.path}, {"size", m.size}}; }

// Takes the result by value so that its value can be moved into the JSON; the error check has to
// come first, since a failed result has no value to move.
template <class T>
Result<json> reply(Result<T> result) {
  if (!result) return make_error(result.error());
  return json(std::move(result).value());
}

}  // namespace

// Declared in commands.hpp, so it stands outside the unnamed namespace. Its key is `model_id`,
// unlike the `modelId` of the command arguments.
json to_json(const DownloadProgress& p) {
  return {{"model_id", p.model_id}, {"progress", p.progress}, {"total", p.total}};
}

void register_host_commands(Dispatcher& dispatcher, ServerSupervisor& supervisor, ModelStore& models,
                            std::vector<ModelInfo> catalog) {
  // The page names the file by its path; only a model file of the models
  // folder is started, by its real path.
  dispatcher.on_host("start_inference_server", [&supervisor, &models](const Args& args) -> Result<json> {
    auto model = models.server_model_file(args.text("modelPath"));
    if (!model) return make_error(model.error());
    // An option left out or sent as null is handed on as no value, while an nCtx of 0 is handed on
    // as 0; the two stay distinct.
    return reply(supervisor.start_blocking({.model_path = *model,
                                            .n_ctx = args.uint("nCtx"),
                                            .n_threads = args.uint("nThreads"),
                                            .n_gpu_layers = args.uint("nGpuLayers")}));
  });
  dispatcher.on_host("stop_inference_server", [&supervisor](const Args&) { return reply(supervisor.stop_blocking()); });
  dispatcher.on_host("get_server_status", [&supervisor](const Args&) { return reply(supervisor.status_blocking()); });

  dispatcher.on_host("list_local_models", [&models](const Args&) -> Result<json> {
    auto listed = models.list_blocking();
    if (!listed) return make_error(listed.error());
    // An empty models folder listing gives [], not null.
    json out = json::array();
    for (const auto& m : *listed) out.push_back(to_json(m));
    return out;
  });
  // A model comes only from the catalog's own address for it.
  dispatcher.on_host("download_model_native", [&models, catalog = std::move(catalog)](const Args& args) -> Result<json> {
    const std::string& id = args.text("modelId");
    const std::string& url = args.text("url");
    // Stays empty when the catalog does not know the id, and check_catalog_address is told so. The
    // loop runs to the end, so of two entries with one id the last would count.
    std::optional<std::string> catalog_url;
    for (const auto& m : catalog)
      if (m.id == id) catalog_url = m.url;
    // Must stay ahead of the download: the address comes from the page and is not used until this
    // check has passed.
    if (auto allowed = check_catalog_address(id, url, catalog_url); !allowed) return make_error(allowed.error());
    return reply(models.download_blocking(id, url));
  });
  dispatcher.on_host("delete_model_native",
                     [&models](const Args& args) { return reply(models.remove_blocking(args.text("modelId"))); });
}

void register_open_url(Dispatcher& dispatcher, UrlOpener& opener) {
  dispatcher.on_host("open_url", [&opener](const Args& args) -> Result<json> {
    auto opened = open_checked(opener, args.text("url"));
    if (!opened) return make_error(opened.error());
    return json(nullptr);
  });
}

// The command is registered even when `clipboard` is null, so the page gets a plain refusal text.
void register_clipboard(Dispatcher& dispatcher, ClipboardWriter* clipboard) {
  // Handing the text over never blocks: it runs on the core loop.
  dispatcher.on_core("copyToClipboard", [clipboard](const Args& args) -> asio::awaitable<Result<json>> {
    if (!clipboard) co_return make_error(std::string(kNoClipboardText));
    auto written = clipboard->write(args.text("text"));
    if (!written) co_return make_error(written.error());
    co_return json(nullptr);
  });
}

void register_file_chooser(Dispatcher& dispatcher, FileChooser* chooser) {
  dispatcher.on_core("chooseModelFile", [chooser](const Args&) -> asio::awaitable<Result<json>> {
    if (!chooser) co_return make_error(std::string(kNoFileChooserText));
    // Resumes on the core loop when the user has chosen; waits for nothing
    // else meanwhile.
    auto initiation = [chooser](auto handler) {
      // The handler that use_awaitable supplies can only be moved. Holding it in a shared_ptr
      // makes the callback copyable and keeps the handler alive until the user has chosen.
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      chooser->choose_model_file([shared](std::optional<std::string> path) {
        // The handler's associated executor is the one the waiting coroutine runs on. Posting
        // there resumes the coroutine on it, whichever thread the chooser calls back on, and never
        // from inside the chooser's own call.
        auto home = asio::get_associated_executor(*shared);
        asio::post(home, [shared, path = std::move(path)]() mutable { (*shared)(std::move(path)); });
      });
    };
    // The signature has no error code, so the await yields the optional path itself.
    auto choosing = asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
        std::move(initiation), asio::use_awaitable);
    auto chosen = co_await std::move(choosing);
    // A cancelled choice is a success with null, not an error; a chosen path becomes a JSON
    // string.
    co_return chosen ? json(*chosen) : json(nullptr);
  });
}

}  // namespace zentaro
