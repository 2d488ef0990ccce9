#include "app/core.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/log.hpp"
#include "base/paths.hpp"

namespace zentaro {

void Core::EventRelay::attach(EventSink* sink) {
  std::lock_guard lock(mutex_);
  sink_ = sink;
}

void Core::EventRelay::emit(std::string_view name, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  if (sink_) sink_->emit(name, payload);
}

Core::Core(CoreOptions options)
    : default_opener_(options.url_opener ? nullptr : std::make_unique<GioUrlOpener>()),
      opener_(options.url_opener ? options.url_opener : default_opener_.get()),
      supervisor_(server_state_, {.resource_dir = options.resource_dir ? options.resource_dir : executable_dir,
                                  .port = options.server_port,
                                  .probe = options.hardware ? options.hardware : &linux_probe_}),
      models_({.data_dir = options.data_dir ? options.data_dir : local_data_dir,
               .clock = options.clock ? options.clock : &steady_clock_,
               .events = &events_,
               .cancel = &stopping_}),
      pool_(std::make_unique<WorkerPool>(options.worker_threads)),
      dispatcher_(std::make_unique<Dispatcher>(pool_->executor())),
      state_(events_) {
  auto data_dir = options.data_dir ? options.data_dir() : local_data_dir();
  if (!data_dir) app_log()->warn("Failed to get app local data dir: {}", data_dir.error());
  records_ = std::make_unique<RecordStore>(data_dir ? *data_dir / kDatabaseFileName : std::filesystem::path(),
                                           model_catalog(options.model_host));
  engine_ = std::make_unique<InferenceEngine>(EngineOptions{.dispatcher = dispatcher_.get(),
                                                            .pool = pool_->executor(),
                                                            .port = options.server_port,
                                                            .timer = options.timer ? options.timer : &steady_timer_});
  web_ = std::make_unique<WebSearchService>(
      options.web_addresses, WebLimits{},
      options.online ? options.online : std::make_shared<const SystemOnlineIndicator>(), pool_->executor());
  register_commands();
  loop_ = std::make_unique<CoreLoop>();
  embeddings_ = std::make_unique<EmbeddingService>(
      loop_->executor(), pool_->executor(),
      EmbeddingServiceOptions{.model_dir = options.embedding_model_dir, .model_host = options.model_host});
  records_->on_chunks_deleted([this](const std::string& conversation_id, const std::optional<std::string>& file) {
    embeddings_->forget_chunks(conversation_id, file);
  });
  asio::co_spawn(loop_->executor(), start_up(), asio::detached);
}

asio::awaitable<void> Core::start_up() {
  auto opened = co_await records_->initDatabase();
  if (!opened) app_log()->warn("Failed to open the record store: {}", opened.error());
}

Core::~Core() { shutdown(); }

void Core::attach_events(EventSink* sink) { events_.attach(sink); }

void Core::register_commands() {
  register_server_commands(*dispatcher_, supervisor_);
  register_model_store_commands(*dispatcher_, models_);
  register_engine_commands(*dispatcher_, *engine_);
  register_open_url(*dispatcher_, *opener_);

  dispatcher_->on_core("getState", [this](const Args&) -> asio::awaitable<Result<json>> {
    co_return state_.snapshot();
  });
  dispatcher_->on_core("dispatch", [this](const Args& args) -> asio::awaitable<Result<json>> {
    auto action = page_action(args.text("type"), args.value("payload"));
    if (!action) co_return make_error(action.error());
    state_.dispatch(action.value());
    co_return json(nullptr);
  });
}

void Core::invoke(std::string command, json args, Reply reply) {
  if (stopping_) {
    reply(make_error(std::string(kShuttingDownText)));
    return;
  }
  asio::co_spawn(
      loop_->executor(),
      [this, command = std::move(command), args = std::move(args),
       reply = std::move(reply)]() mutable -> asio::awaitable<void> {
        auto result = co_await dispatcher_->call(command, std::move(args));
        reply(std::move(result));
      },
      asio::detached);
}

void Core::shutdown() {
  if (stopping_.exchange(true)) return;
  supervisor_.kill_at_exit();
  attach_events(nullptr);
  loop_->stop();
  pool_->stop();
  records_->stop();
}

}  // namespace zentaro
