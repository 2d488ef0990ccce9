/*
 * Lets the page ask the inference engine for a diagram, on the core loop, and replies with the
 * text it returns.
 */
#include "app/commands/commands.hpp"

namespace zentaro {

void register_engine_commands(Dispatcher& dispatcher, InferenceEngine& engine) {
  dispatcher.on_core("generateDiagram", [&engine](const Args& args) -> asio::awaitable<Result<json>> {
    std::optional<std::string> existing;
    // get throws unless the value is a string.
    if (const auto* value = args.value("existingDiagram")) existing = value->get<std::string>();
    auto text = co_await engine.generate_diagram(args.text("modelId"), args.text("input"), {}, std::move(existing));
    co_return json(std::move(text));
  });
}

}  // namespace zentaro
