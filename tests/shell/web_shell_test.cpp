// Browser mode over real loopback HTTP: the shell in-process with a small
// page, and the real zentarogpt-web program.

#include "shell/web_shell.hpp"

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/page_policy.hpp"
#include "conversation/prompt.hpp"
#include "data/record_store.hpp"
#include "support/brotli_fixture.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/isolated_core.hpp"
#include "support/web_program.hpp"

namespace zentaro {
namespace {

using namespace std::chrono_literals;
using testing::end_web_program;
using testing::invoke_program;
using testing::program_folder;
using testing::RunningProgram;
using testing::sqlite_rows;
using testing::start_web_program;
using testing::start_web_program_with;

const testing::FileTable& page() {
  static const testing::FileTable table({{"/index.html", "<html>placeholder</html>"}, {"/app.js", "go()"}});
  return table;
}

class BoundWebShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell.bind().ok());
    server = std::thread([this] { shell.run(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", shell.port());
    client->set_read_timeout(10s);
  }
  void TearDown() override {
    shell.stop();
    server.join();
    core.shutdown();
    std::filesystem::remove_all(data);
  }
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + shell.token()}}; }
  httplib::Result post(const httplib::Headers& headers, const std::string& body) {
    return client->Post("/api/invoke", headers, body, "application/json");
  }
  json invoke(const std::string& body, int expected_status = 200) {
    auto res = post(auth(), body);
    EXPECT_TRUE(res) << "no response";
    if (!res) return nullptr;
    EXPECT_EQ(res->status, expected_status) << res->body;
    return json::parse(res->body, nullptr, false);
  }

  std::filesystem::path data = testing::fresh_temp_dir("web-shell");
  Core core{testing::isolated_core(data)};
  WebShell shell{core, page().table()};
  std::thread server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(BoundWebShellTest, RefusesWrongTokenForeignHostAndCrossSiteOrigin) {
  const std::string host = "127.0.0.1:" + std::to_string(shell.port());
  const std::string body = R"({"cmd":"get_server_status","args":{}})";
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"token without scheme", {{"Authorization", shell.token()}}, 401},
      {"foreign host", {{"Authorization", "Bearer " + shell.token()}, {"Host", "evil.example:" + std::to_string(shell.port())}}, 403},
      {"localhost name", {{"Authorization", "Bearer " + shell.token()}, {"Host", "localhost:" + std::to_string(shell.port())}}, 403},
      {"cross-site origin", {{"Authorization", "Bearer " + shell.token()}, {"Origin", "http://evil.example"}}, 403},
      {"same origin", {{"Authorization", "Bearer " + shell.token()}, {"Origin", "http://" + host}}, 200},
  };
  for (const auto& c : cases) {
    auto res = post(c.headers, body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    auto reply = json::parse(res->body, nullptr, false);
    if (c.status == 200) EXPECT_EQ(reply, (json{{"ok", false}})) << c.name;
    else EXPECT_TRUE(reply.contains("error")) << c.name << ": " << res->body;
  }

  auto events = client->Get("/api/events?token=wrong");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
}

TEST_F(BoundWebShellTest, MalformedCallsGetTextsAndChangeNothing) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{not json", 400, "Malformed bridge call: the body is not JSON"},
      {R"({"args":{}})", 400, "Malformed bridge call: \"cmd\" must be the command name as text"},
      {R"({"cmd":"launch_missiles","args":{}})", 200, "Unknown command: launch_missiles"},
      {R"({"cmd":"open_url","args":{"url":42}})", 200,
       "invalid args `url` for command `open_url`: expected a string, got number 42"},
      {R"({"cmd":"dispatch","args":{"type":"SET_VIEW","payload":"nowhere"}})", 200,
       "The action SET_VIEW needs the payload \"chat\", \"models\" or \"settings\""},
      {R"({"cmd":"dispatch","args":{"type":"DB_READY"}})", 200,
       "The page may dispatch only SET_VIEW and TOGGLE_SIDEBAR, not DB_READY"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.body, c.status), (json{{"error", c.error}})) << c.body;
  const json after = invoke(R"({"cmd":"getState"})")["ok"]["state"];
  EXPECT_EQ(after["view"], "chat");
  EXPECT_EQ(after["sidebarOpen"], false);
}

TEST_F(BoundWebShellTest, BodiesOverTheLimitAreRefusedWithAText) {
  std::string huge(std::size_t{64} << 20, ' ');
  huge += R"({"cmd":"get_server_status"})";
  auto res = post(auth(), huge);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(json::parse(res->body), (json{{"error", "Request body too large: the limit is 64 MiB"}}));
}

TEST_F(BoundWebShellTest, ServesThePageWithoutTokenAndRoutesToTheStartPage) {
  for (const char* path : {"/", "/?token=x", "/chat/123"}) {
    auto res = client->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, "<html>placeholder</html>") << path;
  }
  auto js = client->Get("/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, "go()");
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
}

// The page's policy comes with every answer: page files, calls, refusals, the event stream.
TEST_F(BoundWebShellTest, EveryAnswerCarriesThePagesPolicy) {
  const std::string policy(kContentSecurityPolicy);
  std::vector<std::pair<std::string, httplib::Result>> answers;
  answers.emplace_back("page", client->Get("/"));
  answers.emplace_back("script", client->Get("/app.js"));
  answers.emplace_back("route", client->Get("/chat/1"));
  answers.emplace_back("head", client->Head("/"));
  answers.emplace_back("unknown api", client->Get("/api/nothing"));
  answers.emplace_back("call", post(auth(), R"({"cmd":"get_server_status"})"));
  answers.emplace_back("no token", post({}, R"({"cmd":"get_server_status"})"));
  answers.emplace_back("bad call", post(auth(), "not json"));
  answers.emplace_back("events without token", client->Get("/api/events?token=x"));
  for (auto& [what, res] : answers) {
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), policy) << what;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << what;
  }
  httplib::Client events("127.0.0.1", shell.port());
  std::string stream_policy;
  events.Get(
      "/api/events?token=" + shell.token(),
      [&](const httplib::Response& r) {
        stream_policy = r.get_header_value("Content-Security-Policy");
        return false;
      },
      [](const char*, std::size_t) { return false; });
  EXPECT_EQ(stream_policy, policy);

  // Script only from the page's own files, requests only to the bridge, no framing.
  for (const char* directive : {"default-src 'self';", "script-src 'self';", "connect-src 'self';",
                                "frame-ancestors 'none';", "object-src 'none';", "base-uri 'none';"})
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

TEST_F(BoundWebShellTest, EventsReachTheStreamInOrder) {
  std::mutex mutex;
  std::condition_variable cv;
  std::string received;
  std::atomic<bool> stop{false};
  httplib::Client events_client("127.0.0.1", shell.port());
  std::thread reader([&] {
    events_client.Get("/api/events?token=" + shell.token(), [&](const char* data, std::size_t n) {
      std::lock_guard lock(mutex);
      received.append(data, n);
      cv.notify_all();
      return !stop;
    });
  });
  auto wait_for = [&](const std::string& text) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return received.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(wait_for(": connected"));
  // Start-up has loaded the models and sends nothing more.
  json seq;
  for (int i = 0; i < 500; ++i) {
    const json snapshot = invoke(R"({"cmd":"getState"})")["ok"];
    seq = snapshot["seq"];
    if (snapshot["state"]["models"].size() == 9) break;
    std::this_thread::sleep_for(10ms);
  }

  EXPECT_EQ(invoke(R"({"cmd":"dispatch","args":{"type":"TOGGLE_SIDEBAR"}})"), (json{{"ok", nullptr}}));
  // The patch goes out at the end of the core loop's turn, after the reply.
  EXPECT_TRUE(wait_for("\"path\":[\"sidebarOpen\"]"));
  shell.emit("download-progress", {{"model_id", "zentarogpt"}, {"progress", 42}, {"total", 1000}});
  EXPECT_TRUE(wait_for("event: download-progress\n"));
  {
    std::lock_guard lock(mutex);
    const auto state = received.find("event: state\ndata: {\"ops\":[{\"op\":\"set\",\"path\":[\"sidebarOpen\"],\"value\":true}],"
                                     "\"seq\":" + std::to_string(seq.get<int>() + 1) + "}\n\n");
    const auto progress = received.find(
        "event: download-progress\ndata: {\"model_id\":\"zentarogpt\",\"progress\":42,\"total\":1000}\n\n");
    EXPECT_NE(state, std::string::npos) << received;
    EXPECT_NE(progress, std::string::npos) << received;
    EXPECT_LT(state, progress);
  }
  stop = true;
  shell.emit("state", {{"seq", 2}, {"ops", json::array()}});  // wakes the reader so it can stop
  reader.join();
}


// The real program: one URL line, serves its embedded page, ends on SIGTERM.
TEST(WebProgram, PrintsUrlServesPageAndEndsOnSigterm) {
  RunningProgram p = start_web_program(ZENTAROGPT_WEB_PATH);
  ASSERT_GT(p.port, 0);
  httplib::Client cli("127.0.0.1", p.port);
  auto home = cli.Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  EXPECT_NE(home->body.find("<title>ZentaroGPT</title>"), std::string::npos);
  auto status = cli.Post("/api/invoke", {{"Authorization", "Bearer " + p.token}},
                         R"({"cmd":"get_server_status","args":{}})", "application/json");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, R"({"ok":false})");
  EXPECT_EQ(end_web_program(p), 0);
}


// Started with an empty data folder, the program leaves the database with the
// catalog's rows; a restart keeps a model's download state.
TEST(WebProgram, OpensTheRecordStoreAtStartAndKeepsDownloadState) {
  namespace fs = std::filesystem;
  const fs::path data = fs::temp_directory_path() / ("zentaro-web-db-" + std::to_string(getpid()));
  fs::remove_all(data);
  const fs::path db = data / "com.zentarogpt.app/nimbral.db";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto models_when_ready = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> rows;
    while (std::chrono::steady_clock::now() < deadline) {
      rows = sqlite_rows(db, "SELECT id, downloaded, COALESCE(local_path, 'NULL'), download_progress FROM models "
                             "ORDER BY id");
      if (rows.size() == 9) break;
      std::this_thread::sleep_for(20ms);
    }
    return rows;
  };

  RunningProgram first = start_web_program(ZENTAROGPT_WEB_PATH);
  auto rows = models_when_ready();
  EXPECT_EQ(end_web_program(first), 0);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0], "gemma-2-2b|0|NULL|0");
  // The four record tables and the imported model files, then the full-text
  // indexes of the chunks and the messages.
  EXPECT_EQ(sqlite_rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{"conversations", "messages", "models", "document_chunks", "imported_models",
                                      "document_chunks_fts",
                                      "document_chunks_fts_data", "document_chunks_fts_idx",
                                      "document_chunks_fts_docsize", "document_chunks_fts_config", "messages_fts",
                                      "messages_fts_data", "messages_fts_idx", "messages_fts_content",
                                      "messages_fts_docsize", "messages_fts_config"}));

  // A model file put in place while the program was closed, stored under
  // another path; a download cut off by closing the program; a record left
  // downloaded whose file is gone; a row no longer in the catalog.
  const fs::path planted = data / "com.zentarogpt.app/models/zentarogpt.gguf";
  fs::create_directories(planted.parent_path());
  std::ofstream(planted) << "gguf";
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  sqlite3_exec(handle,
               "UPDATE models SET downloaded = 1, local_path = '/m/zentarogpt.gguf', download_progress = 100 "
               "WHERE id = 'zentarogpt'; UPDATE models SET download_progress = 45 WHERE id = 'phi-3.5-mini'; "
               "UPDATE models SET downloaded = 1, local_path = '/m/gone.gguf', download_progress = 100 "
               "WHERE id = 'gemma-2-2b'; INSERT INTO models (id, name, description, size, url, created_at) "
               "VALUES ('old-model', 'Old', 'd', '1 GB', 'https://x/y', 1)",
               nullptr, nullptr, nullptr);
  sqlite3_close(handle);

  RunningProgram second = start_web_program(ZENTAROGPT_WEB_PATH);
  const std::string settled = "zentarogpt|1|" + planted.string() + "|100";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The restart rewrites every row, dropping the one that left the catalog,
  // and then matches the rows with the files.
  while (std::chrono::steady_clock::now() < deadline) {
    rows = models_when_ready();
    if (std::find(rows.begin(), rows.end(), settled) != rows.end() &&
        std::find(rows.begin(), rows.end(), "phi-3.5-mini|0|NULL|0") != rows.end())
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(end_web_program(second), 0);
  EXPECT_EQ(rows, (std::vector<std::string>{"gemma-2-2b|0|NULL|0", "llama-3.1-8b|0|NULL|0", "llama-3.2-1b|0|NULL|0",
                                            "llama-3.2-3b|0|NULL|0", "phi-3.5-mini|0|NULL|0",
                                            "qwen2.5-coder-1.5b|0|NULL|0", "qwen2.5-coder-7b|0|NULL|0",
                                            "tinyllama-1.1b|0|NULL|0", settled}));
  unsetenv("XDG_DATA_HOME");
  fs::remove_all(data);
}


// All six model and server commands through the real program's bridge: the
// program sits in a folder of its own with the fake server as llama-server,
// its data in a temporary folder, a model served from loopback.
TEST(WebProgram, ModelAndServerCommandsEndToEnd) {
  namespace fs = std::filesystem;
  const fs::path root = program_folder("web-e2e");

  httplib::Server models;
  const std::string model_bytes(300000, 'g');
  int fetched = 0;
  const std::string catalog_path = "/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf";
  models.Get(catalog_path, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(model_bytes, "application/octet-stream");
  });
  models.Get("/other.gguf", [&](const httplib::Request&, httplib::Response& res) {
    ++fetched;
    res.set_content("not the catalog's model", "application/octet-stream");
  });
  const int models_port = models.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { models.listen_after_bind(); });

  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // A free port for the inference server, through the program's setting.
  const int server_port = testing::free_port();
  const std::string models_host = "http://127.0.0.1:" + std::to_string(models_port);
  setenv("ZENTAROGPT_SERVER_PORT", std::to_string(server_port).c_str(), 1);
  setenv("ZENTAROGPT_MODEL_HOST", models_host.c_str(), 1);
  RunningProgram p = start_web_program((root / "app/zentarogpt-web").string());
  unsetenv("ZENTAROGPT_SERVER_PORT");
  unsetenv("ZENTAROGPT_MODEL_HOST");
  ASSERT_GT(p.port, 0);
  httplib::Client cli("127.0.0.1", p.port);
  cli.set_read_timeout(30s);
  auto call = [&](const json& body) {
    auto res = cli.Post("/api/invoke", {{"Authorization", "Bearer " + p.token}}, body.dump(), "application/json");
    return res ? json::parse(res->body) : json();
  };
  const std::string model_path = (root / "data/com.zentarogpt.app/models/zentarogpt.gguf").string();
  const std::string url = models_host + catalog_path;
  // Start-up has read the models (and so decided, with none on disk, not to start a
  // server) before the download: a slow start-up would otherwise find the new model
  // and restart the server under the calls below.
  ASSERT_TRUE(testing::eventually([&] { return call({{"cmd", "getState"}})["ok"]["state"]["models"].size() == 9; }));

  EXPECT_EQ(call({{"cmd", "list_local_models"}}), (json{{"ok", json::array()}}));
  EXPECT_EQ(call({{"cmd", "download_model_native"}, {"args", {{"modelId", "zentarogpt"}, {"url", url}}}}),
            (json{{"ok", model_path}}));
  EXPECT_EQ(call({{"cmd", "list_local_models"}}),
            (json{{"ok", {{{"name", "zentarogpt.gguf"}, {"path", model_path}, {"size", model_bytes.size()}}}}}));
  EXPECT_EQ(call({{"cmd", "start_inference_server"}, {"args", {{"modelPath", model_path}, {"nCtx", 8192}}}}),
            (json{{"ok", server_port}}));
  // Nothing but the catalog's own address of a catalog model is fetched, and the
  // server starts only on a model file of the models folder.
  const std::string other = models_host + "/other.gguf";
  const std::string outside = (root / "outside.gguf").string();
  std::ofstream(outside) << "gguf";
  const std::pair<json, std::string> refused[] = {
      {{{"modelId", "zentarogpt"}, {"url", other}},
       "Refused to download: \"" + other + "\" is not the catalog's address for \"zentarogpt\""},
      {{{"modelId", "mine"}, {"url", url}}, "Refused to download: \"mine\" is not a catalog model"},
  };
  for (const auto& [args, error] : refused)
    EXPECT_EQ(call({{"cmd", "download_model_native"}, {"args", args}}), (json{{"error", error}})) << args;
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(call({{"cmd", "start_inference_server"}, {"args", {{"modelPath", "--model-url"}}}}),
            (json{{"error", R"(Refused to start the inference server: the model path "--model-url" begins with "-")"}}));
  EXPECT_EQ(call({{"cmd", "start_inference_server"}, {"args", {{"modelPath", outside}}}}),
            (json{{"error", "Refused to start the inference server: \"" + outside +
                                "\" is not inside the models folder \"" + (root / "data/com.zentarogpt.app/models").string() + "\""}}));
  EXPECT_EQ(call({{"cmd", "get_server_status"}}), (json{{"ok", true}}));
  // The diagram request reaches the server the program started (once it listens).
  json diagram;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    diagram = call({{"cmd", "generateDiagram"}, {"args", {{"modelId", "zentarogpt"}, {"input", "Draw a login flow"}}}});
  } while (diagram == json{{"ok", ""}} && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(diagram, (json{{"ok", "Hello from the fake llama server."}}));
  EXPECT_EQ(call({{"cmd", "stop_inference_server"}}), (json{{"ok", true}}));
  EXPECT_EQ(call({{"cmd", "delete_model_native"}, {"args", {{"modelId", "zentarogpt"}}}}), (json{{"ok", true}}));
  EXPECT_EQ(call({{"cmd", "delete_model_native"}, {"args", {{"modelId", ".."}}}}),
            (json{{"error", "Invalid model id: \"..\""}}));
  EXPECT_EQ(end_web_program(p), 0);

  models.stop();
  serving.join();
  unsetenv("XDG_DATA_HOME");
  fs::remove_all(root);
}

// The whole application through the real program's bridge: a model file
// planted before start becomes the active model and its server starts; a
// download that fails asks the page for an alert over the event stream, and
// the flow goes on when the page answers.
TEST(WebProgram, StartUpAndDialogsOverTheBridge) {
  namespace fs = std::filesystem;
  const fs::path root = program_folder("web-flows");
  const fs::path planted = root / "data/com.zentarogpt.app/models/zentarogpt.gguf";
  fs::create_directories(planted.parent_path());
  std::ofstream(planted) << "gguf";

  httplib::Server nothing;  // the model host: no file is there
  nothing.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const int host_port = nothing.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { nothing.listen_after_bind(); });

  const fs::path record = root / "launches.jsonl";
  RunningProgram p = start_web_program_with(
      (root / "app/zentarogpt-web").string(),
      {{"FAKE_LLAMA_RECORD", record.string()},
       {"XDG_DATA_HOME", (root / "data").string()},
       {"ZENTAROGPT_SERVER_PORT", std::to_string(testing::free_port())},
       {"ZENTAROGPT_MODEL_HOST", "http://127.0.0.1:" + std::to_string(host_port)}});
  ASSERT_GT(p.port, 0);

  httplib::Client cli("127.0.0.1", p.port);
  cli.set_read_timeout(30s);
  auto call = [&](const json& body) { return invoke_program(cli, p, body); };
  auto state = [&] { return call({{"cmd", "getState"}})["ok"]["state"]; };
  using testing::eventually;

  EXPECT_TRUE(eventually([&] { return state()["activeModelId"] == "zentarogpt"; })) << state();
  EXPECT_TRUE(eventually([&] { return call({{"cmd", "get_server_status"}}) == json{{"ok", true}}; }));
  ASSERT_TRUE(eventually([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
  {
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    const json argv = json::parse(line)["argv"];
    EXPECT_NE(std::find(argv.begin(), argv.end(), planted.string()), argv.end()) << argv;
  }

  // The page's side: the event stream, read as it comes.
  std::mutex mutex;
  std::condition_variable cv;
  std::string received;
  std::atomic<bool> stop{false};
  httplib::Client events("127.0.0.1", p.port);
  std::thread reader([&] {
    events.Get("/api/events?token=" + p.token, [&](const char* data, std::size_t n) {
      std::lock_guard lock(mutex);
      received.append(data, n);
      cv.notify_all();
      return !stop;
    });
  });
  auto dialog = [&] {
    std::unique_lock lock(mutex);
    const std::string head = "event: dialog\ndata: ";
    std::size_t at = std::string::npos;
    cv.wait_for(lock, 20s, [&] { return (at = received.find(head)) != std::string::npos && received.find('\n', at + head.size()) != std::string::npos; });
    if (at == std::string::npos) return json();
    const auto start = at + head.size();
    return json::parse(received.substr(start, received.find('\n', start) - start), nullptr, false);
  };
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return received.find(": connected") != std::string::npos; }));
  }

  auto download = std::async(std::launch::async, [&] {
    httplib::Client own("127.0.0.1", p.port);  // one client per thread
    own.set_read_timeout(30s);
    const json body{{"cmd", "downloadModel"}, {"args", {{"id", "llama-3.2-1b"}}}};
    auto res = own.Post("/api/invoke", {{"Authorization", "Bearer " + p.token}}, body.dump(), "application/json");
    return res ? json::parse(res->body) : json();
  });
  const json asked = dialog();
  ASSERT_TRUE(asked.is_object()) << received;
  EXPECT_EQ(asked["kind"], "alert");
  // The machine's own network monitor decides which of the two it is.
  const std::string text = asked["text"];
  EXPECT_TRUE(text == "Failed to download model: Request failed: HTTP status 404" ||
              text == "No internet connection detected. Please connect to download the model.")
      << text;
  EXPECT_EQ(download.wait_for(200ms), std::future_status::timeout) << "the flow went on before the answer";
  EXPECT_EQ(call({{"cmd", "answerDialog"}, {"args", {{"id", asked["id"]}, {"ok", true}}}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(download.get(), (json{{"ok", nullptr}}));
  EXPECT_EQ(call({{"cmd", "answerDialog"}, {"args", {{"id", asked["id"]}, {"ok", true}}}}),
            (json{{"error", "No dialog " + asked["id"].dump() + " is waiting for an answer"}}));
  EXPECT_EQ(call({{"cmd", "answerDialog"}, {"args", {{"id", "1"}, {"ok", true}}}}),
            (json{{"error", "invalid args `id` for command `answerDialog`: expected a non-negative integer, got string"}}));
  for (const auto& m : state()["models"])
    if (m["id"] == "llama-3.2-1b") {
      EXPECT_EQ(m["download_progress"], 0);
    }

  stop = true;
  EXPECT_EQ(call({{"cmd", "dispatch"}, {"args", {{"type", "TOGGLE_SIDEBAR"}}}}), (json{{"ok", nullptr}}));  // wakes the reader
  reader.join();
  EXPECT_EQ(end_web_program(p), 0);
  EXPECT_TRUE(eventually([&] { return call({{"cmd", "getState"}}).is_null(); }));
  nothing.stop();
  serving.join();
  fs::remove_all(root);
}

// A whole question through the real program: the model planted before start
// answers through the fake server, the reply streams to the page and is kept.
TEST(WebProgram, AQuestionBecomesAStoredStreamedReply) {
  namespace fs = std::filesystem;
  const fs::path root = program_folder("web-question");
  const fs::path planted = root / "data/com.zentarogpt.app/models/zentarogpt.gguf";
  fs::create_directories(planted.parent_path());
  std::ofstream(planted) << "gguf";
  const fs::path record = root / "requests.jsonl", script = root / "script.json";
  std::ofstream(script) << R"({"default_reply": {"pieces": ["Bon", "jour ", "à vous"]}})";
  RunningProgram p = start_web_program_with((root / "app/zentarogpt-web").string(),
                                            {{"FAKE_LLAMA_RECORD", record.string()},
                                             {"FAKE_LLAMA_SCRIPT", script.string()},
                                             {"XDG_DATA_HOME", (root / "data").string()},
                                             {"ZENTAROGPT_SERVER_PORT", std::to_string(testing::free_port())}});
  ASSERT_GT(p.port, 0);
  httplib::Client cli("127.0.0.1", p.port);
  cli.set_read_timeout(60s);
  auto call = [&](const json& body) { return invoke_program(cli, p, body); };
  auto state = [&] { return call({{"cmd", "getState"}})["ok"]["state"]; };
  ASSERT_TRUE(testing::eventually([&] { return state()["activeModelId"] == "zentarogpt"; }));
  // Offline or not, the question needs no web here.
  if (state()["webSearchEnabled"] == true) {
    ASSERT_EQ(call({{"cmd", "toggleWebSearch"}}), (json{{"ok", nullptr}}));
  }

  const auto asked_at = wall_clock_ms();
  EXPECT_EQ(call({{"cmd", "sendMessage"}, {"args", {{"text", "Salut ?"}}}}), (json{{"ok", nullptr}}));
  const json s = state();
  ASSERT_EQ(s["messages"].size(), 2u);
  EXPECT_EQ(s["messages"][1]["content"], "Bonjour à vous");
  EXPECT_EQ(s["isGenerating"], false);
  EXPECT_EQ(s["conversations"][0]["title"], "Salut ?");

  std::vector<json> bodies;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const json r = json::parse(line, nullptr, false);
    if (r.value("path", "") == "/v1/chat/completions") bodies.push_back(r["body"]);
  }
  ASSERT_EQ(bodies.size(), 1u);
  const std::string date = short_date(asked_at, date_locale_from_environment());
  EXPECT_EQ(bodies[0]["messages"],
            json::parse(R"([{"role":"system","content":"You are ZentaroGPT, a helpful AI assistant. Be concise and friendly. Today: )" +
                        date + R"(."},{"role":"user","content":"Salut ?"}])"));
  EXPECT_EQ(bodies[0]["stream"], true);

  // Kept: after a restart the conversation comes back with the reply.
  EXPECT_EQ(end_web_program(p), 0);
  RunningProgram again =
      start_web_program_with((root / "app/zentarogpt-web").string(), {{"XDG_DATA_HOME", (root / "data").string()}});
  httplib::Client cli2("127.0.0.1", again.port);
  auto call2 = [&](const json& body) { return invoke_program(cli2, again, body); };
  json conversations;
  ASSERT_TRUE(testing::eventually([&] {
    conversations = call2({{"cmd", "getState"}})["ok"]["state"]["conversations"];
    return conversations.size() == 1;
  }));
  EXPECT_EQ(call2({{"cmd", "loadConversation"}, {"args", {{"id", conversations[0]["id"]}}}}), (json{{"ok", nullptr}}));
  const json messages = call2({{"cmd", "getState"}})["ok"]["state"]["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["content"], "Bonjour à vous");
  EXPECT_EQ(end_web_program(again), 0);
  fs::remove_all(root);
}

// A crash mid-reply loses at most the last second of it: the program is
// killed (SIGKILL) while a slow reply streams, started again, and the
// conversation shows what had come a second before the kill.
TEST(WebProgram, AReplyStreamingWhenTheProgramIsKilledIsThereAfterARestart) {
  namespace fs = std::filesystem;
  const fs::path root = program_folder("web-crash");
  const fs::path planted = root / "data/com.zentarogpt.app/models/zentarogpt.gguf";
  fs::create_directories(planted.parent_path());
  std::ofstream(planted) << "gguf";
  json pieces = json::array();
  for (int i = 0; i < 400; ++i) pieces.push_back("word" + std::to_string(i) + " ");
  const fs::path script = root / "script.json";
  std::ofstream(script) << json{{"default_reply", {{"pieces", pieces}, {"delay_ms", 25}}}}.dump();
  const std::vector<std::pair<std::string, std::string>> variables{
      {"FAKE_LLAMA_SCRIPT", script.string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"ZENTAROGPT_SERVER_PORT", std::to_string(testing::free_port())}};
  RunningProgram p = start_web_program_with((root / "app/zentarogpt-web").string(), variables);
  ASSERT_GT(p.port, 0);
  httplib::Client cli("127.0.0.1", p.port);
  cli.set_read_timeout(60s);
  auto state = [&] { return invoke_program(cli, p, {{"cmd", "getState"}})["ok"]["state"]; };
  ASSERT_TRUE(testing::eventually([&] { return state()["activeModelId"] == "zentarogpt"; }));
  if (state()["webSearchEnabled"] == true) invoke_program(cli, p, {{"cmd", "toggleWebSearch"}});

  std::thread asking([&] {
    httplib::Client own("127.0.0.1", p.port);
    own.set_read_timeout(60s);
    invoke_program(own, p, {{"cmd", "sendMessage"}, {"args", {{"text", "Count slowly"}}}});
  });
  // Two and a half seconds into the reply: what had come a second earlier is the least that must be kept.
  std::string seen_a_second_before;
  std::string seen;
  ASSERT_TRUE(testing::eventually([&] {
    seen = state()["streamingContent"];
    return !seen.empty();
  }));
  const auto first_piece = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - first_piece < 2500ms) {
    const auto at = std::chrono::steady_clock::now();
    seen = state()["streamingContent"];
    if (at - first_piece < 1500ms) seen_a_second_before = seen;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(seen_a_second_before.size(), 20u);
  kill(p.pid, SIGKILL);
  waitpid(p.pid, nullptr, 0);
  fclose(p.stdout_stream);
  asking.join();

  RunningProgram again = start_web_program_with((root / "app/zentarogpt-web").string(), variables);
  ASSERT_GT(again.port, 0);
  httplib::Client cli2("127.0.0.1", again.port);
  auto call2 = [&](const json& body) { return invoke_program(cli2, again, body); };
  json conversations;
  ASSERT_TRUE(testing::eventually([&] {
    conversations = call2({{"cmd", "getState"}})["ok"]["state"]["conversations"];
    return conversations.size() == 1;
  }));
  EXPECT_EQ(call2({{"cmd", "loadConversation"}, {"args", {{"id", conversations[0]["id"]}}}}), (json{{"ok", nullptr}}));
  const json messages = call2({{"cmd", "getState"}})["ok"]["state"]["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["content"], "Count slowly");
  const std::string kept = messages[1]["content"];
  EXPECT_TRUE(kept.starts_with(seen_a_second_before)) << kept.size() << " bytes kept, " << seen_a_second_before.size()
                                                     << " seen a second before the kill";
  std::string whole;
  for (const auto& piece : pieces) whole += piece.get<std::string>();
  EXPECT_TRUE(whole.starts_with(kept)) << kept;
  EXPECT_EQ(end_web_program(again), 0);
  fs::remove_all(root);
}

// Bridge calls still waiting when the program ends are answered 503.
TEST(WebProgram, CallsInFlightAtTheEndAreAnswered503) {
  namespace fs = std::filesystem;
  const fs::path root = program_folder("web-ending");
  const fs::path planted = root / "data/com.zentarogpt.app/models/zentarogpt.gguf";
  fs::create_directories(planted.parent_path());
  std::ofstream(planted) << "gguf";
  const fs::path script = root / "script.json";
  std::ofstream(script) << R"({"default_reply": {"pieces": ["never ", "ends"], "delay_ms": [0, 0, 600000]}})";
  RunningProgram p = start_web_program_with((root / "app/zentarogpt-web").string(),
                                            {{"FAKE_LLAMA_SCRIPT", script.string()},
                                             {"XDG_DATA_HOME", (root / "data").string()},
                                             {"ZENTAROGPT_SERVER_PORT", std::to_string(testing::free_port())}});
  ASSERT_GT(p.port, 0);
  httplib::Client cli("127.0.0.1", p.port);
  auto state = [&] { return invoke_program(cli, p, {{"cmd", "getState"}})["ok"]["state"]; };
  ASSERT_TRUE(testing::eventually([&] { return state()["activeModelId"] == "zentarogpt"; }));
  if (state()["webSearchEnabled"] == true) invoke_program(cli, p, {{"cmd", "toggleWebSearch"}});

  std::promise<httplib::Result> answered;
  std::thread asking([&] {
    httplib::Client own("127.0.0.1", p.port);
    own.set_read_timeout(60s);
    answered.set_value(own.Post("/api/invoke", {{"Authorization", "Bearer " + p.token}},
                                R"({"cmd":"sendMessage","args":{"text":"Go on"}})", "application/json"));
  });
  ASSERT_TRUE(testing::eventually([&] { return state()["streamingContent"] == "never "; }));
  EXPECT_EQ(end_web_program(p), 0);
  asking.join();
  auto res = answered.get_future().get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(json::parse(res->body), (json{{"error", "ZentaroGPT is shutting down"}}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace zentaro
