// Browser mode over real loopback HTTP: the shell in-process with a small
// page, and the real zentarogpt-web program.

#include "shell/web_shell.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/brotli_fixture.hpp"

namespace zentaro {
namespace {

using namespace std::chrono_literals;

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

  Core core;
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
       "SET_VIEW needs the payload \"chat\" or \"models\""},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.body, c.status), (json{{"error", c.error}})) << c.body;
  EXPECT_EQ(invoke(R"({"cmd":"getState"})"),
            json::parse(R"({"ok":{"seq":0,"state":{"view":"chat","sidebarOpen":false}}})"));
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

  EXPECT_EQ(invoke(R"({"cmd":"dispatch","args":{"type":"TOGGLE_SIDEBAR"}})"), (json{{"ok", nullptr}}));
  shell.emit("download-progress", {{"model_id", "zentarogpt"}, {"progress", 42}, {"total", 1000}});
  EXPECT_TRUE(wait_for("event: download-progress\n"));
  {
    std::lock_guard lock(mutex);
    const auto state = received.find(
        "event: state\ndata: {\"ops\":[{\"op\":\"set\",\"path\":[\"sidebarOpen\"],\"value\":true}],\"seq\":1}\n\n");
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
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(ZENTAROGPT_WEB_PATH), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, ZENTAROGPT_WEB_PATH, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  FILE* stream = fdopen(out[0], "r");
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
  std::cmatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})\n)"))) << line;
  const int port = std::stoi(m[1]);
  const std::string token = m[2];

  httplib::Client cli("127.0.0.1", port);
  auto home = cli.Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  EXPECT_NE(home->body.find("<title>ZentaroGPT</title>"), std::string::npos);
  auto status = cli.Post("/api/invoke", {{"Authorization", "Bearer " + token}},
                         R"({"cmd":"get_server_status","args":{}})", "application/json");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, R"({"ok":false})");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  fclose(stream);
}

}  // namespace
}  // namespace zentaro
