#include "app/host_calls.hpp"

namespace zentaro {

namespace {

Result<void> done(const Result<json>& reply) {
  if (!reply) return make_error(reply.error());
  return {};
}

}  // namespace

asio::awaitable<Result<void>> HostCalls::start_server(std::string model_path, std::uint64_t context_size) {
  json args{{"modelPath", std::move(model_path)}, {"nCtx", context_size}};
  auto reply = co_await dispatcher_.call("start_inference_server", std::move(args));
  co_return done(reply);
}

asio::awaitable<Result<void>> HostCalls::stop_server() {
  auto reply = co_await dispatcher_.call("stop_inference_server", json::object());
  co_return done(reply);
}

asio::awaitable<Result<std::vector<LocalModel>>> HostCalls::list_models() {
  auto reply = co_await dispatcher_.call("list_local_models", json::object());
  if (!reply) co_return make_error(reply.error());
  std::vector<LocalModel> models;
  for (const auto& m : *reply)
    models.push_back({m.at("name").get<std::string>(), m.at("path").get<std::string>(), m.at("size").get<std::uint64_t>()});
  co_return models;
}

asio::awaitable<Result<std::string>> HostCalls::download_model(std::string model_id, std::string url) {
  json args{{"modelId", std::move(model_id)}, {"url", std::move(url)}};
  auto reply = co_await dispatcher_.call("download_model_native", std::move(args));
  if (!reply) co_return make_error(reply.error());
  co_return reply->get<std::string>();
}

asio::awaitable<Result<void>> HostCalls::delete_model(std::string model_id) {
  json args{{"modelId", std::move(model_id)}};
  auto reply = co_await dispatcher_.call("delete_model_native", std::move(args));
  co_return done(reply);
}

Subscription HostCalls::on_download_progress(std::function<void(const DownloadProgress&)> listener) {
  return progress_.add(std::move(listener));
}

}  // namespace zentaro
