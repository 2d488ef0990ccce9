// zentarogpt-web sending its questions to a remote server: a second real
// llama-server the test starts on a loopback port with an API key, serving
// the tiny model; and an https endpoint of the test's own, signed by its own
// certificate authority. The program's own llama-server (real too) is the
// local one it stops and starts again.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "data/record_store.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/processes.hpp"
#include "support/test_certificates.hpp"
#include "support/web_program.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kKey[] = "sk-remote-test-5c1e09d7";
constexpr char kAlias[] = "tiny-remote";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// llama-server on a free loopback port with the tiny model, asking for kKey.
class RemoteLlama {
 public:
  RemoteLlama() {
    port = testing::free_port();
    pid = testing::spawn_quiet({LLAMA_SERVER_PATH, "--model", TINY_MODEL_PATH, "--host", "127.0.0.1", "--port",
                                std::to_string(port), "--api-key", kKey, "--alias", kAlias, "--ctx-size", "2048",
                                "--threads", "2", "--n-gpu-layers", "0"});
    EXPECT_GT(pid, 0);
    httplib::Client health("127.0.0.1", port);
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto res = health.Get("/health");
          return res && res->status == 200;
        },
        60s));
  }
  ~RemoteLlama() { end(); }
  void end() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  pid_t pid = -1;
  int port = 0;
};

class RemoteServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (program_.pid > 0) {
      EXPECT_EQ(testing::end_web_program(program_), 0);
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The program with the real llama-server beside it and the tiny model as
  // its downloaded model; no keyring reachable, so the key goes to its file.
  void start(const std::vector<std::pair<std::string, std::string>>& more = {}) {
    if (root_.empty()) {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      root_ = testing::program_folder(std::string("remote-") + info->name(), LLAMA_SERVER_PATH);
      fs::create_directories(models());
      fs::copy_file(TINY_MODEL_PATH, models() / "zentarogpt.gguf");
    }
    const std::string closed = "http://127.0.0.1:1";
    std::vector<std::pair<std::string, std::string>> variables{
        {"XDG_DATA_HOME", (root_ / "data").string()},   {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"ZENTAROGPT_MODEL_HOST", closed},               {"ZENTAROGPT_SEARCH_HOST", closed},
        {"ZENTAROGPT_ANSWERS_HOST", closed},             {"ZENTAROGPT_IMAGES_HOST", closed},
        {"ZENTAROGPT_SEARCH_HOME", closed},              {"ZENTAROGPT_SERVER_PORT", std::to_string(local_port_)},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    variables.insert(variables.end(), more.begin(), more.end());
    program_ = testing::start_web_program_with((root_ / "app/zentarogpt-web").string(), variables,
                                               (root_ / "program.log").string());
    ASSERT_GT(program_.port, 0);
    ASSERT_TRUE(testing::eventually([&] { return state()["dbReady"] == true && !state()["models"].empty(); }));
  }
  void restart() {
    ASSERT_EQ(testing::end_web_program(program_), 0);
    program_.pid = -1;
    start();
  }

  fs::path data() const { return root_ / "data/com.zentarogpt.app"; }
  fs::path models() const { return data() / "models"; }

  json call(const std::string& cmd, const json& args = json::object()) {
    httplib::Client own("127.0.0.1", program_.port);
    own.set_read_timeout(120s);
    return testing::invoke_program(own, program_, {{"cmd", cmd}, {"args", args}});
  }
  json state() { return call("getState")["ok"]["state"]; }
  std::set<pid_t> local_servers() { return testing::children_named(program_.pid, "llama-server"); }

  json use_remote(const std::string& url, const json& extra = json::object()) {
    json args{{"mode", "remote"}, {"url", url}, {"model", kAlias}};
    args.update(extra);
    return call("setInferenceSettings", args);
  }

  std::string last_stored_reply() {
    const auto rows = testing::sqlite_rows(data() / kDatabaseFileName,
                                           "SELECT content FROM messages WHERE role = 'assistant' ORDER BY rowid");
    return rows.empty() ? "" : rows.back();
  }

  // Asks in the background; returns once the reply has streamed `chars` characters.
  void ask_until(const std::string& question, std::jthread& asking, std::size_t chars) {
    asking = std::jthread([this, question] { call("sendMessage", {{"text", question}}); });
    ASSERT_TRUE(testing::eventually(
        [&] {
          const json s = state();
          return s["streamingContent"].is_string() && s["streamingContent"].get<std::string>().size() >= chars;
        },
        60s));
  }

  fs::path root_;
  int local_port_ = testing::free_port();
  testing::RunningProgram program_;
};

TEST_F(RemoteServerTest, SettingsRoundTripAndTheKeyNeverComesBack) {
  RemoteLlama remote;
  start();
  ASSERT_TRUE(testing::eventually([&] { return local_servers().size() == 1; }, 60s)) << "the local server at start";
  EXPECT_EQ(call("getInferenceSettings")["ok"],
            (json{{"mode", "local"}, {"url", ""}, {"model", ""}, {"hasApiKey", false}, {"keyStorage", nullptr}}));

  const json set = use_remote(remote.url() + "/v1/", {{"apiKey", kKey}});
  ASSERT_TRUE(set.contains("ok")) << set;
  const json expected{{"mode", "remote"}, {"url", remote.url()}, {"model", kAlias}, {"hasApiKey", true},
                      {"keyStorage", "file"}};
  EXPECT_EQ(set["ok"], expected);
  EXPECT_EQ(call("getInferenceSettings")["ok"], expected);
  EXPECT_EQ(state()["remoteServer"], (json{{"model", kAlias}, {"host", "127.0.0.1:" + std::to_string(remote.port)}}));
  EXPECT_TRUE(testing::eventually([&] { return local_servers().empty(); })) << "the local server is stopped";

  // The key is in its own file, readable by the user alone, and nowhere else.
  struct stat st{};
  ASSERT_EQ(::stat((data() / "remote-server-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_all(data() / "remote-server-key"), kKey);
  EXPECT_TRUE(testing::eventually([&] {
    const json file = json::parse(read_all(data() / "settings.json"), nullptr, false);
    return file.is_object() && file.value("inference_url", "") == remote.url() &&
           file.value("inference_model", "") == kAlias && file.value("inference_mode", "") == "remote";
  })) << read_all(data() / "settings.json");
  EXPECT_EQ(read_all(data() / "settings.json").find(kKey), std::string::npos);

  // A new start keeps the choice and starts no local server: once start-up
  // has sent the questions to the remote, it has made its one decision.
  const std::size_t logged_before = read_all(root_ / "program.log").size();
  restart();
  EXPECT_EQ(call("getInferenceSettings")["ok"], expected);
  ASSERT_TRUE(testing::eventually([&] { return state()["remoteServer"].is_object(); }));
  EXPECT_TRUE(local_servers().empty());
  const std::string logged = read_all(root_ / "program.log").substr(logged_before);
  EXPECT_EQ(logged.find("llama-server"), std::string::npos) << logged;

  // An absent key keeps the stored one; "" clears it.
  EXPECT_EQ(use_remote(remote.url())["ok"]["hasApiKey"], true);
  EXPECT_EQ(use_remote(remote.url(), {{"apiKey", ""}})["ok"]["hasApiKey"], false);
  EXPECT_FALSE(fs::exists(data() / "remote-server-key"));
  // Refused: no address, no model, not http(s); nothing changes.
  for (const json& bad : {json{{"mode", "remote"}, {"model", kAlias}, {"url", ""}},
                          json{{"mode", "remote"}, {"url", remote.url()}, {"model", " "}},
                          json{{"mode", "remote"}, {"url", "file:///etc/passwd"}, {"model", kAlias}},
                          json{{"mode", "elsewhere"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_TRUE(call("setInferenceSettings", bad).contains("error"));
  }
  EXPECT_EQ(call("getInferenceSettings")["ok"]["url"], remote.url());

  // Nothing the program wrote or said held the key: the state, its log.
  EXPECT_EQ(state().dump().find(kKey), std::string::npos);
  EXPECT_EQ(read_all(root_ / "program.log").find(kKey), std::string::npos);
}

TEST_F(RemoteServerTest, TestConnectionListsTheModelsOrSaysWhy) {
  RemoteLlama remote;
  start();
  const json good = call("testInferenceServer", {{"url", remote.url()}, {"apiKey", kKey}});
  ASSERT_TRUE(good.contains("ok")) << good;
  EXPECT_EQ(good["ok"]["models"], json::array({kAlias}));

  const json wrong = call("testInferenceServer", {{"url", remote.url()}, {"apiKey", "sk-wrong"}});
  EXPECT_EQ(wrong["error"], "The remote server refused the API key");

  const int closed = testing::free_port();
  const json none = call("testInferenceServer", {{"url", "http://127.0.0.1:" + std::to_string(closed)}});
  ASSERT_TRUE(none.contains("error"));
  EXPECT_TRUE(none["error"].get<std::string>().starts_with("The remote server at 127.0.0.1:" +
                                                           std::to_string(closed) + " cannot be reached: "))
      << none;

  // Without a key given, the stored one is used, but only for its own address.
  ASSERT_TRUE(use_remote(remote.url(), {{"apiKey", kKey}}).contains("ok"));
  EXPECT_EQ(call("testInferenceServer", {{"url", remote.url()}})["ok"]["models"], json::array({kAlias}));
  EXPECT_EQ(call("testInferenceServer", {{"url", "http://localhost:" + std::to_string(remote.port)}})["error"],
            "The remote server refused the API key");
}

TEST_F(RemoteServerTest, QuestionsGoToTheRemoteAndStopAndItsEndAreTold) {
  RemoteLlama remote;
  start();
  ASSERT_TRUE(use_remote(remote.url(), {{"apiKey", kKey}}).contains("ok"));
  ASSERT_TRUE(testing::eventually([&] { return local_servers().empty(); }));

  // Streamed from the remote and stored.
  const json asked = call("sendMessage", {{"text", "Hello there"}});
  ASSERT_TRUE(asked.contains("ok")) << asked;
  const std::string reply = last_stored_reply();
  EXPECT_FALSE(reply.empty());
  EXPECT_FALSE(reply.starts_with("Error:")) << reply;
  EXPECT_TRUE(local_servers().empty());

  // Stopped mid-reply: what came stays, and nothing comes after it.
  {
    std::jthread asking;
    ask_until("Tell me a very long story", asking, 20);
    ASSERT_TRUE(call("stopGeneration").contains("ok"));
    asking.join();
    EXPECT_TRUE(testing::eventually([&] { return state()["isGenerating"] == false; }));
    const std::string stopped = state()["messages"].back()["content"];
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(state()["messages"].back()["content"], stopped);
    EXPECT_GE(stopped.size(), 20u);
    EXPECT_TRUE(testing::eventually([&] { return last_stored_reply() == stopped; }));
  }

  // The remote ended mid-reply: what came stays, and the reply says what happened.
  {
    std::jthread asking;
    ask_until("Tell me another very long story", asking, 20);
    remote.end();
    asking.join();
    const std::string cut = last_stored_reply();
    EXPECT_GT(cut.find("\n\nError: The remote server"), 10u) << cut;
    EXPECT_EQ(cut.find("Model not started"), std::string::npos) << cut;
  }

  // Nothing answers any more: said so, not a notice that pretends to be an answer.
  call("sendMessage", {{"text", "Are you there?"}});
  const std::string unreachable = last_stored_reply();
  EXPECT_TRUE(unreachable.starts_with("Error: The remote server at 127.0.0.1:" + std::to_string(remote.port) +
                                      " cannot be reached"))
      << unreachable;
}

TEST_F(RemoteServerTest, BackOnThisComputerTheLocalServerStartsAgain) {
  RemoteLlama remote;
  start();
  ASSERT_TRUE(use_remote(remote.url(), {{"apiKey", kKey}}).contains("ok"));
  ASSERT_TRUE(testing::eventually([&] { return local_servers().empty(); }));
  const json back = call("setInferenceSettings", {{"mode", "local"}});
  ASSERT_TRUE(back.contains("ok")) << back;
  EXPECT_EQ(back["ok"]["url"], remote.url()) << "the remote's address is kept for later";
  EXPECT_EQ(state()["remoteServer"], nullptr);
  ASSERT_TRUE(testing::eventually([&] { return local_servers().size() == 1; }, 60s));
  const auto args = testing::command_line(*local_servers().begin());
  EXPECT_EQ(fs::path(args.at(2)).filename(), "zentarogpt.gguf");
  const json asked = call("sendMessage", {{"text", "Hello again"}});
  ASSERT_TRUE(asked.contains("ok")) << asked;
  EXPECT_FALSE(last_stored_reply().starts_with("Error:")) << last_stored_reply();
}

// https through an endpoint of the test's own, its certificate signed by the
// test's authority, which the program trusts through SSL_CERT_FILE.
TEST_F(RemoteServerTest, AnHttpsServerSignedByATrustedAuthorityAnswers) {
  const auto certs = testing::make_test_certificates(fs::temp_directory_path() /
                                                     ("zentaro-remote-tls-" + std::to_string(getpid())));
  httplib::SSLServer tls(certs.cert.c_str(), certs.key.c_str());
  std::string authorization;
  tls.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"object":"list","data":[{"id":"secure-model","object":"model","max_model_len":4096}]})",
                    "application/json");
  });
  tls.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    authorization = req.get_header_value("Authorization");
    std::string events;
    for (const char* piece : {"Over ", "TLS, ", "safely."})
      events += std::string("data: {\"choices\":[{\"delta\":{\"content\":\"") + piece + "\"}}]}\n\n";
    res.set_content(events + "data: [DONE]\n\n", "text/event-stream");
  });
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { tls.listen_after_bind(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(port);

  start({{"SSL_CERT_FILE", certs.ca.string()}});
  EXPECT_EQ(call("testInferenceServer", {{"url", url}})["ok"]["models"], json::array({"secure-model"}));
  ASSERT_TRUE(call("setInferenceSettings", {{"mode", "remote"}, {"url", url}, {"model", "secure-model"},
                                            {"apiKey", kKey}})
                  .contains("ok"));
  ASSERT_TRUE(call("sendMessage", {{"text", "Is this private?"}}).contains("ok"));
  EXPECT_EQ(last_stored_reply(), "Over TLS, safely.");
  EXPECT_EQ(authorization, std::string("Bearer ") + kKey);

  // With the system's certificates alone the same server is refused, as a TLS failure.
  ASSERT_EQ(testing::end_web_program(program_), 0);
  program_.pid = -1;
  start();
  const json refused = call("testInferenceServer", {{"url", url}});
  ASSERT_TRUE(refused.contains("error")) << refused;
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("The secure connection to the remote server at 127.0.0.1:" +
                                                              std::to_string(port) + " failed: "))
      << refused;

  tls.stop();
  serving.join();
  fs::remove_all(certs.ca.parent_path());
}

}  // namespace
}  // namespace zentaro
