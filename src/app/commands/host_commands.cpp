#include "app/commands/commands.hpp"

namespace zentaro {

namespace {

json to_json(const LocalModel& m) { return {{"name", m.name}, {"path", m.path}, {"size", m.size}}; }

template <class T>
Result<json> reply(Result<T> result) {
  if (!result) return make_error(result.error());
  return json(std::move(result).value());
}

}  // namespace

json to_json(const DownloadProgress& p) {
  return {{"model_id", p.model_id}, {"progress", p.progress}, {"total", p.total}};
}

void register_host_commands(Dispatcher& dispatcher, ServerSupervisor& supervisor, ModelStore& models) {
  dispatcher.on_host("start_inference_server", [&supervisor](const Args& args) {
    return reply(supervisor.start_blocking({.model_path = args.text("modelPath"),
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
  dispatcher.on_host("download_model_native", [&models](const Args& args) {
    return reply(models.download_blocking(args.text("modelId"), args.text("url")));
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

}  // namespace zentaro
