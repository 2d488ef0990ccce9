// Browser mode under hostile clients, over raw loopback sockets: slow senders,
// many event streams, bursts of connections, chunked and deep bodies,
// pipelining and strictly read headers. Against the real zentarogpt-web,
// except the header deadline, which runs in-process with a short deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/http_request_rules.hpp"
#include "shell/web_shell.hpp"
#include "support/eventually.hpp"
#include "support/isolated_core.hpp"
#include "support/web_program.hpp"

namespace zentaro {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RunningProgram;
using Answers = std::vector<std::pair<int, std::string>>;

// A blocking loopback client socket; closed with the object.
class Socket {
 public:
  explicit Socket(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shut() { shutdown(fd_, SHUT_RDWR); }

  // What came within `limit`, or until the server closed.
  std::string read_all(std::chrono::milliseconds limit) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (read_some(out, until) > 0) {
    }
    return out;
  }
  // Whether the server closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    std::string ignored;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const ssize_t n = read_some(ignored, until);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  // The next `count` answers: status and body (by Content-Length).
  Answers answers(std::size_t count, std::chrono::milliseconds limit = 20s) {
    Answers out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
      const auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string head = pending_.substr(0, end);
        const auto at = head.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        if (pending_.size() >= end + 4 + length) {
          out.emplace_back(std::stoi(head.substr(9, 3)), pending_.substr(end + 4, length));
          pending_.erase(0, end + 4 + length);
          continue;
        }
      }
      if (read_some(pending_, until) <= 0) break;
    }
    return out;
  }

 private:
  // > 0 bytes read, 0 closed, < 0 nothing within the time.
  ssize_t read_some(std::string& out, std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    return n < 0 ? 0 : n;
  }

  int fd_;
  std::string pending_;
};

std::string invoke_request(const RunningProgram& p, std::string_view body) {
  return "POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
         "\r\nAuthorization: Bearer " + p.token + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string events_request(const RunningProgram& p) {
  return "GET /api/events?token=" + p.token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) + "\r\n\r\n";
}

std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out.append(size).append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// The connections the program still holds open: sockets on its port that are
// established, or whose client has closed and wait for the program to close
// too (from the system's TCP table; a socket the program has closed lingers
// there in other states for a while).
std::size_t server_connections(int port) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X ", static_cast<unsigned>(port));
  std::ifstream table("/proc/net/tcp");
  std::size_t n = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    fields >> slot >> local_address >> remote_address >> state;
    const bool held = state == "01" || state == "08";  // ESTABLISHED, CLOSE_WAIT
    if ((local_address + " ").find(local) != std::string::npos && held) ++n;
  }
  return n;
}

constexpr std::string_view kStatus = R"({"cmd":"get_server_status","args":{}})";
const Answers kStatusAnswer = {{200, R"({"ok":false})"}};

class HostileClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { program = new RunningProgram(testing::start_web_program(ZENTAROGPT_WEB_PATH)); }
  static void TearDownTestSuite() {
    EXPECT_EQ(testing::end_web_program(*program), 0);
    delete program;
  }
  void SetUp() override { ASSERT_GT(program->port, 0); }
  static Answers call(std::string_view body) {
    Socket s(program->port);
    s.send(invoke_request(*program, body));
    return s.answers(1);
  }
  static inline RunningProgram* program = nullptr;
};

// Far more slow header senders and open event streams than there are cores or
// worker threads; calls on fresh connections are still answered.
TEST_F(HostileClients, SlowSendersAndOpenStreamsDoNotHoldUpCalls) {
  std::vector<Socket> slow, streams;
  for (int i = 0; i < 200; ++i) {
    slow.emplace_back(program->port);
    ASSERT_TRUE(slow.back().send("POST /api/invoke HTTP/1.1\r\nX-Slow: "));
  }
  for (int i = 0; i < 200; ++i) {
    streams.emplace_back(program->port);
    ASSERT_TRUE(streams.back().send(events_request(*program)));
  }
  EXPECT_NE(streams.back().read_all(1s).find(": connected"), std::string::npos);
  for (int i = 0; i < 20; ++i) {
    for (auto& s : slow) s.send("s");  // one byte more of the same header
    EXPECT_EQ(call(kStatus), kStatusAnswer) << i;
  }
}

TEST_F(HostileClients, ABurstOfConnectionsIsAllAnswered) {
  std::vector<Socket> burst;
  for (int i = 0; i < 300; ++i) burst.emplace_back(program->port);
  for (auto& s : burst) ASSERT_TRUE(s.send(invoke_request(*program, kStatus)));
  for (auto& s : burst) EXPECT_EQ(s.answers(1), kStatusAnswer);
}

TEST_F(HostileClients, TheListenBacklogIsTheSystemMaximum) {
  std::ifstream limit("/proc/sys/net/core/somaxconn");
  std::string somaxconn;
  limit >> somaxconn;
  // ss shows a listening socket's backlog in its Send-Q column.
  const std::string command = "ss -Hltn 'sport = :" + std::to_string(program->port) + "'";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[512] = {};
  const bool got = fgets(line, sizeof line, out) != nullptr;
  pclose(out);
  ASSERT_TRUE(got);
  std::istringstream fields(line);
  std::string state, recv_q, send_q;
  fields >> state >> recv_q >> send_q;
  EXPECT_EQ(send_q, somaxconn) << line;
}

TEST_F(HostileClients, ChunkedAndDeepBodies) {
  const std::string head = "POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program->port) +
                           "\r\nAuthorization: Bearer " + program->token + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string too_large = R"({"error":"Request body too large: the limit is 64 MiB"})";
  struct Case {
    std::string name, body;
    std::size_t piece;
    Answers answer;
  } cases[] = {
      {"a small chunked call", std::string(kStatus), 7, kStatusAnswer},
      {"80 MiB in 1 MiB chunks", std::string(std::size_t{80} << 20, ' '), std::size_t{1} << 20, {{413, too_large}}},
      {"80 MiB in one chunk", std::string(std::size_t{80} << 20, ' '), std::size_t{80} << 20, {{413, too_large}}},
      {"10 MB of nesting",
       std::string(10'000'000, '['),
       std::size_t{1} << 20,
       {{400, R"({"error":"Malformed bridge call: nested deeper than 256 levels"})"}}},
  };
  for (const auto& c : cases) {
    Socket s(program->port);
    // The answer may come before the whole body is sent: the sending goes on beside the reading.
    const std::string request = head + chunked(c.body, c.piece);
    std::thread sender([&] { s.send(request); });
    EXPECT_EQ(s.answers(1), c.answer) << c.name;
    s.shut();
    sender.join();
  }
  EXPECT_EQ(call(kStatus), kStatusAnswer);  // still serving
}

TEST_F(HostileClients, PipelinedRequestsAreAnsweredInOrder) {
  Socket s(program->port);
  std::string three;
  for (const char* cmd : {"first", "second", "third"})
    three += invoke_request(*program, std::string(R"({"cmd":")") + cmd + R"(","args":{}})");
  ASSERT_TRUE(s.send(three));
  EXPECT_EQ(s.answers(3), (Answers{{200, R"({"error":"Unknown command: first"})"},
                                   {200, R"({"error":"Unknown command: second"})"},
                                   {200, R"({"error":"Unknown command: third"})"}}));
}

TEST_F(HostileClients, HeadersAreReadStrictly) {
  using namespace std::string_literals;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(program->port) + "\r\n";
  const std::string auth = "Authorization: Bearer " + program->token;
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(program->port) + "\r\n";
  const std::pair<std::string, int> cases[] = {
      {host + auth + "\r\n", 200},
      {host + auth + "\r\n" + origin, 200},
      {host + auth + "\r\nX-Note: tab\tinside\r\n", 200},
      {host + auth + "\0garbage\r\n"s, 400},
      {host + auth + "\r\nX-Note: bell\x07\r\n", 400},
      {host + auth + "\r\nX-Note: delete\x7f\r\n", 400},
      {host + host + auth + "\r\n", 400},
      {host + "Host: evil.example\r\n" + auth + "\r\n", 400},
      {host + auth + "\r\n" + origin + "Origin: http://evil.example\r\n", 400},
      {host + auth + "\r\n" + auth + "\r\n", 400},
      {host + auth + "\r\nauthorization: Bearer x\r\n", 400},
  };
  for (const auto& [headers, status] : cases) {
    Socket s(program->port);
    s.send("POST /api/invoke HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(kStatus.size()) +
           "\r\n\r\n" + std::string(kStatus));
    const auto got = s.answers(1);
    ASSERT_EQ(got.size(), 1u) << headers;
    EXPECT_EQ(got[0].first, status) << headers << got[0].second;
  }
}

// Names with a NUL (escaped in the JSON) are refused before anything runs.
TEST_F(HostileClients, NamesHoldingANulAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"start_inference_server","args":{"modelPath":"m.gguf\u0000--evil"}})",
       "invalid args `modelPath` for command `start_inference_server`: holds a NUL character"},
      {R"({"cmd":"download_model_native","args":{"modelId":"zentarogpt","url":"http://127.0.0.1:1/m\u0000x"}})",
       "invalid args `url` for command `download_model_native`: holds a NUL character"},
      {R"({"cmd":"open_url","args":{"url":"https://example.com/\u0000--evil"}})",
       "invalid args `url` for command `open_url`: holds a NUL character"},
  };
  for (const auto& [body, error] : cases)
    EXPECT_EQ(call(body), (Answers{{200, nlohmann::json{{"error", error}}.dump()}})) << body;
  EXPECT_EQ(call(kStatus), kStatusAnswer);  // no server was started
}

// A stream whose client has gone is noticed and its connection closed.
TEST_F(HostileClients, GoneStreamsAreFreed) {
  {
    std::vector<Socket> streams;
    for (int i = 0; i < 100; ++i) {
      streams.emplace_back(program->port);
      streams.back().send(events_request(*program));
    }
    EXPECT_NE(streams.back().read_all(1s).find(": connected"), std::string::npos);
    EXPECT_EQ(server_connections(program->port), 100u);
  }
  EXPECT_TRUE(eventually([&] { return server_connections(program->port) == 0; }));
}

// In-process with a short deadline: headers dripping in, a byte at a time,
// still end the connection when the deadline passes, and so does a silent
// connection; a prompt request on a fresh connection is answered.
TEST(HeaderDeadline, SlowHeadersEndTheConnection) {
  const auto data = testing::fresh_temp_dir("header-deadline");
  {
    Core core{testing::isolated_core(data)};
    WebShell shell{core, {}, {.header_deadline = 300ms}};
    ASSERT_TRUE(shell.bind().ok());
    std::thread server([&] { shell.run(); });
    RunningProgram p;
    p.port = shell.port();
    p.token = shell.token();
    Socket slow(p.port), silent(p.port);
    const std::string request = invoke_request(p, kStatus);
    bool closed = false;
    for (std::size_t i = 0; i < request.size() && !closed; ++i)
      closed = !slow.send(request.substr(i, 1)) || slow.closed_within(50ms);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(silent.closed_within(5s));
    Socket prompt(p.port);
    prompt.send(request);
    EXPECT_EQ(prompt.answers(1), kStatusAnswer);
    shell.stop();
    server.join();
    core.shutdown();
  }
  std::filesystem::remove_all(data);
}

TEST(RequestRules, HeaderFaults) {
  using namespace std::string_view_literals;
  const std::pair<std::vector<HeaderField>, std::optional<std::string>> cases[] = {
      {{{"Host", "a"}, {"Origin", "b"}, {"Authorization", "c"}, {"X", "tab\there"}}, std::nullopt},
      {{{"Authorization", "Bearer t\0x"sv}}, "Bad request: the Authorization header holds a control character"},
      {{{"X", "line\rbreak"}}, "Bad request: the X header holds a control character"},
      {{{"X", "\x7f"}}, "Bad request: the X header holds a control character"},
      {{{"X", "caf\xc3\xa9"}}, std::nullopt},  // bytes past ASCII are not control characters
      {{{"Host", "a"}, {"host", "a"}}, "Bad request: more than one Host header"},
      {{{"origin", "a"}, {"ORIGIN", "b"}}, "Bad request: more than one Origin header"},
      {{{"Authorization", "a"}, {"X", "b"}, {"authorization", "a"}}, "Bad request: more than one Authorization header"},
      {{{"Accept", "a"}, {"Accept", "b"}}, std::nullopt},
  };
  for (const auto& [fields, fault] : cases) EXPECT_EQ(header_fault(fields), fault) << (fault ? *fault : "sound");
}

TEST(RequestRules, TargetsAndQueries) {
  const RequestTarget t = split_target("/chat/a%20b?token=x%2By&offset=10&empty&plus=a+b");
  EXPECT_EQ(t.path, "/chat/a b");
  EXPECT_EQ(query_value(t.query, "token"), "x+y");
  EXPECT_EQ(query_value(t.query, "offset"), "10");
  EXPECT_EQ(query_value(t.query, "empty"), "");
  EXPECT_EQ(query_value(t.query, "plus"), "a b");
  EXPECT_EQ(query_value(t.query, "missing"), std::nullopt);
  EXPECT_EQ(split_target("/50%zz%2").path, "/50%zz%2");
  const std::pair<std::string_view, bool> uploads[] = {{"/api/upload/0af9", true},
                                                       {"/api/upload/", false},
                                                       {"/api/upload/0AF9", false},
                                                       {"/api/upload/0a/..", false},
                                                       {"/api/uploadx/0a", false}};
  for (const auto& [path, is] : uploads) EXPECT_EQ(is_upload_path(path), is) << path;
}

}  // namespace
}  // namespace zentaro
