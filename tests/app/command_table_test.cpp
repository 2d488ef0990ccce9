/*
 * Checks the command table from three sides: decoding of arguments, the list of host commands, and
 * the TypeScript declarations made for the page. Decoding is driven by data: each DecodeCase names
 * a command, its arguments and the expected outcome, and one test body runs them all. A new rule
 * for arguments therefore needs a new row, not a new test.
 */
#include "app/command_table.hpp"

#include <gtest/gtest.h>

namespace zentaro {
namespace {

// One row of the decoding table. The name becomes part of the test's name, so it must be unique
// and use only letters, digits and underscores.
struct DecodeCase {
  std::string name;
  std::string command;
  std::string args;      // JSON
  std::string expected;  // decoded JSON, or "error:<text>"
};

class DecodeArgs : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeArgs, DecodesOrFailsNamingCommandAndKey) {
  const auto& c = GetParam();
  const CommandSpec* decl = find_command(c.command);
  // Stops here on an unknown command, since the declaration is dereferenced next.
  ASSERT_NE(decl, nullptr);
  auto decoded = decode_args(*decl, json::parse(c.args));
  // rfind with position 0 matches only at the start, which makes it a prefix test. The prefix has
  // 6 characters, so substr(6) leaves the bare error text.
  if (c.expected.rfind("error:", 0) == 0) {
    ASSERT_FALSE(decoded.ok()) << "decoded unexpectedly";
    EXPECT_EQ(decoded.error(), c.expected.substr(6));
    return;
  }
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  const json expected = json::parse(c.expected);
  // The walk goes over the declared arguments, not over the keys that were sent. An undeclared key
  // such as "extra" is thus accepted if decoding succeeds, but its value is not looked at.
  for (const auto& a : decl->args) {
    const json* got = decoded->value(a.key);
    auto want = expected.find(std::string(a.key));
    // An argument left out of the expected JSON must read as not given, a null pointer. That is
    // how the row with "nCtx" null passes: its expected object holds only "modelPath".
    if (want == expected.end()) {
      EXPECT_EQ(got, nullptr) << a.key;
    } else {
      ASSERT_NE(got, nullptr) << a.key;
      EXPECT_EQ(*got, *want) << a.key;
    }
  }
}

constexpr char kStart[] = "start_inference_server";

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeArgs,
    ::testing::Values(
        DecodeCase{"model_path_only", kStart, R"({"modelPath":"/m/q.gguf"})", R"({"modelPath":"/m/q.gguf"})"},
        DecodeCase{"all_integers", kStart, R"({"modelPath":"m","nCtx":8192,"nThreads":4,"nGpuLayers":0})",
                   R"({"modelPath":"m","nCtx":8192,"nThreads":4,"nGpuLayers":0})"},
        DecodeCase{"ctx_null_is_not_given", kStart, R"({"modelPath":"m","nCtx":null})", R"({"modelPath":"m"})"},
        DecodeCase{"largest_u64", kStart, R"({"modelPath":"m","nCtx":18446744073709551615})",
                   R"({"modelPath":"m","nCtx":18446744073709551615})"},
        DecodeCase{"unknown_keys_ignored", kStart, R"({"modelPath":"m","extra":[1]})", R"({"modelPath":"m"})"},
        DecodeCase{"ctx_negative", kStart, R"({"modelPath":"m","nCtx":-1})",
                   "error:invalid args `nCtx` for command `start_inference_server`: expected a non-negative "
                   "integer, got number -1"},
        DecodeCase{"ctx_fraction", kStart, R"({"modelPath":"m","nCtx":1.5})",
                   "error:invalid args `nCtx` for command `start_inference_server`: expected a non-negative "
                   "integer, got number 1.5"},
        DecodeCase{"threads_as_text", kStart, R"({"modelPath":"m","nThreads":"4"})",
                   "error:invalid args `nThreads` for command `start_inference_server`: expected a non-negative "
                   "integer, got string"},
        DecodeCase{"model_path_missing", kStart, R"({"nCtx":8192})",
                   "error:invalid args `modelPath` for command `start_inference_server`: missing required key "
                   "modelPath"},
        DecodeCase{"model_path_null", kStart, R"({"modelPath":null})",
                   "error:invalid args `modelPath` for command `start_inference_server`: expected a string, got "
                   "null"},
        DecodeCase{"args_not_object", kStart, R"([1,2])",
                   "error:invalid args for command `start_inference_server`: expected an object, got array"},
        DecodeCase{"no_args_needed", "get_server_status", R"(null)", R"({})"},
        DecodeCase{"url_number", "open_url", R"({"url":5})",
                   "error:invalid args `url` for command `open_url`: expected a string, got number 5"},
        DecodeCase{"download_missing_url", "download_model_native", R"({"modelId":"x"})",
                   "error:invalid args `url` for command `download_model_native`: missing required key url"},
        DecodeCase{"dispatch_payload_kept", "dispatch", R"({"type":"SET_VIEW","payload":"models"})",
                   R"({"type":"SET_VIEW","payload":"models"})"},
        // Names of files, paths, addresses and ids never hold a NUL; other texts may.
        DecodeCase{"model_path_with_nul", kStart, R"({"modelPath":"m.gguf\u0000--evil"})",
                   "error:invalid args `modelPath` for command `start_inference_server`: holds a NUL character"},
        DecodeCase{"download_url_with_nul", "download_model_native",
                   R"({"modelId":"x","url":"https://h/m.gguf\u0000.txt"})",
                   "error:invalid args `url` for command `download_model_native`: holds a NUL character"},
        DecodeCase{"model_id_with_nul", "delete_model_native", R"({"modelId":"a\u0000b"})",
                   "error:invalid args `modelId` for command `delete_model_native`: holds a NUL character"},
        DecodeCase{"conversation_id_with_nul", "loadConversation", R"({"id":"c\u0000"})",
                   "error:invalid args `id` for command `loadConversation`: holds a NUL character"},
        DecodeCase{"open_url_with_nul", "open_url", R"({"url":"https://a\u0000b"})",
                   "error:invalid args `url` for command `open_url`: holds a NUL character"},
        DecodeCase{"message_text_may_hold_nul", "sendMessage", R"({"text":"a\u0000b"})",
                   R"({"text":"a\u0000b"})"}),
    [](const auto& info) { return info.param.name; });

TEST(CommandTable, DeclaresTheSevenHostCommandsOnce) {
  std::vector<std::string> host;
  for (const auto& c : command_table())
    if (c.kind == CommandKind::Host) host.emplace_back(c.name);
  // Comparing whole vectors checks the order and the count too: a command listed twice or moved
  // fails here.
  EXPECT_EQ(host, (std::vector<std::string>{"start_inference_server", "stop_inference_server", "get_server_status",
                                            "list_local_models", "download_model_native", "delete_model_native",
                                            "open_url"}));
}

// An optional integer may be absent or null in the declaration, which matches the decoder treating
// both as not given.
TEST(CommandTable, TypeScriptDeclaresOptionalIntegersAsNullable) {
  const std::string ts = bridge_typescript();
  EXPECT_NE(ts.find(R"("start_inference_server": { args: { "modelPath": string; "nCtx"?: number | null;)"),
            std::string::npos)
      << ts;
  EXPECT_NE(ts.find(R"("download-progress": DownloadProgress;)"), std::string::npos) << ts;
}

}  // namespace
}  // namespace zentaro
