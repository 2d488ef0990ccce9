/*
 * Holds the choice of inference server in memory, saves it through the settings writer and moves
 * the engine to match it. Start-up and a settings change take the same path: the API key is loaded
 * first, `remote()` then decides whether a complete remote server is configured, the engine is
 * switched, and only then is the state told. Blocking key store calls run on the worker pool,
 * while the choice itself is touched on the core loop. A connection test borrows the stored key
 * but leaves the choice as it is.
 */
#include "conversation/inference_settings.hpp"

#include "base/event_loop.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "conversation/flow_services.hpp"
#include "conversation/flows.hpp"

namespace zentaro {

namespace {

std::string setting(const SettingsFile& file, std::string_view key) {
  return file.get(std::string(key)).value_or(std::string());
}

// The state gets this reduced form because a RemoteServer also carries the API key.
RemoteServerShown shown_server(const RemoteServer& server) { return {server.model, remote_host(server)}; }

}  // namespace

std::string_view mode_name(InferenceMode mode) { return mode == InferenceMode::remote ? "remote" : "local"; }

std::optional<InferenceMode> mode_from_name(std::string_view name) {
  if (name == "local") return InferenceMode::local;
  if (name == "remote") return InferenceMode::remote;
  return std::nullopt;
}

InferenceChoice::InferenceChoice(const SettingsFile& file, SettingsWriter& writer, ApiKeyStore& keys,
                                 std::optional<std::string> ca_file)
    : writer_(writer), keys_(keys), ca_file_(std::move(ca_file)) {
  // A missing or unknown mode, such as "Remote" with a capital, falls back to local. The key is
  // not read here, since that blocks; `key_loaded_` stays false until `load_api_key`.
  mode_ = mode_from_name(setting(file, kInferenceModeSetting)).value_or(InferenceMode::local);
  url_ = setting(file, kInferenceUrlSetting);
  model_ = setting(file, kInferenceModelSetting);
}

InferenceSettingsShown InferenceChoice::shown() const {
  return {.mode = mode_,
          .url = url_,
          .model = model_,
          .has_api_key = key_.has_value(),
          .key_place = key_ ? key_place_ : std::nullopt};
}

std::optional<RemoteServer> InferenceChoice::remote() const {
  // Remote mode without an address or a model counts as no remote server, so start-up then uses
  // the local one although `shown()` still reports remote.
  if (mode_ != InferenceMode::remote || url_.empty() || model_.empty()) return std::nullopt;
  return RemoteServer{.url = url_, .model = model_, .api_key = key_.value_or(std::string()), .ca_file = ca_file_};
}

std::optional<RemoteServer> InferenceChoice::probe(std::string_view url, std::optional<std::string> api_key) const {
  auto base = remote_base_url(url);
  if (!base) return std::nullopt;
  // Compares the normalised address, the form `set_inference_settings` stores. An empty but
  // present `api_key` is not replaced, so a test can be made without the stored key.
  if (!api_key && *base == url_) api_key = key_;
  return RemoteServer{.url = *base, .model = {}, .api_key = api_key.value_or(std::string()), .ca_file = ca_file_};
}

void InferenceChoice::apply(InferenceMode mode, std::string url, std::string model) {
  mode_ = mode;
  url_ = std::move(url);
  model_ = std::move(model);
  writer_.set(std::string(kInferenceModeSetting), std::string(mode_name(mode_)));
  writer_.set(std::string(kInferenceUrlSetting), url_);
  writer_.set(std::string(kInferenceModelSetting), model_);
}

void InferenceChoice::key_changed(std::optional<std::string> key, std::optional<KeyPlace> place) {
  key_ = std::move(key);
  key_place_ = place;
  // Set even when there is no key: it means the question is settled, so `load_api_key` does not
  // read again.
  key_loaded_ = true;
}

asio::awaitable<void> load_api_key(FlowServices s) {
  auto& choice = s.inference;
  if (choice.key_loaded()) co_return;
  auto reading = run_blocking(s.pool, [&keys = choice.keys()] { return keys.read_blocking(); });
  auto read = co_await std::move(reading);
  // Two flows can both pass the first check and start reading; the later one must not overwrite a
  // key put in place during its wait.
  if (choice.key_loaded()) co_return;  // set or read meanwhile
  if (!read) app_log()->warn("The remote server's API key could not be read: {}", read.error());
  if (read && *read) choice.key_changed((*read)->key, (*read)->place);
  else choice.key_changed(std::nullopt, std::nullopt);
}

asio::awaitable<bool> load_inference_choice(FlowServices s) {
  auto& choice = s.inference;
  auto loading = load_api_key(s);
  co_await std::move(loading);
  // Taken after the key is loaded, because `remote()` copies the key into the server it returns.
  const auto remote = choice.remote();
  if (!remote) co_return true;
  auto moving = s.engine.use_remote(*remote);
  co_await std::move(moving);
  s.state.dispatch(action::SetRemoteServer{shown_server(*remote)});
  co_return false;
}

asio::awaitable<Result<InferenceSettingsShown>> set_inference_settings(FlowServices s, InferenceSettingsChange change) {
  auto& choice = s.inference;
  auto loading = load_api_key(s);
  co_await std::move(loading);
  const InferenceSettingsShown before = choice.shown();
  std::string url = before.url, model = before.model;
  // An absent address keeps the old one, a blank one such as "  " clears it, and anything else
  // must pass `remote_base_url`.
  if (change.url && !trim(*change.url).empty()) {
    auto base = remote_base_url(*change.url);
    if (!base) co_return make_error(base.error());
    url = std::move(base).value();
  } else if (change.url) {
    url.clear();
  }
  if (change.model) model = std::string(trim(*change.model));
  if (change.mode == InferenceMode::remote) {
    if (url.empty()) co_return make_error(std::string("A remote server needs its address (http or https)"));
    if (model.empty()) co_return make_error(std::string("A remote server needs the name of the model to use"));
  }

  // The key is stored after validation and before `apply`, so a failure here leaves mode, address
  // and model unchanged.
  if (change.api_key) {
    const bool clearing = change.api_key->empty();
    // The job owns a copy of the key and does not touch `choice`, as it runs off the core loop.
    auto job = [&keys = choice.keys(), key = *change.api_key, clearing]() -> Result<std::optional<KeyPlace>> {
      if (clearing) {
        auto cleared = keys.clear_blocking();
        if (!cleared) return make_error(cleared.error());
        return std::optional<KeyPlace>();
      }
      auto written = keys.write_blocking(key);
      if (!written) return make_error(written.error());
      return std::optional<KeyPlace>(*written);
    };
    auto storing = run_blocking(s.pool, std::move(job));
    auto stored = co_await std::move(storing);
    if (!stored) co_return make_error("The API key could not be stored: " + stored.error());
    choice.key_changed(clearing ? std::nullopt : std::move(change.api_key), *stored);
  }

  choice.apply(change.mode, url, model);
  if (const auto remote = choice.remote()) {
    auto moving = s.engine.use_remote(*remote);
    co_await std::move(moving);
    s.state.dispatch(action::SetRemoteServer{shown_server(*remote)});
  } else {
    // Read before the engine is switched, which would lose the answer. Saving settings while
    // already local thus does not load the model again.
    const bool was_remote = s.engine.remote().has_value();
    auto moving = s.engine.use_remote(std::nullopt);
    co_await std::move(moving);
    s.state.dispatch(action::SetRemoteServer{std::nullopt});
    if (was_remote) load_active_model(s);
  }
  co_return choice.shown();
}

asio::awaitable<Result<std::vector<std::string>>> test_inference_server(FlowServices s, std::string url,
                                                                        std::optional<std::string> api_key) {
  auto base = remote_base_url(url);
  if (!base) co_return make_error(base.error());
  auto loading = load_api_key(s);
  co_await std::move(loading);
  // `probe` normalises the address once more, so `value()` relies on `remote_base_url` accepting
  // its own result.
  auto server = s.inference.probe(*base, std::move(api_key));
  auto listing = s.engine.remote_models(std::move(server).value());
  auto listed = co_await std::move(listing);
  co_return listed;
}

}  // namespace zentaro
