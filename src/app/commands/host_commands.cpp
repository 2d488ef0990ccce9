/*
 * Serves the page's commands for the inference server, local model files, opening addresses and
 * the clipboard. The blocking ones run on the worker pool and return their result directly; only
 * the clipboard write is a coroutine on the core loop. Starting a server and downloading a model
 * first pass a check, whose failure becomes the reply.
 */
#include "app/commands/commands.hpp"

namespace zentaro {

namespace {

json to_json(const LocalModel& m) { return {{"name", m.name}, {"path", m.path}, {"size", m.size}}; }

// T must be something nlohmann json can be built from; a Result<void> does not fit here.
template <class T>
Result<json> reply(Result<T> result) {
  if (!result) return make_error(result.error());
  return json(std::move(result).value());
}

}  // namespace

// Outside the unnamed namespace because the core sends the same object as its download-progress
// event.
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
    // Arguments the page leaves out stay empty optionals; no default is chosen here.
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
    json out = json::array();
    for (const auto& m : *listed) out.push_back(to_json(m));
    return out;
  });
  // A model comes only from the catalog's own address for it.
  dispatcher.on_host("download_model_native", [&models, catalog = std::move(catalog)](const Args& args) -> Result<json> {
    const std::string& id = args.text("modelId");
    const std::string& url = args.text("url");
    std::optional<std::string> catalog_url;
    // There is no break, so with a duplicate id the last entry's address counts; an unknown id
    // leaves catalog_url empty for the check to judge.
    for (const auto& m : catalog)
      if (m.id == id) catalog_url = m.url;
    if (auto allowed = check_catalog_address(id, url, catalog_url); !allowed) return make_error(allowed.error());
    return reply(models.download_blocking(id, url));
  });
  dispatcher.on_host("delete_model_native",
                     [&models](const Args& args) { return reply(models.remove_blocking(args.text("modelId"))); });
}

void register_open_url(Dispatcher& dispatcher, UrlOpener& opener) {
  // `opener` is captured by reference and must outlive the handler.
  dispatcher.on_host("open_url", [&opener](const Args& args) -> Result<json> {
    auto opened = open_checked(opener, args.text("url"));
    if (!opened) return make_error(opened.error());
    return json(nullptr);
  });
}

void register_clipboard(Dispatcher& dispatcher, ClipboardWriter* clipboard) {
  // Handing the text over never blocks: it runs on the core loop.
  dispatcher.on_core("copyToClipboard", [clipboard](const Args& args) -> asio::awaitable<Result<json>> {
    // The pointer is tested at each call, so without a clipboard the command still exists and
    // answers with an error.
    if (!clipboard) co_return make_error(std::string(kNoClipboardText));
    auto written = clipboard->write(args.text("text"));
    if (!written) co_return make_error(written.error());
    co_return json(nullptr);
  });
}

}  // namespace zentaro
