#include "app/core.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "app/commands/commands.hpp"
#include "base/log.hpp"
#include "conversation/flows.hpp"
#include "conversation/request_kinds.hpp"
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
      clipboard_(options.clipboard),
      file_chooser_(options.file_chooser),
      supervisor_(server_state_, {.resource_dir = options.resource_dir ? options.resource_dir : default_server_dir,
                                  .port = options.server_port,
                                  .probe = options.hardware ? options.hardware : &linux_probe_}),
      models_({.data_dir = options.data_dir ? options.data_dir : local_data_dir,
               .clock = options.clock ? options.clock : &steady_clock_,
               .on_progress = [this](const DownloadProgress& p) { relay_progress(p); },
               .cancel = &stopping_}),
      pool_(std::make_unique<WorkerPool>(options.worker_threads)),
      dispatcher_(std::make_unique<Dispatcher>(pool_->executor())) {
  auto data_dir = options.data_dir ? options.data_dir() : local_data_dir();
  if (!data_dir) app_log()->warn("Failed to get app local data dir: {}", data_dir.error());
  now_ = options.now ? options.now : wall_clock_ms;
  date_locale_ = options.date_locale;
  records_ = std::make_unique<RecordStore>(data_dir ? *data_dir / kDatabaseFileName : std::filesystem::path(),
                                           model_catalog(options.model_host), now_);
  settings_ = std::make_unique<SettingsFile>(data_dir ? *data_dir / kSettingsFileName : std::filesystem::path());
  settings_writer_ = std::make_unique<SettingsWriter>(*settings_, pool_->executor(), [this](const std::string& why) {
    // The user hears of it (a full disk, say); the value is tried again with the next write.
    if (stopping_) return;
    asio::post(loop_->executor(), [this, why] {
      asio::co_spawn(loop_->executor(), dialogs_->ask(DialogKind::alert, std::string(kSettingFailedText) + why),
                     asio::detached);
    });
  });
  api_keys_ = std::make_unique<ApiKeyStore>(data_dir ? *data_dir / kApiKeyFileName : std::filesystem::path(),
                                            options.use_keyring);
  inference_ = std::make_unique<InferenceChoice>(*settings_, *settings_writer_, *api_keys_, options.remote_ca_file);
  if (data_dir) data_dir_ = *data_dir;
  loop_ = std::make_unique<CoreLoop>();
  server_control_ = std::make_unique<SupervisedServer>(supervisor_, pool_->executor(), loop_->executor());
  timer_ = options.timer ? options.timer : &steady_timer_;
  engine_ = std::make_unique<InferenceEngine>(EngineOptions{.server = server_control_.get(),
                                                            .pool = pool_->executor(),
                                                            .port = options.server_port,
                                                            .timer = timer_});
  online_ = options.online ? options.online : std::make_shared<const SystemOnlineIndicator>();
  icons_host_ = options.web_addresses.icons_host;
  model_host_ = options.model_host;
  web_ = std::make_unique<WebSearchService>(options.web_addresses, WebLimits{}, online_, pool_->executor());
  model_files_ = std::make_unique<StoredModelFiles>(models_, pool_->executor(), loop_->executor());
  embeddings_ = std::make_unique<EmbeddingService>(
      loop_->executor(), pool_->executor(),
      EmbeddingServiceOptions{.model_dir = options.embedding_model_dir, .model_host = options.model_host});
  records_->on_chunks_deleted([this](const std::string& conversation_id, const std::optional<std::string>& file) {
    embeddings_->forget_chunks(conversation_id, file);
  });
  state_ = std::make_unique<StateStore>(
      StateStoreOptions{.loop = loop_->executor(),
                        .events = &events_,
                        .store_web_search =
                            [this](bool enabled) {
                              settings_writer_->set(std::string(kWebSearchSetting), enabled ? "true" : "false");
                            }},
      initial_state(*online_));
  page_dialogs_ = std::make_unique<PageDialogs>(events_);
  dialogs_ = options.dialogs ? options.dialogs : page_dialogs_.get();
  uploads_ = std::make_unique<UploadInbox>(
      options.upload_dir ? options.upload_dir : []() -> Result<std::filesystem::path> {
        auto cache = user_cache_dir();
        if (!cache) return make_error(cache.error());
        return *cache / "uploads";
      },
      pool_->executor());
  // What a crash left in the upload folder goes, off the core loop.
  asio::post(pool_->executor(), [uploads = uploads_.get(), before = std::filesystem::file_time_type::clock::now()] {
    uploads->remove_leftovers_blocking(before);
  });
  register_commands();
  asio::co_spawn(loop_->executor(), start_up(flow_services()), asio::detached);
}

Core::~Core() {
  shutdown();
  // Work still queued on the pools holds coroutines of the core loop. It goes
  // now, while the loop and all those coroutines refer to still exist.
  settings_writer_.reset();
  pool_.reset();
  records_.reset();
}

void Core::attach_events(EventSink* sink) { events_.attach(sink); }

FlowServices Core::flow_services() {
  return {.state = *state_,
          .records = *records_,
          .model_files = *model_files_,
          .dialogs = *dialogs_,
          .online = *online_,
          .embeddings = *embeddings_,
          .engine = *engine_,
          .inference = *inference_,
          .web = *web_,
          .timer = *timer_,
          .reply_cancel = reply_cancel_,
          .uploads = *uploads_,
          .document_jobs = document_jobs_,
          .pool = pool_->executor(),
          .now = now_,
          .date_locale = date_locale_};
}

AppState Core::initial_state(const OnlineIndicator& online) const {
  AppState state;
  auto stored = settings_->get(std::string(kWebSearchSetting));
  state.web_search_enabled = stored ? *stored == "true" : online.online();
  return state;
}

// The page hears of every download; the flows hear on the core loop, before
// the download's own reply arrives there.
void Core::relay_progress(const DownloadProgress& progress) {
  events_.emit("download-progress", to_json(progress));
  model_files_->report(progress);
}

void Core::register_commands() {
  register_host_commands(*dispatcher_, supervisor_, models_, model_catalog(model_host_));
  register_open_url(*dispatcher_, *opener_);
  register_clipboard(*dispatcher_, clipboard_);
  register_file_chooser(*dispatcher_, file_chooser_);
  register_engine_commands(*dispatcher_, *engine_);
  register_state_commands(*dispatcher_, *state_);
  dispatcher_->on_core("getSiteIconsHost", [host = icons_host_](const Args&) -> asio::awaitable<Result<json>> {
    co_return json(host);
  });
  dispatcher_->on_core("getLocalPicturesAllowed",
                       [allowed = web_->local_pictures_allowed()](const Args&) -> asio::awaitable<Result<json>> {
                         co_return json(allowed);
                       });
  register_conversation_commands(*dispatcher_, flow_services(), *page_dialogs_);
  register_inference_commands(*dispatcher_, flow_services(), data_dir_);
  dispatcher_->on_core("quit", [this](const Args&) -> asio::awaitable<Result<json>> {
    std::function<void()> quit;
    {
      std::lock_guard lock(quit_mutex_);
      quit = quit_;
    }
    if (!quit) co_return make_error(std::string("This program cannot be ended from the page"));
    quit();
    co_return json(nullptr);
  });
}

void Core::on_quit(std::function<void()> quit) {
  std::lock_guard lock(quit_mutex_);
  quit_ = std::move(quit);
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
  settings_writer_->flush();
  records_->stop();
}

}  // namespace zentaro
