// zentarogpt-web with the real llama-server beside it and a tiny real model
// (random weights, real tokenizer) among its downloaded models: start-up,
// streaming, stopping, diagrams, a server killed mid-reply, replies and
// questions as long as the context, the chat formats the server is started
// with, and servers or models that cannot work.

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "data/record_store.hpp"
#include "engine/demo_reply.hpp"
#include "engine/inference_engine.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/processes.hpp"
#include "support/web_program.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::children_named;
using testing::command_line;
using testing::gone;
using namespace std::chrono_literals;

class RealServer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (program_.pid > 0) {
      EXPECT_EQ(testing::end_web_program(program_), 0);
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The program in its own folder with `server` beside it; `model` (if any) planted as
  // the downloaded ZentaroGPT model.
  void start(const fs::path& server = LLAMA_SERVER_PATH, const std::optional<fs::path>& model = TINY_MODEL_PATH) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = testing::program_folder(std::string("real-") + info->name(), server);
    const fs::path models = root_ / "data/com.zentarogpt.app/models";
    fs::create_directories(models);
    if (model) fs::copy_file(*model, models / "zentarogpt.gguf");
    server_port_ = testing::free_port();
    const std::string closed = "http://127.0.0.1:1";
    program_ = testing::start_web_program_with(
        (root_ / "app/zentarogpt-web").string(),
        {{"XDG_DATA_HOME", (root_ / "data").string()},
         {"XDG_CACHE_HOME", (root_ / "cache").string()},
         {"ZENTAROGPT_MODEL_HOST", closed},
         {"ZENTAROGPT_SEARCH_HOST", closed},
         {"ZENTAROGPT_ANSWERS_HOST", closed},
         {"ZENTAROGPT_IMAGES_HOST", closed},
         {"ZENTAROGPT_SEARCH_HOME", closed},
         {"ZENTAROGPT_SERVER_PORT", std::to_string(server_port_)}});
    ASSERT_GT(program_.port, 0);
    ASSERT_TRUE(testing::eventually([&] { return state()["dbReady"] == true; }));
    // The store opens before start-up has read the models: a planted model is
    // active only a moment later.
    if (model) {
      ASSERT_TRUE(testing::eventually([&] { return state()["activeModelId"] == "zentarogpt"; }));
    }
  }

  json call(const std::string& cmd, const json& args = json::object()) {
    httplib::Client own("127.0.0.1", program_.port);
    own.set_read_timeout(120s);
    return testing::invoke_program(own, program_, {{"cmd", cmd}, {"args", args}});
  }
  json state() { return call("getState")["ok"]["state"]; }

  // Waits until the server answers its health probe; the server's pid.
  pid_t healthy_server() {
    httplib::Client health("127.0.0.1", server_port_);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto res = health.Get("/health");
      const auto servers = children_named(program_.pid, "llama-server");
      if (res && res->status == 200 && servers.size() == 1) return *servers.begin();
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the server never became healthy";
    return -1;
  }

  // Sends a question in the background; the streamed texts seen, in order, until `until` says stop.
  std::vector<std::string> ask_and_watch(const std::string& question, std::jthread& asking,
                                         const std::function<bool(const std::string&)>& until) {
    asking = std::jthread([this, question] { call("sendMessage", {{"text", question}}); });
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      const json s = state();
      const std::string text = s["streamingContent"].is_string() ? s["streamingContent"].get<std::string>() : "";
      if (!text.empty() && (seen.empty() || seen.back() != text)) seen.push_back(text);
      if (until(text) || (s["isGenerating"] == false && !seen.empty())) break;
      std::this_thread::sleep_for(5ms);
    }
    return seen;
  }

  std::string last_stored_reply() {
    const auto rows = testing::sqlite_rows(root_ / "data/com.zentarogpt.app" / kDatabaseFileName,
                                           "SELECT content FROM messages WHERE role = 'assistant' ORDER BY rowid");
    return rows.empty() ? "" : rows.back();
  }

  fs::path root_;
  int server_port_ = 0;
  testing::RunningProgram program_;
};

TEST_F(RealServer, StartsWithTheModelAndStreamsRealTokensIntoTheStoredReply) {
  start();
  const pid_t server = healthy_server();
  ASSERT_GT(server, 0);
  const auto args = command_line(server);
  const auto at = std::find(args.begin(), args.end(), "--chat-template");
  ASSERT_NE(at, args.end());
  EXPECT_EQ(*(at + 1), "chatml");
  EXPECT_EQ(*(at + 2), "--no-jinja");

  std::jthread asking;
  const auto seen = ask_and_watch("Tell me about the harbour", asking, [](const std::string&) { return false; });
  asking.join();
  // Pieces arrived one after another, each text growing the one before.
  ASSERT_GE(seen.size(), 3u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_TRUE(seen[i].starts_with(seen[i - 1])) << i;
  ASSERT_TRUE(testing::eventually([&] { return state()["isGenerating"] == false; }));
  const json messages = state()["messages"];
  const std::string reply = messages.back()["content"];
  EXPECT_EQ(messages.back()["role"], "assistant");
  EXPECT_TRUE(reply.starts_with(seen.back().substr(0, std::min<std::size_t>(seen.back().size(), 200))));
  EXPECT_EQ(reply.find("Model not started"), std::string::npos);
  EXPECT_GT(reply.size(), 200u);
  EXPECT_TRUE(testing::eventually([&] { return last_stored_reply() == reply; }));

  // Closing the program takes the server with it.
  EXPECT_EQ(testing::end_web_program(program_), 0);
  program_.pid = -1;
  EXPECT_TRUE(gone(server));
}

// The server that start-up starts is the one the first questions use: it is
// spawned once (counted by a wrapper that logs each start and becomes the server).
TEST_F(RealServer, TheServerStartedAtStartUpAnswersTheFirstQuestions) {
  const fs::path wrapper_dir = fs::temp_directory_path() / ("spawn-count-" + std::to_string(getpid()));
  fs::create_directories(wrapper_dir);
  const fs::path spawns = wrapper_dir / "spawns.log";
  const fs::path wrapper = wrapper_dir / "llama-server";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\necho started >> '" << spawns.string() << "'\nexec '"
           << fs::canonical(LLAMA_SERVER_PATH).string() << "' \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  start(wrapper);
  ASSERT_GT(healthy_server(), 0);
  for (const char* question : {"Tell me about the harbour", "And the ships?", "Who keeps the lighthouse?"}) {
    SCOPED_TRACE(question);
    call("startNewChat");
    std::jthread asking;
    const auto seen = ask_and_watch(question, asking, [](const std::string& text) { return text.size() > 20; });
    ASSERT_TRUE(call("stopGeneration").contains("ok"));
    asking.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().find("Model not started"), std::string::npos) << seen.back();
  }
  std::ifstream log(spawns);
  std::string all((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(all, "started\n");
  fs::remove_all(wrapper_dir);
}

TEST_F(RealServer, TheServerDiesWithAKilledProgram) {
  start();
  const pid_t server = healthy_server();
  ASSERT_GT(server, 0);
  kill(program_.pid, SIGKILL);
  waitpid(program_.pid, nullptr, 0);
  fclose(program_.stdout_stream);
  program_.pid = -1;
  EXPECT_TRUE(gone(server));
}

TEST_F(RealServer, StopEndsTheReplyAtOnce) {
  start();
  ASSERT_GT(healthy_server(), 0);
  std::jthread asking;
  const auto seen = ask_and_watch("Count the ships", asking, [](const std::string& text) { return text.size() > 20; });
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(call("stopGeneration").contains("ok"));
  asking.join();
  ASSERT_TRUE(testing::eventually([&] { return state()["isGenerating"] == false; }));
  // Nothing came after the stop beyond what was already on its way.
  const std::string stopped = state()["messages"].back()["content"];
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(state()["messages"].back()["content"], stopped);
  EXPECT_LT(stopped.size(), 4000u);
  EXPECT_TRUE(testing::eventually([&] { return last_stored_reply() == stopped; }));
}

TEST_F(RealServer, GenerateDiagramReturnsTheServersText) {
  start();
  ASSERT_GT(healthy_server(), 0);
  const json reply = call("generateDiagram", {{"modelId", "zentarogpt"}, {"input", "A harbour with two quays"}});
  ASSERT_TRUE(reply.contains("ok")) << reply;
  EXPECT_GT(reply["ok"].get<std::string>().size(), 20u);
}

// The supervisor reports the server's end at once: the reply in progress
// ends with the failure after the text it had, and the next question starts
// the server again and is answered.
TEST_F(RealServer, AServerKilledMidReplyEndsItAtOnceAndTheNextQuestionStartsItAgain) {
  start();
  ASSERT_GT(healthy_server(), 0);
  std::jthread asking;
  const auto seen =
      ask_and_watch("Describe the lighthouse", asking, [](const std::string& text) { return text.size() > 40; });
  ASSERT_FALSE(seen.empty());
  const auto servers = children_named(program_.pid, "llama-server");
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(kill(*servers.begin(), SIGKILL), 0);
  // Well before any probe or transfer limit (bench_server_end measures how soon).
  ASSERT_TRUE(testing::eventually([&] { return state()["isGenerating"] == false; }, 10s));
  asking.join();
  const std::string reply = state()["messages"].back()["content"];
  EXPECT_TRUE(reply.starts_with(seen.back())) << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with("\n\nError: The local inference server stopped (it was ended by signal 9).")) << reply;
  EXPECT_EQ(reply.find("Model not started"), std::string::npos);

  // The next question has the server started again and gets the model's words.
  std::jthread again;
  const auto next = ask_and_watch("And the ships?", again, [](const std::string& text) { return text.size() > 40; });
  ASSERT_TRUE(call("stopGeneration").contains("ok"));
  again.join();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.back().find("Model not started"), std::string::npos) << next.back();
  EXPECT_EQ(next.back().find("Error:"), std::string::npos) << next.back();
  const auto restarted = children_named(program_.pid, "llama-server");
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_NE(*restarted.begin(), *servers.begin());
}

// The first reply runs as long as the context lets it (the tiny model never
// stops by itself), and the conversation goes on: the next two questions
// are answered, the long reply left out of their prompts.
TEST_F(RealServer, AReplyAsLongAsTheContextIsFollowedByTwoMoreAnswers) {
  start();
  ASSERT_GT(healthy_server(), 0);
  call("sendMessage", {{"text", "Tell me everything about the harbour"}});
  ASSERT_TRUE(testing::eventually([&] { return state()["isGenerating"] == false; }, 120s));
  const std::string long_reply = state()["messages"].back()["content"];
  ASSERT_EQ(long_reply.find("Error:"), std::string::npos) << long_reply.substr(0, 300);
  httplib::Client server("127.0.0.1", server_port_);
  auto counted = server.Post("/tokenize", json{{"content", long_reply}}.dump(), "application/json");
  ASSERT_TRUE(counted);
  EXPECT_GE(json::parse(counted->body)["tokens"].size(), 6000u);

  for (const char* question : {"And the ships?", "Who keeps the lighthouse?"}) {
    SCOPED_TRACE(question);
    std::jthread asking;
    const auto seen = ask_and_watch(question, asking, [](const std::string& text) { return text.size() > 200; });
    call("stopGeneration");
    asking.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen.back().size(), 200u);
    EXPECT_EQ(seen.back().find("Error:"), std::string::npos) << seen.back().substr(0, 300);
    EXPECT_EQ(seen.back().find("Model not started"), std::string::npos);
  }
}

TEST_F(RealServer, AQuestionLongerThanTheContextGetsAReplyWithTheFigures) {
  start();
  ASSERT_GT(healthy_server(), 0);
  std::string question;
  for (int i = 0; i < 9000; ++i) question += "harbour ";
  call("sendMessage", {{"text", question}});
  ASSERT_TRUE(testing::eventually([&] { return state()["isGenerating"] == false; }, 60s));
  const std::string reply = state()["messages"].back()["content"];
  EXPECT_TRUE(reply.starts_with("This question is too long for the model: with its instructions it takes about "))
      << reply;
  EXPECT_NE(reply.find("the model reads 8192 tokens at a time and keeps 2048 of them for its answer"),
            std::string::npos)
      << reply;
}

// A document whose passages, with a long question, would overflow the
// context: the lowest-ranked passages give way and the question is answered.
TEST_F(RealServer, ADocumentContextTooLongForTheQuestionIsShortenedAndAnswered) {
  start();
  ASSERT_GT(healthy_server(), 0);
  // Digits cost this model's tokenizer a token each, spaces as many: a
  // passage of some 1,200 characters comes to about 640 tokens.
  std::string text;
  for (int i = 0; text.size() < 7200; ++i)
    text += "lighthouse beacon " + std::to_string(1000 + i * 7919 % 9000) + " " + std::to_string(i * 31 % 997) + ". ";
  const json offered = call("handleFileUpload", {{"files", json::array({{{"name", "beacons.txt"}, {"size", text.size()}}})}});
  ASSERT_TRUE(offered.contains("ok")) << offered;
  const std::string upload = offered["ok"][0]["upload"];
  httplib::Client own("127.0.0.1", program_.port);
  auto sent = own.Post(upload, {{"Authorization", "Bearer " + program_.token}}, text, "application/octet-stream");
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200) << sent->body;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json documents = state()["uploadedDocuments"];
        return documents.size() == 1 && documents[0]["status"] == "ready";
      },
      60s));
  // About 5,100 tokens of question (this tokenizer: two a word) leave room for
  // one passage of about 640; with all five the prompt (some 8,450 tokens)
  // would not fit the context at all.
  std::string question = "Which lighthouse beacon";
  for (int i = 0; i < 2550; ++i) question += " harbour";
  std::jthread asking;
  const auto seen = ask_and_watch(question, asking, [](const std::string& text) { return text.size() > 100; });
  call("stopGeneration");
  asking.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().find("Error:"), std::string::npos) << seen.back().substr(0, 300);
  EXPECT_EQ(seen.back().find("too long"), std::string::npos) << seen.back().substr(0, 300);
}

// Each chat format the supervisor picks from the model's file name is one the server
// knows: started through the host command on a copy of the tiny model named for the
// rule, the server comes up healthy and formats a conversation in that family's way.
TEST_F(RealServer, EachChatFormatIsTheFamilysOwn) {
  start(LLAMA_SERVER_PATH, std::nullopt);
  const struct {
    std::string file, marker;
  } cases[] = {
      {"qwen-tiny.gguf", "<|im_start|>user\nHello<|im_end|>"},
      {"gemma-tiny.gguf", "<start_of_turn>user\nHello<end_of_turn>"},
      {"phi-tiny.gguf", "<|user|>\nHello<|end|>"},
      // No format named: the server's own default for a model that brings none.
      {"llama-tiny.gguf", "<|im_start|>user\nHello<|im_end|>"},
  };
  // Outside the program's folder, whose name holds the product word (itself a rule): the
  // models folder is a link to this one, and the server gets the files' real paths.
  const fs::path folder = fs::temp_directory_path() / ("chat-formats-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path models = root_ / "data/com.zentarogpt.app/models";
  fs::remove_all(models);
  fs::create_directory_symlink(folder, models);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::copy_file(TINY_MODEL_PATH, folder / c.file, fs::copy_options::overwrite_existing);
    const json started = call("start_inference_server", {{"modelPath", (models / c.file).string()}});
    ASSERT_TRUE(started.contains("ok")) << started;
    ASSERT_GT(healthy_server(), 0);
    httplib::Client server("127.0.0.1", server_port_);
    const json body{{"messages", json::array({{{"role", "user"}, {"content", "Hello"}}})}};
    auto res = server.Post("/apply-template", body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string prompt = json::parse(res->body)["prompt"];
    EXPECT_NE(prompt.find(c.marker), std::string::npos) << prompt;
  }
  fs::remove_all(folder);
}

// The small real instruct model, imported through the bridge as a user's own
// file: its card says what the file says, the server runs it with the file's
// own chat template, and it answers from an uploaded document what only the
// document says.
TEST_F(RealServer, AnImportedRealModelRunsWithItsOwnTemplateAndAnswersFromADocument) {
  start(LLAMA_SERVER_PATH, std::nullopt);
  const std::string file = fs::canonical(SMALL_MODEL_PATH).string();
  const json imported = call("importModel", {{"path", file}});
  ASSERT_TRUE(imported.contains("ok")) << imported;
  const std::string id = imported["ok"];
  json card;
  const json listed = state()["models"];
  for (const auto& m : listed)
    if (m["id"] == id) card = m;
  ASSERT_TRUE(card.is_object()) << listed;
  EXPECT_EQ(card["imported"]["architecture"], "llama");
  EXPECT_EQ(card["imported"]["size_label"], "135M");
  EXPECT_EQ(card["imported"]["quantization"], "Q4_1");
  EXPECT_EQ(card["imported"]["context_length"], 8192);
  EXPECT_EQ(state()["activeModelId"], id);
  ASSERT_TRUE(call("selectModel", {{"id", id}}).contains("ok"));

  // A document holding a fact no model knows.
  const std::string text =
      "Harbour notes for the winter season.\n"
      "The harbour master of Port Elinor is Tobias Wrenfield. He keeps the tide tables and the ship register.\n"
      "The quay was repaired in the spring, and the fishing fleet moors on the north side.\n";
  const json offered = call("handleFileUpload", {{"files", json::array({{{"name", "harbour.txt"}, {"size", text.size()}}})}});
  ASSERT_TRUE(offered.contains("ok")) << offered;
  httplib::Client own("127.0.0.1", program_.port);
  auto sent = own.Post(offered["ok"][0]["upload"].get<std::string>(), {{"Authorization", "Bearer " + program_.token}},
                       text, "application/octet-stream");
  ASSERT_TRUE(sent);
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json documents = state()["uploadedDocuments"];
        return documents.size() == 1 && documents[0]["status"] == "ready";
      },
      60s));

  const json asked = call("sendMessage", {{"text", "Who is the harbour master of Port Elinor?"}});
  ASSERT_TRUE(asked.contains("ok")) << asked;
  const std::string reply = last_stored_reply();
  EXPECT_NE(reply.find("Wrenfield"), std::string::npos) << reply;

  // The server runs the file with the template the file brings.
  const pid_t server = healthy_server();
  ASSERT_GT(server, 0);
  const auto args = command_line(server);
  EXPECT_NE(std::find(args.begin(), args.end(), "--jinja"), args.end());
  EXPECT_EQ(std::find(args.begin(), args.end(), "--chat-template"), args.end());
  EXPECT_EQ(fs::path(args.at(std::find(args.begin(), args.end(), "--model") - args.begin() + 1)).filename(),
            id + ".gguf");
  httplib::Client http("127.0.0.1", server_port_);
  const json body{{"messages", json::array({{{"role", "user"}, {"content", "Hello"}}})}};
  auto res = http.Post("/apply-template", body.dump(), "application/json");
  ASSERT_TRUE(res);
  const std::string prompt = json::parse(res->body)["prompt"];
  // SmolLM2's own template names the assistant when no system text is given.
  EXPECT_NE(prompt.find("SmolLM"), std::string::npos) << prompt;
}

// What cannot work ends the first question with the server's failure, in time.
TEST_F(RealServer, AMissingOrUnusableServerEndsTheQuestionWithTheFailure) {
  const fs::path not_a_program = fs::temp_directory_path() / ("zentaro-not-a-program-" + std::to_string(getpid()));
  std::ofstream(not_a_program) << "plain text";
  const struct {
    std::string name;
    fs::path server;
    std::string reply_holds;
  } cases[] = {
      {"missing", "/nonexistent/llama-server", "Failed to spawn"},
      {"not executable", not_a_program, "Failed to spawn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.server);
    const auto started = std::chrono::steady_clock::now();
    call("sendMessage", {{"text", "Hello there"}});
    ASSERT_TRUE(testing::eventually([&] { return state()["isGenerating"] == false; }, 90s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 70s);
    const std::string reply = state()["messages"].back()["content"];
    EXPECT_NE(reply.find(c.reply_holds), std::string::npos) << reply;
    EXPECT_EQ(testing::end_web_program(program_), 0);
    program_.pid = -1;
    fs::remove_all(root_);
  }
  fs::remove(not_a_program);
}

TEST_F(RealServer, AModelThatIsNoGgufStopsTheServerAndTheReplySaysSo) {
  const fs::path fake_model = fs::temp_directory_path() / ("zentaro-no-gguf-" + std::to_string(getpid()) + ".gguf");
  std::ofstream(fake_model) << std::string(4096, 'x');
  start(LLAMA_SERVER_PATH, fake_model);
  const auto started = std::chrono::steady_clock::now();
  call("sendMessage", {{"text", "Hello there"}});
  ASSERT_TRUE(testing::eventually([&] { return state()["isGenerating"] == false; }, 90s));
  // Its end is heard as it happens, not when the probes give up after a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(children_named(program_.pid, "llama-server").empty());
  const std::string reply = state()["messages"].back()["content"];
  EXPECT_NE(reply.find(kServerFailedText), std::string::npos) << reply;
  fs::remove(fake_model);
}

}  // namespace
}  // namespace zentaro
