#pragma once
// Which inference server answers: this computer's own llama-server, or a
// remote OpenAI-compatible server. The choice is kept in the settings file
// (mode, address, model) and the remote server's API key in the desktop
// keyring or a file of its own; the key never leaves the core: not to the
// page, the state, the log or a failure text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "data/settings_file.hpp"
#include "engine/remote_server.hpp"
#include "host/api_key_store.hpp"

namespace zentaro {

struct FlowServices;

enum class InferenceMode { local, remote };

inline constexpr std::string_view kInferenceModeSetting = "inference_mode";
inline constexpr std::string_view kInferenceUrlSetting = "inference_url";
inline constexpr std::string_view kInferenceModelSetting = "inference_model";

// What the settings view shows.
struct InferenceSettingsShown {
  InferenceMode mode = InferenceMode::local;
  std::string url;
  std::string model;
  bool has_api_key = false;
  std::optional<KeyPlace> key_place;  // where the key is kept; none without one
};

// A change the settings view asks for: an absent key keeps the stored one,
// an empty one clears it.
struct InferenceSettingsChange {
  InferenceMode mode = InferenceMode::local;
  std::optional<std::string> url;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
};

// The one owner of the choice. Core loop only, but for the blocking calls
// named so, which the flows run on the worker pool.
class InferenceChoice {
 public:
  // Reads the settings file's values now, before anything writes it.
  InferenceChoice(const SettingsFile& file, SettingsWriter& writer, ApiKeyStore& keys,
                  std::optional<std::string> ca_file);

  InferenceSettingsShown shown() const;
  // The remote server the questions go to; none in local mode.
  std::optional<RemoteServer> remote() const;
  // The server a connection test reaches: `url`, with `api_key`, else with
  // the stored key when `url` is the stored address (never another's).
  std::optional<RemoteServer> probe(std::string_view url, std::optional<std::string> api_key) const;

  ApiKeyStore& keys() { return keys_; }
  bool key_loaded() const { return key_loaded_; }
  // Kept in memory and in the settings file (the key is stored apart).
  void apply(InferenceMode mode, std::string url, std::string model);
  void key_changed(std::optional<std::string> key, std::optional<KeyPlace> place);

 private:
  SettingsWriter& writer_;
  ApiKeyStore& keys_;
  std::optional<std::string> ca_file_;
  InferenceMode mode_ = InferenceMode::local;
  std::string url_, model_;
  std::optional<std::string> key_;
  std::optional<KeyPlace> key_place_;
  bool key_loaded_ = false;
};

std::string_view mode_name(InferenceMode mode);
std::optional<InferenceMode> mode_from_name(std::string_view name);

// Reads the stored key once (the first caller waits for it); the view and
// start-up need it.
asio::awaitable<void> load_api_key(FlowServices services);
// At start-up, before a local server would be started: reads the key and,
// in remote mode, sends the questions to the remote server. Gives whether
// the local server is to be used.
asio::awaitable<bool> load_inference_choice(FlowServices services);
// Validates and applies a change: stores it, moves the engine to the remote
// server (stopping the local one) or back (starting the local server on the
// active model). Gives what the view shows afterwards.
asio::awaitable<Result<InferenceSettingsShown>> set_inference_settings(FlowServices services,
                                                                      InferenceSettingsChange change);
// The models a server offers, or why it cannot be reached.
asio::awaitable<Result<std::vector<std::string>>> test_inference_server(FlowServices services, std::string url,
                                                                        std::optional<std::string> api_key);

}  // namespace zentaro
