/*
 * Connects the page's inference settings commands, and the one that names the data folder, to the
 * flows behind them. Reading and changing the settings both answer through shown_json, so the page
 * gets the same shape either way.
 */
#include "app/commands/commands.hpp"
#include "conversation/inference_settings.hpp"

namespace zentaro {

namespace {

// What the settings view shows; never the key itself.
json shown_json(const InferenceSettingsShown& shown) {
  return {{"mode", mode_name(shown.mode)},
          {"url", shown.url},
          {"model", shown.model},
          {"hasApiKey", shown.has_api_key},
          {"keyStorage", shown.key_place ? json(key_place_name(*shown.key_place)) : json(nullptr)}};
}

// decode_args drops a null, so absent and null both give nullopt, while "" stays a value. For
// apiKey that is the difference between keeping the stored key and clearing it.
std::optional<std::string> optional_text(const Args& args, std::string_view key) {
  const json* v = args.value(key);
  if (!v) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

void register_inference_commands(Dispatcher& dispatcher, FlowServices s, std::filesystem::path data_dir) {
  dispatcher.on_core("getInferenceSettings", [s](const Args&) -> asio::awaitable<Result<json>> {
    // Awaited before shown() is read, so the reply describes the settings after the key has been
    // loaded.
    auto loading = load_api_key(s);
    co_await std::move(loading);
    co_return shown_json(s.inference.shown());
  });
  dispatcher.on_core("setInferenceSettings", [s](const Args& args) -> asio::awaitable<Result<json>> {
    // decode_args accepts any string here, so the mode is checked before a change is built.
    const auto mode = mode_from_name(args.text("mode"));
    if (!mode) co_return make_error(std::string(R"(invalid args `mode` for command `setInferenceSettings`: must be "local" or "remote")"));
    InferenceSettingsChange change{.mode = *mode,
                                   .url = optional_text(args, "url"),
                                   .model = optional_text(args, "model"),
                                   .api_key = optional_text(args, "apiKey")};
    auto setting = set_inference_settings(s, std::move(change));
    auto shown = co_await std::move(setting);
    if (!shown) co_return make_error(shown.error());
    co_return shown_json(*shown);
  });
  dispatcher.on_core("testInferenceServer", [s](const Args& args) -> asio::awaitable<Result<json>> {
    auto testing = test_inference_server(s, args.text("url"), optional_text(args, "apiKey"));
    auto models = co_await std::move(testing);
    if (!models) co_return make_error(models.error());
    co_return json{{"models", *models}};
  });
  // The path is turned into text once, at registration, and the handler keeps that copy.
  dispatcher.on_core("getDataFolder", [dir = data_dir.string()](const Args&) -> asio::awaitable<Result<json>> {
    co_return json(dir);
  });
}

}  // namespace zentaro
