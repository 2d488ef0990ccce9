#pragma once
// The core: the core loop, the worker pool, the command dispatcher and the
// state they serve. The shells only hand calls in and deliver replies and
// events; the core never knows which shell it runs under.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/page_dialogs.hpp"
#include "base/clock.hpp"
#include "base/event_loop.hpp"
#include "base/events.hpp"
#include "base/result.hpp"
#include "base/timer.hpp"
#include "conversation/flow_services.hpp"
#include "conversation/inference_settings.hpp"
#include "conversation/state_store.hpp"
#include "data/record_store.hpp"
#include "data/settings_file.hpp"
#include "engine/inference_engine.hpp"
#include "host/api_key_store.hpp"
#include "host/clipboard.hpp"
#include "host/file_chooser.hpp"
#include "host/hardware_probe.hpp"
#include "host/inference_server_state.hpp"
#include "host/model_files.hpp"
#include "host/model_store.hpp"
#include "host/online_indicator.hpp"
#include "host/open_url.hpp"
#include "host/server_control.hpp"
#include "host/server_supervisor.hpp"
#include "host/upload_inbox.hpp"
#include "embeddings/embedding_service.hpp"
#include "web/web_search.hpp"

namespace zentaro {

inline constexpr std::string_view kShuttingDownText = "ZentaroGPT is shutting down";
// The one setting kept between runs: whether web search is allowed.
inline constexpr std::string_view kWebSearchSetting = "nimbral_web_search";
inline constexpr std::string_view kSettingFailedText = "The setting could not be saved. ";

struct CoreOptions {
  std::size_t worker_threads = 8;
  UrlOpener* url_opener = nullptr;  // default: the desktop's handler through GIO
  ClipboardWriter* clipboard = nullptr;  // the desktop window's; none in browser mode
  FileChooser* file_chooser = nullptr;   // the desktop window's; none in browser mode
  // The local data folder (default: from the XDG folders).
  std::function<Result<std::filesystem::path>()> data_dir;
  // The folder holding llama-server and its bin folder (default: default_server_dir()).
  std::function<Result<std::filesystem::path>()> resource_dir;
  int server_port = kDefaultServerPort;
  std::string model_host = std::string(kDefaultModelHost);
  const Clock* clock = nullptr;          // default: the steady clock
  Timer* timer = nullptr;                // default: real waits on the core loop
  HardwareProbe* hardware = nullptr;     // default: the Linux probe
  // Where the embedding model's files are kept (default: the user's cache
  // folder); missing files are fetched from `model_host`.
  std::optional<std::filesystem::path> embedding_model_dir;
  WebAddresses web_addresses;                     // default: the public services
  std::shared_ptr<const OnlineIndicator> online;  // default: the system's network monitor
  Dialogs* dialogs = nullptr;  // default: asked of the page (the "dialog" event and answerDialog)
  // Where the bytes of uploaded files wait while they are processed
  // (default: "uploads" in the user's cache folder).
  std::function<Result<std::filesystem::path>()> upload_dir;
  WallClock now = wall_clock_ms;  // dates of records and of the prompt
  // Whether a remote server's API key may go to the desktop keyring (else a
  // file of its own); tests keep away from the user's keyring.
  bool use_keyring = true;
  // Certificates trusted for an https remote server instead of the system's.
  std::optional<std::string> remote_ca_file;
  std::string date_locale;        // the locale of the prompt's date; empty: en_US
};

class Core {
 public:
  using Reply = std::function<void(Result<json>)>;

  explicit Core(CoreOptions options = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Events go to this sink from now on (null: dropped). Any thread.
  void attach_events(EventSink* sink);

  // Any thread. The call runs on the core loop; `reply` is called exactly
  // once, on the core loop, or at once when the core has shut down.
  void invoke(std::string command, json args, Reply reply);

  // What ends the program when the page asks to quit; the shell that owns
  // the window or the process sets it. Called on the core loop.
  void on_quit(std::function<void()> quit);

  // The exit behaviour: kills a held inference server child, then stops the
  // core loop and the worker pool. Idempotent.
  void shutdown();
  bool stopping() const { return stopping_; }

  InferenceServerState& server_state() { return server_state_; }
  RecordStore& records() { return *records_; }
  InferenceEngine& engine() { return *engine_; }
  CoreLoop& loop() { return *loop_; }
  EmbeddingService& embeddings() { return *embeddings_; }
  const WebSearchService& web() const { return *web_; }
  // Where the shells hand the bytes of uploaded files. Any thread.
  UploadInbox& uploads() { return *uploads_; }

 private:
  class EventRelay final : public EventSink {
   public:
    void attach(EventSink* sink);
    void emit(std::string_view name, const nlohmann::json& payload) override;

   private:
    std::mutex mutex_;
    EventSink* sink_ = nullptr;
  };

  void register_commands();
  FlowServices flow_services();
  AppState initial_state(const OnlineIndicator& online) const;
  void relay_progress(const DownloadProgress& progress);

  EventRelay events_;
  std::atomic<bool> stopping_{false};
  SteadyClock steady_clock_;
  LinuxHardwareProbe linux_probe_;
  InferenceServerState server_state_;
  std::unique_ptr<GioUrlOpener> default_opener_;
  UrlOpener* opener_;
  ClipboardWriter* clipboard_;
  FileChooser* file_chooser_;
  ServerSupervisor supervisor_;
  ModelStore models_;
  std::unique_ptr<RecordStore> records_;
  SteadyTimer steady_timer_;
  Timer* timer_ = nullptr;
  std::unique_ptr<InferenceEngine> engine_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<SupervisedServer> server_control_;
  std::shared_ptr<const OnlineIndicator> online_;
  std::unique_ptr<WebSearchService> web_;
  std::unique_ptr<SettingsFile> settings_;
  std::unique_ptr<SettingsWriter> settings_writer_;
  std::unique_ptr<ApiKeyStore> api_keys_;
  std::unique_ptr<InferenceChoice> inference_;
  std::filesystem::path data_dir_;
  std::unique_ptr<CoreLoop> loop_;
  std::unique_ptr<StoredModelFiles> model_files_;
  // On loop_, so they go first.
  std::unique_ptr<EmbeddingService> embeddings_;
  std::unique_ptr<StateStore> state_;
  std::unique_ptr<PageDialogs> page_dialogs_;
  std::unique_ptr<UploadInbox> uploads_;
  DocumentJobs document_jobs_;
  Dialogs* dialogs_ = nullptr;
  ReplyCancel reply_cancel_;
  WallClock now_;
  std::string date_locale_;
  std::string icons_host_;
  std::string model_host_;
  std::mutex quit_mutex_;
  std::function<void()> quit_;
};

}  // namespace zentaro
