// Tests for fake-llama-server, the test double of llama-server. Every test
// starts the real executable as a child process and talks to it over real
// HTTP on loopback, the way the application's own code will.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#ifndef FAKE_LLAMA_SERVER_PATH
#error "FAKE_LLAMA_SERVER_PATH must name the fake-llama-server executable"
#endif

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;  // upper bound for anything that should be quick

// Table cases print as their name in test output.
template <typename Case>
    requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Polls `condition` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, Clock::duration timeout = kDeadline) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fake-llama-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::string write(const std::string& name, const std::string& content) const {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }

private:
    std::filesystem::path path_;
};

std::vector<json> read_json_lines(const std::string& path) {
    std::vector<json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(json::parse(line));
    }
    return lines;
}

// Collects everything a pipe delivers, on its own thread, until EOF.
class PipeReader {
public:
    explicit PipeReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~PipeReader() {
        thread_.join();
        ::close(fd_);
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

    // Waits until `pattern` matches a complete line; returns its captures.
    std::optional<std::vector<std::string>> wait_for_line(const std::regex& pattern,
                                                          Clock::duration timeout) {
        std::unique_lock lock(mutex_);
        std::optional<std::vector<std::string>> captures;
        grew_.wait_for(lock, timeout, [&] {
            std::size_t start = 0;
            for (auto end = text_.find('\n'); end != std::string::npos;
                 start = end + 1, end = text_.find('\n', start)) {
                const std::string line = text_.substr(start, end - start);
                std::smatch match;
                if (std::regex_match(line, match, pattern)) {
                    captures.emplace(match.begin(), match.end());
                    return true;
                }
            }
            return closed_;
        });
        return captures;
    }

private:
    void run() {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                closed_ = true;
                grew_.notify_all();
                return;
            }
            text_.append(buffer, static_cast<std::size_t>(n));
            grew_.notify_all();
        }
    }

public:
    // Waits until the writer side has closed (the process ended).
    bool wait_closed(Clock::duration timeout) {
        std::unique_lock lock(mutex_);
        return grew_.wait_for(lock, timeout, [this] { return closed_; });
    }

private:
    int fd_;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string text_;
    bool closed_ = false;
    std::thread thread_;
};

std::vector<std::string> supervisor_args(const std::string& port = "0") {
    return {"--model",      "/models/tiny.gguf", "--host",      "127.0.0.1", "--port",
            port,           "--ctx-size",        "4096",        "--batch-size", "512",
            "--chat-template", "chatml",          "--no-jinja",  "--threads", "4",
            "--n-gpu-layers", "0"};
}

struct Launch {
    std::vector<std::string> args = supervisor_args();
    std::optional<std::string> script_path;
    std::optional<std::string> record_path;
    std::string path_env = "/usr/local/bin:/usr/bin:/bin";
    std::optional<std::string> cwd;
};

// The fake as a child process, with stdout and stderr drained continuously.
class FakeServer {
public:
    explicit FakeServer(const Launch& launch) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        if (launch.cwd) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd->c_str());

        std::vector<std::string> argv_text{FAKE_LLAMA_SERVER_PATH};
        argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
        std::vector<std::string> env_text{"PATH=" + launch.path_env};
        if (launch.script_path) env_text.push_back("FAKE_LLAMA_SCRIPT=" + *launch.script_path);
        if (launch.record_path) env_text.push_back("FAKE_LLAMA_RECORD=" + *launch.record_path);
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        const int rc = ::posix_spawn(&pid_, FAKE_LLAMA_SERVER_PATH, &actions, nullptr, argv.data(),
                                     envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        stdout_ = std::make_unique<PipeReader>(out[0]);
        stderr_ = std::make_unique<PipeReader>(err[0]);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("posix_spawn failed");
        }
    }

    ~FakeServer() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Waits for "fake-llama-server listening on HOST:PORT"; returns the port.
    std::optional<int> wait_listening() {
        static const std::regex line(R"(fake-llama-server listening on 127\.0\.0\.1:(\d+))");
        const auto match = stdout_->wait_for_line(line, kDeadline);
        if (!match) return std::nullopt;
        return std::stoi(match->at(1));
    }

    // Waits for the process to end and for all its output to be collected;
    // returns its waitpid() status.
    std::optional<int> wait_exit(Clock::duration timeout = kDeadline) {
        eventually(
            [this] {
                int status = 0;
                if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
                return status_.has_value();
            },
            timeout);
        if (status_) {
            stdout_->wait_closed(kDeadline);
            stderr_->wait_closed(kDeadline);
        }
        return status_;
    }

    // Exit code, or -1 if the process did not exit normally in time.
    int exit_code(Clock::duration timeout = kDeadline) {
        const auto status = wait_exit(timeout);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    void send_signal(int signal_number) const { ::kill(pid_, signal_number); }
    std::string stdout_text() const { return stdout_->text(); }
    std::string stderr_text() const { return stderr_->text(); }

    bool stderr_contains(const std::string& text, Clock::duration timeout = kDeadline) const {
        return eventually([&] { return stderr_->text().find(text) != std::string::npos; }, timeout);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::unique_ptr<PipeReader> stdout_;
    std::unique_ptr<PipeReader> stderr_;
};

// A running fake with its scratch folder, script and record file.
class Fixture {
public:
    explicit Fixture(const std::optional<std::string>& script = std::nullopt,
                     Launch launch = Launch{}) {
        record_path_ = dir_.write("requests.jsonl", "");
        launch.record_path = record_path_;
        if (script) launch.script_path = dir_.write("script.json", *script);
        server_ = std::make_unique<FakeServer>(launch);
        const auto port = server_->wait_listening();
        if (!port) {
            throw std::runtime_error("fake-llama-server did not start: " + server_->stderr_text());
        }
        port_ = *port;
    }

    int port() const { return port_; }
    FakeServer& server() { return *server_; }
    std::vector<json> records() const { return read_json_lines(record_path_); }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(10, 0);
        c.set_connection_timeout(5, 0);
        return c;
    }

private:
    TempDir dir_;
    std::string record_path_;
    std::unique_ptr<FakeServer> server_;
    int port_ = 0;
};

json chat_body(bool stream, const std::string& user_text = "Hello?") {
    return json{{"messages", json::array({json{{"role", "system"}, {"content", "You are helpful."}},
                                          json{{"role", "user"}, {"content", user_text}}})},
                {"temperature", 0.7},
                {"max_tokens", 256},
                {"top_p", 0.9},
                {"stream", stream}};
}

// A streamed chat request whose body pieces go to `receiver` as they arrive.
httplib::Request streamed_chat_request(httplib::ContentReceiverWithProgress receiver) {
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = chat_body(true).dump();
    req.content_receiver = std::move(receiver);
    return req;
}

// A response read straight off the socket, with the chunked framing kept.
struct RawResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::vector<std::string> chunks;             // payload of each HTTP chunk
    bool terminated = false;                     // the zero-length last chunk arrived
    std::string body;                            // all payload bytes
};

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

RawResponse parse_raw(const std::string& bytes) {
    RawResponse response;
    const auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) return response;
    std::istringstream head(bytes.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    response.status = std::stoi(line.substr(line.find(' ') + 1, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        response.headers[lowercase(line.substr(0, colon))] = line.substr(colon + 2);
    }
    std::size_t at = head_end + 4;
    if (response.headers["transfer-encoding"] != "chunked") {
        response.body = bytes.substr(at);
        return response;
    }
    while (true) {
        const auto size_end = bytes.find("\r\n", at);
        if (size_end == std::string::npos) break;
        const std::size_t size = std::stoul(bytes.substr(at, size_end - at), nullptr, 16);
        const std::size_t data = size_end + 2;
        if (size == 0) {
            response.terminated = bytes.compare(data, 2, "\r\n") == 0;
            break;
        }
        if (data + size + 2 > bytes.size()) break;  // cut short
        response.chunks.push_back(bytes.substr(data, size));
        response.body += response.chunks.back();
        at = data + size + 2;
    }
    return response;
}

// Sends one request over a fresh socket and reads until the server closes it.
RawResponse raw_request(int port, const std::string& method, const std::string& path,
                        const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);

    std::string bytes;
    const auto end = Clock::now() + kDeadline;
    char buffer[4096];
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse_raw(bytes);
}

RawResponse raw_chat(int port, const json& body) {
    return raw_request(port, "POST", "/v1/chat/completions", body.dump());
}

// The content of an SSE body as a client sees it.
struct SseStream {
    std::vector<std::string> deltas;  // content of each event that has one
    bool first_is_role = false;
    bool done_last = false;
    bool well_formed = true;
};

SseStream parse_sse(const std::string& body) {
    SseStream stream;
    std::size_t at = 0;
    bool first = true;
    while (at < body.size()) {
        const auto end = body.find("\n\n", at);
        if (end == std::string::npos || stream.done_last) {
            stream.well_formed = false;
            break;
        }
        const std::string event = body.substr(at, end - at);
        at = end + 2;
        if (event.rfind("data: ", 0) != 0) {
            stream.well_formed = false;
            break;
        }
        const std::string payload = event.substr(6);
        if (payload == "[DONE]") {
            stream.done_last = true;
            continue;
        }
        const json parsed = json::parse(payload);
        const json& delta = parsed.at("choices").at(0).at("delta");
        if (first) stream.first_is_role = delta.value("role", "") == "assistant" && !delta.contains("content");
        first = false;
        if (delta.contains("content")) stream.deltas.push_back(delta["content"].get<std::string>());
    }
    return stream;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const auto& p : parts) all += p;
    return all;
}

// True if some chunk ends in the middle of a multi-byte UTF-8 sequence.
bool splits_inside_utf8(const std::vector<std::string>& chunks) {
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        const auto next = static_cast<unsigned char>(chunks[i + 1].front());
        if ((next & 0xC0) == 0x80) return true;  // the next chunk starts with a continuation byte
    }
    return false;
}

// One SSE event exactly as the real server writes it (keys in its order).
std::string sse_event(const nlohmann::ordered_json& delta) {
    using ordered = nlohmann::ordered_json;
    return "data: " +
           ordered{{"choices", ordered::array({ordered{{"index", 0}, {"delta", delta}}})}}.dump() +
           "\n\n";
}

// ---------------------------------------------------------------------------
// Command line

TEST(FakeServerCommandLine, AcceptsTheSupervisorCommandLineAndRecordsIt) {
    TempDir work;
    Launch launch;
    launch.cwd = work.path().string();
    launch.path_env = "/opt/zentaro/bin:/usr/bin:/bin";
    Fixture fake(std::nullopt, launch);

    EXPECT_TRUE(fake.server().stderr_contains("fake-llama-server: starting"));
    const auto records = fake.records();
    ASSERT_FALSE(records.empty());
    std::vector<std::string> expected_argv{FAKE_LLAMA_SERVER_PATH};
    const auto args = supervisor_args();
    expected_argv.insert(expected_argv.end(), args.begin(), args.end());
    EXPECT_EQ(records[0].at("argv"), json(expected_argv));
    EXPECT_EQ(records[0].at("cwd"), work.path().string());
    EXPECT_EQ(records[0].at("env_path"), "/opt/zentaro/bin:/usr/bin:/bin");
    EXPECT_EQ(records.size(), 1u) << "nothing but the start line before any request";
}

struct AcceptedCase {
    const char* name;
    std::vector<std::string> args;
};

class FakeServerAcceptsOptions : public testing::TestWithParam<AcceptedCase> {};

TEST_P(FakeServerAcceptsOptions, ListensAndAnswersHealth) {
    Launch launch;
    launch.args = GetParam().args;
    Fixture fake(std::nullopt, launch);
    const auto res = fake.client().Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(fake.records().at(0).at("argv").size(), launch.args.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    FakeServerCommandLine, FakeServerAcceptsOptions,
    testing::Values(
        AcceptedCase{"WithoutChatTemplate",
                     {"--model", "/m.gguf", "--host", "127.0.0.1", "--port", "0", "--ctx-size", "2048",
                      "--batch-size", "512", "--threads", "2", "--n-gpu-layers", "99"}},
        AcceptedCase{"GemmaTemplate",
                     {"--model", "/m.gguf", "--host", "127.0.0.1", "--port", "0", "--ctx-size", "8192",
                      "--batch-size", "512", "--chat-template", "gemma", "--threads", "8",
                      "--n-gpu-layers", "0"}},
        AcceptedCase{"Phi3TemplateInOtherOrder",
                     {"--n-gpu-layers", "-1", "--chat-template", "phi3", "--threads", "1", "--port",
                      "0", "--model", "/path with spaces/m.gguf", "--batch-size", "512", "--host",
                      "127.0.0.1", "--ctx-size", "4096"}},
        AcceptedCase{"OnlyModelAndPort", {"--model", "m.gguf", "--port", "0", "--host", "127.0.0.1"}}),
    [](const testing::TestParamInfo<AcceptedCase>& info) { return info.param.name; });

struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

class FakeServerRefusesOptions : public testing::TestWithParam<RefusedCase> {};

TEST_P(FakeServerRefusesOptions, ExitsWithCode2AndSaysWhy) {
    Launch launch;
    launch.args = GetParam().args;
    FakeServer server(launch);
    EXPECT_EQ(server.exit_code(), 2) << server.stderr_text();
    EXPECT_NE(server.stderr_text().find(GetParam().message), std::string::npos) << server.stderr_text();
    EXPECT_EQ(server.stdout_text().find("listening"), std::string::npos);
}

std::vector<std::string> with(std::vector<std::string> args, const std::string& option,
                              const std::string& value) {
    const auto it = std::find(args.begin(), args.end(), option);
    *(it + 1) = value;
    return args;
}

std::vector<std::string> without(std::vector<std::string> args, const std::string& option) {
    const auto it = std::find(args.begin(), args.end(), option);
    args.erase(it, it + 2);
    return args;
}

std::vector<std::string> plus(std::vector<std::string> args, std::vector<std::string> extra) {
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    FakeServerCommandLine, FakeServerRefusesOptions,
    testing::Values(
        RefusedCase{"UnknownOption", plus(supervisor_args(), {"--verbose", "1"}), "unknown option --verbose"},
        RefusedCase{"MissingValueAtEnd", plus(supervisor_args(), {"--threads"}), "missing value for --threads"},
        RefusedCase{"FlagInPlaceOfAValue", with(supervisor_args(), "--threads", "--no-jinja"),
                    "missing value for --threads"},
        RefusedCase{"ValueIsNextOption", {"--model", "--host", "127.0.0.1", "--port", "0"},
                    "missing value for --model"},
        RefusedCase{"PortNotANumber", with(supervisor_args(), "--port", "http"), "invalid value for --port"},
        RefusedCase{"PortOutOfRange", with(supervisor_args(), "--port", "70000"), "invalid value for --port"},
        RefusedCase{"CtxSizeWithTrailingText", with(supervisor_args(), "--ctx-size", "4096k"),
                    "invalid value for --ctx-size"},
        RefusedCase{"UnknownChatTemplate", with(supervisor_args(), "--chat-template", "llama3"),
                    "invalid value for --chat-template"},
        RefusedCase{"StrayArgument", plus(supervisor_args(), {"extra"}), "unexpected argument extra"},
        RefusedCase{"NoModel", without(supervisor_args(), "--model"), "missing required option --model"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(FakeServerCommandLine, ListensOnTheRequestedFixedPort) {
    // Ask the kernel for a free port, release it, and hand it to the fake.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(probe);

    Launch launch;
    launch.args = supervisor_args(std::to_string(port));
    Fixture fake(std::nullopt, launch);
    EXPECT_EQ(fake.port(), port);
    const auto res = fake.client().Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// ---------------------------------------------------------------------------
// Lifecycle: signals and scripted start-up behaviour

class FakeServerSignals : public testing::TestWithParam<int> {};

TEST_P(FakeServerSignals, EndsCleanlyWhenIdle) {
    Fixture fake;
    fake.server().send_signal(GetParam());
    EXPECT_EQ(fake.server().exit_code(), 0) << fake.server().stderr_text();
}

TEST_P(FakeServerSignals, EndsCleanlyAndPromptlyInTheMiddleOfAStream) {
    // The second chunk is scripted far beyond the deadline below; the fake
    // must cut that pause short instead of finishing the stream first.
    Fixture fake(R"({"default_reply": {"pieces": ["one ", "two"], "delay_ms": [0, 0, 60000]}})");
    std::atomic<bool> got_first_piece{false};
    std::thread client([&] {
        auto c = fake.client();
        auto req = streamed_chat_request([&](const char*, std::size_t, uint64_t, uint64_t) {
            got_first_piece = true;
            return true;
        });
        c.send(req);
    });
    ASSERT_TRUE(eventually([&] { return got_first_piece.load(); }));
    const auto start = Clock::now();
    fake.server().send_signal(GetParam());
    EXPECT_EQ(fake.server().exit_code(5s), 0) << fake.server().stderr_text();
    EXPECT_LT(Clock::now() - start, 5s);
    client.join();
}

INSTANTIATE_TEST_SUITE_P(FakeServerLifecycle, FakeServerSignals, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("SIGTERM") : std::string("SIGINT");
                         });

TEST(FakeServerLifecycle, SigkillJustKillsIt) {
    Fixture fake;
    fake.server().send_signal(SIGKILL);
    const auto status = fake.server().wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(FakeServerLifecycle, ScriptedStartupFailureExitsBeforeListening) {
    TempDir dir;
    Launch launch;
    launch.script_path =
        dir.write("s.json", R"({"startup": {"exit_code": 1, "stderr": "error: failed to load model"}})");
    FakeServer server(launch);
    EXPECT_EQ(server.exit_code(), 1);
    EXPECT_NE(server.stderr_text().find("error: failed to load model"), std::string::npos);
    EXPECT_EQ(server.stdout_text().find("listening"), std::string::npos);
}

TEST(FakeServerLifecycle, ScriptedStderrFloodNeedsADrainingParent) {
    // 256 KiB is far more than a pipe holds; the fake only gets to listen
    // because this test drains its stderr.
    Fixture fake(R"({"startup": {"stderr_bytes": 262144, "listen_delay_ms": 20}})");
    EXPECT_TRUE(eventually([&] { return fake.server().stderr_text().size() >= 262144u; }));
    const auto res = fake.client().Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// ---------------------------------------------------------------------------
// Script problems

struct BadScriptCase {
    const char* name;
    std::optional<std::string> script;  // nullopt: the file does not exist
    const char* message;
};

class FakeServerBadScript : public testing::TestWithParam<BadScriptCase> {};

TEST_P(FakeServerBadScript, ExitsWithCode3AndSaysWhy) {
    TempDir dir;
    Launch launch;
    launch.script_path = GetParam().script ? dir.write("script.json", *GetParam().script)
                                           : (dir.path() / "missing.json").string();
    FakeServer server(launch);
    EXPECT_EQ(server.exit_code(), 3) << server.stderr_text();
    EXPECT_NE(server.stderr_text().find(GetParam().message), std::string::npos) << server.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    FakeServerScript, FakeServerBadScript,
    testing::Values(
        BadScriptCase{"MissingFile", std::nullopt, "cannot read script file"},
        BadScriptCase{"NotJson", "{\"replies\": [", "not valid JSON"},
        BadScriptCase{"NotAnObject", "[]", "script: expected an object"},
        BadScriptCase{"UnknownKey", R"({"reply": []})", "unknown key \"reply\""},
        BadScriptCase{"UnknownReplyKey", R"({"replies": [{"txt": "x"}]})", "replies[0]: unknown key \"txt\""},
        BadScriptCase{"BadHealthMode", R"({"health": "sometimes"})", "health: expected"},
        BadScriptCase{"NegativeDelay", R"({"replies": [{"delay_ms": -5}]})", "replies[0].delay_ms"},
        BadScriptCase{"FractionalDelay", R"({"replies": [{"initial_delay_ms": 1.5}]})",
                      "replies[0].initial_delay_ms"},
        BadScriptCase{"PiecesDisagreeWithText", R"({"replies": [{"text": "ab", "pieces": ["a", "c"]}]})",
                      "do not concatenate"},
        BadScriptCase{"ByteOutOfRange", R"({"replies": [{"chunks": [[65, 256]]}]})",
                      "replies[0].chunks[0][1]"},
        BadScriptCase{"EmptyChunk", R"({"replies": [{"chunks": ["data", ""]}]})", "replies[0].chunks[1]"},
        BadScriptCase{"ChunksAndChunkSize", R"({"replies": [{"chunks": ["x"], "chunk_size": 2}]})",
                      "not both"},
        BadScriptCase{"StatusOutOfRange", R"({"replies": [{"status": 999}]})", "replies[0].status"},
        BadScriptCase{"ZeroPace", R"({"replies": [{"pace_ms": 0}]})", "replies[0].pace_ms"},
        BadScriptCase{"PaceAndDelay", R"({"replies": [{"pace_ms": 16, "delay_ms": 5}]})", "not both"},
        BadScriptCase{"DefaultReplyWithMatch", R"({"default_reply": {"match": {"stream": true}}})",
                      "default_reply.match"}),
    [](const testing::TestParamInfo<BadScriptCase>& info) { return info.param.name; });

TEST(FakeServerScript, UnwritableRecordFileExitsWithCode3) {
    TempDir dir;
    Launch launch;
    launch.record_path = (dir.path() / "no-such-dir" / "r.jsonl").string();
    FakeServer server(launch);
    EXPECT_EQ(server.exit_code(), 3);
    EXPECT_NE(server.stderr_text().find("cannot open record file"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Health

constexpr const char* kLoadingBody =
    R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})";

struct HealthCase {
    const char* name;
    std::optional<std::string> script;
    std::vector<int> statuses;  // expected answer to each successive probe
};

class FakeServerHealth : public testing::TestWithParam<HealthCase> {};

TEST_P(FakeServerHealth, ProbesSeeTheScriptedStates) {
    Fixture fake(GetParam().script);
    auto client = fake.client();
    for (std::size_t i = 0; i < GetParam().statuses.size(); ++i) {
        const auto res = client.Get("/health");
        ASSERT_TRUE(res) << "probe " << i;
        EXPECT_EQ(res->status, GetParam().statuses[i]) << "probe " << i;
        EXPECT_EQ(json::parse(res->body),
                  json::parse(res->status == 200 ? R"({"status":"ok"})" : kLoadingBody))
            << "probe " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    FakeServerHealth, FakeServerHealth,
    testing::Values(HealthCase{"NoScript", std::nullopt, {200, 200}},
                    HealthCase{"HealthyAtOnce", R"({"health": "ok"})", {200, 200, 200}},
                    HealthCase{"HealthyAfterZeroProbes", R"({"health": {"ok_after": 0}})", {200}},
                    HealthCase{"HealthyAfterThreeProbes", R"({"health": {"ok_after": 3}})",
                               {503, 503, 503, 200, 200}},
                    HealthCase{"NeverHealthy", R"({"health": "never"})", {503, 503, 503, 503, 503, 503}}),
    [](const testing::TestParamInfo<HealthCase>& info) { return info.param.name; });

struct LoadingChatCase {
    const char* name;
    const char* script;
    int status;
};

class FakeServerLoadingChat : public testing::TestWithParam<LoadingChatCase> {};

TEST_P(FakeServerLoadingChat, ChatFollowsTheLoadingState) {
    Fixture fake(GetParam().script);
    const auto res = fake.client().Post("/v1/chat/completions", chat_body(false).dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, GetParam().status);
    if (GetParam().status == 503) {
        EXPECT_EQ(json::parse(res->body), json::parse(kLoadingBody));
    }
}

INSTANTIATE_TEST_SUITE_P(
    FakeServerHealth, FakeServerLoadingChat,
    testing::Values(LoadingChatCase{"RefusedWhileLoading", R"({"health": "never"})", 503},
                    LoadingChatCase{"RefusedBeforeEnoughProbes", R"({"health": {"ok_after": 2}})", 503},
                    LoadingChatCase{"ServedWhenAllowed",
                                    R"({"health": "never", "loading_blocks_chat": false})", 200}),
    [](const testing::TestParamInfo<LoadingChatCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Chat completions

TEST(FakeServerChat, NonStreamedRepliesFollowTheQueueThenTheDefault) {
    Fixture fake(R"({
        "replies": [{"text": "Première réponse 🙂"}, {"text": "Second"}],
        "default_reply": {"text": "Default"}
    })");
    auto client = fake.client();
    std::vector<std::string> texts;
    for (int i = 0; i < 4; ++i) {
        const auto res = client.Post("/v1/chat/completions", chat_body(false).dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
        const json body = json::parse(res->body);
        EXPECT_EQ(body, (json{{"choices", json::array({json{
                                              {"index", 0},
                                              {"message", json{{"role", "assistant"},
                                                               {"content", body["choices"][0]["message"]["content"]}}}}})}}))
            << "exact shape";
        texts.push_back(body["choices"][0]["message"]["content"]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Première réponse 🙂", "Second", "Default", "Default"}));
}

// Tokens as the fake counts them (a word each), the context it reports, and a
// prompt of the context's size or more refused as the real server refuses it.
TEST(FakeServerChat, CountsTokensReportsItsContextAndRefusesPromptsThatDoNotFit) {
    Fixture fake(R"({"replies": [{"text": "Kept for the prompt that fits"}]})");
    auto client = fake.client();
    const auto counted = client.Post("/tokenize", R"({"content": "one two  three\nfour"})", "application/json");
    ASSERT_TRUE(counted);
    ASSERT_EQ(counted->status, 200);
    EXPECT_EQ(json::parse(counted->body)["tokens"].size(), 4u);
    const auto props = client.Get("/props");
    ASSERT_TRUE(props);
    EXPECT_EQ(json::parse(props->body)["default_generation_settings"]["n_ctx"], 4096);

    // "You are helpful." is 3 tokens, the question 4089: 4092, with 2 × 4 + 3 for the template 4103.
    std::string question;
    for (int i = 0; i < 4089; ++i) question += "w ";
    const auto refused = client.Post("/v1/chat/completions", chat_body(false, question).dump(), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(json::parse(refused->body)["error"]["message"],
              "request (4103 tokens) exceeds the available context size (4096 tokens), try increasing it");
    const auto answered = client.Post("/v1/chat/completions", chat_body(false).dump(), "application/json");
    ASSERT_TRUE(answered);
    EXPECT_EQ(json::parse(answered->body)["choices"][0]["message"]["content"], "Kept for the prompt that fits");
}

struct StreamCase {
    const char* name;
    const char* reply;
    std::string text;
    std::vector<std::string> chunks = {};  // empty: one HTTP chunk per SSE event
    bool split_inside_utf8 = false;
    bool role_event = true;
    bool finish_event = false;
};

class FakeServerStream : public testing::TestWithParam<StreamCase> {};

TEST_P(FakeServerStream, DeltasConcatenateToTheTextAndChunksAreAsScripted) {
    const StreamCase& c = GetParam();
    Fixture fake(std::string(R"({"replies": [)") + c.reply + "]}");
    const RawResponse res = raw_chat(fake.port(), chat_body(true));

    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.count("content-type") ? res.headers.at("content-type") : "", "text/event-stream");
    EXPECT_TRUE(res.terminated) << "the chunked body must end with its last chunk";
    EXPECT_EQ(splits_inside_utf8(res.chunks), c.split_inside_utf8);

    const SseStream sse = parse_sse(res.body);
    EXPECT_TRUE(sse.well_formed) << res.body;
    EXPECT_TRUE(sse.done_last);
    EXPECT_EQ(sse.first_is_role, c.role_event);
    EXPECT_EQ(joined(sse.deltas), c.text);
    if (!c.chunks.empty()) {
        EXPECT_EQ(res.chunks, c.chunks);
    } else {
        const std::size_t events = (c.role_event ? 1 : 0) + sse.deltas.size() + (c.finish_event ? 1 : 0) + 1;
        EXPECT_EQ(res.chunks.size(), events) << "one HTTP chunk per SSE event";
    }
}

std::vector<std::string> every_byte(const std::string& bytes) {
    std::vector<std::string> single;
    for (char b : bytes) single.emplace_back(1, b);
    return single;
}

INSTANTIATE_TEST_SUITE_P(
    FakeServerChat, FakeServerStream,
    testing::Values(
        StreamCase{.name = "WordsFromText",
                   .reply = R"({"text": "Hello wörld, ça va?"})",
                   .text = "Hello wörld, ça va?"},
        StreamCase{.name = "ExplicitPieces",
                   .reply = R"({"pieces": ["Grü", "ße ", "🙂", "!"]})",
                   .text = "Grüße 🙂!",
                   .chunks = {sse_event({{"role", "assistant"}}), sse_event({{"content", "Grü"}}),
                              sse_event({{"content", "ße "}}), sse_event({{"content", "🙂"}}),
                              sse_event({{"content", "!"}}), "data: [DONE]\n\n"}},
        StreamCase{.name = "WithoutRoleEventWithFinishEvent",
                   .reply = R"({"text": "short answer", "role_event": false, "finish_event": true})",
                   .text = "short answer",
                   .role_event = false,
                   .finish_event = true},
        StreamCase{.name = "OneBytePerChunk",
                   .reply = R"({"text": "né", "chunk_size": 1})",
                   .text = "né",
                   .chunks = every_byte(sse_event({{"role", "assistant"}}) + sse_event({{"content", "né"}}) +
                                        "data: [DONE]\n\n"),
                   .split_inside_utf8 = true},
        StreamCase{.name = "ExactBytesSplitInsideLineAndCharacter",
                   .reply = R"({"role_event": false, "chunks": [
                        "data: {\"choices\":[{\"ind",
                        "ex\":0,\"delta\":{\"content\":\"caf", [195], [169, 34, 125, 125, 93, 125, 10],
                        "\ndata: [DONE]\n\n"]})",
                   .text = "café",
                   .chunks = {"data: {\"choices\":[{\"ind", "ex\":0,\"delta\":{\"content\":\"caf", "\xC3",
                              "\xA9\"}}]}\n", "\ndata: [DONE]\n\n"},
                   .split_inside_utf8 = true,
                   .role_event = false}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST(FakeServerChat, HttpClientReceivesEachScriptedChunkSeparately) {
    Fixture fake(R"({"replies": [{"chunks": [
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\"}}]}\n\ndata: {\"choi",
        "ces\":[{\"index\":0,\"delta\":{\"content\":\"", [226, 130], [172],
        "\"}}]}\n\ndata: [DONE]\n\n"], "delay_ms": 10}]})");
    std::vector<std::string> received;
    auto req = streamed_chat_request([&](const char* data, std::size_t size, uint64_t, uint64_t) {
        received.emplace_back(data, size);
        return true;
    });
    const auto res = fake.client().send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    // One callback per scripted chunk; "€" (E2 82 AC) arrives in two parts.
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[1], "ces\":[{\"index\":0,\"delta\":{\"content\":\"");
    EXPECT_EQ(received[2], "\xE2\x82");
    EXPECT_EQ(received[3], "\xAC");
    const SseStream sse = parse_sse(joined(received));
    EXPECT_TRUE(sse.first_is_role);
    EXPECT_TRUE(sse.done_last);
    EXPECT_EQ(joined(sse.deltas), "€");
}

struct ErrorCase {
    const char* name;
    bool stream;
    const char* reply;
    int status;
    std::string body;
    std::string content_type;
};

class FakeServerErrorReply : public testing::TestWithParam<ErrorCase> {};

TEST_P(FakeServerErrorReply, SendsTheStatusAndBodyInsteadOfAReply) {
    const ErrorCase& c = GetParam();
    Fixture fake(std::string(R"({"replies": [)") + c.reply + R"(], "default_reply": {"text": "after"}})");
    auto client = fake.client();
    const auto res = client.Post("/v1/chat/completions", chat_body(c.stream).dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);

    // The error used up its place in the queue.
    const auto next = client.Post("/v1/chat/completions", chat_body(false).dump(), "application/json");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    FakeServerChat, FakeServerErrorReply,
    testing::Values(
        ErrorCase{"ServerErrorWithJsonBody", false,
                  R"({"status": 500, "body": {"error": {"code": 500, "message": "boom", "type": "server_error"}}})",
                  500, R"({"error":{"code":500,"message":"boom","type":"server_error"}})",
                  "application/json; charset=utf-8"},
        ErrorCase{"ServerErrorOnAStream", true, R"({"status": 500, "body": {"error": "boom"}})", 500,
                  R"({"error":"boom"})", "application/json; charset=utf-8"},
        ErrorCase{"GeneratedBody", true, R"({"status": 503})", 503,
                  R"({"error":{"code":503,"message":"Scripted error 503","type":"server_error"}})",
                  "application/json; charset=utf-8"},
        ErrorCase{"PlainTextBody", false,
                  R"({"status": 429, "body": "slow down", "content_type": "text/plain"})", 429, "slow down",
                  "text/plain"},
        ErrorCase{"MalformedSuccessBody", false, R"({"body": "{\"choices\": ["})", 200, R"({"choices": [)",
                  "application/json; charset=utf-8"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

struct DisconnectCase {
    const char* name;
    int after_chunks;
};

class FakeServerDisconnect : public testing::TestWithParam<DisconnectCase> {};

TEST_P(FakeServerDisconnect, DropsTheConnectionAfterTheScriptedChunks) {
    const int k = GetParam().after_chunks;
    Fixture fake(R"({"replies": [{"pieces": ["a", "b", "c", "d"], "disconnect_after_chunks": )" +
                 std::to_string(k) + "}]}");
    const RawResponse res = raw_chat(fake.port(), chat_body(true));
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.terminated) << "no clean end of the chunked body";
    std::vector<std::string> expected{sse_event({{"role", "assistant"}})};
    for (const char* piece : {"a", "b", "c", "d"}) expected.push_back(sse_event({{"content", piece}}));
    expected.resize(static_cast<std::size_t>(k));
    EXPECT_EQ(res.chunks, expected);
    EXPECT_EQ(res.body.find("[DONE]"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(FakeServerChat, FakeServerDisconnect,
                         testing::Values(DisconnectCase{"BeforeAnyChunk", 0},
                                         DisconnectCase{"AfterTheRoleEvent", 1},
                                         DisconnectCase{"MidAnswer", 3}),
                         [](const testing::TestParamInfo<DisconnectCase>& info) { return info.param.name; });

TEST(FakeServerChat, HttpClientSeesTheDroppedStreamAsAFailure) {
    Fixture fake(R"({"replies": [{"pieces": ["a", "b"], "disconnect_after_chunks": 2}]})");
    std::string received;
    auto req = streamed_chat_request([&](const char* data, std::size_t size, uint64_t, uint64_t) {
        received.append(data, size);
        return true;
    });
    const auto res = fake.client().send(req);
    EXPECT_FALSE(res);
    EXPECT_NE(received.find("\"content\":\"a\""), std::string::npos);
    EXPECT_EQ(received.find("[DONE]"), std::string::npos);
}

struct ExitCase {
    const char* name;
    bool stream;
    const char* reply;
    int code;
    std::size_t chunks_before_exit;
};

class FakeServerScriptedExit : public testing::TestWithParam<ExitCase> {};

TEST_P(FakeServerScriptedExit, ProcessDiesMidRequest) {
    const ExitCase& c = GetParam();
    Fixture fake(std::string(R"({"replies": [)") + c.reply + "]}");
    const RawResponse res = raw_chat(fake.port(), chat_body(c.stream));
    EXPECT_EQ(fake.server().exit_code(), c.code);
    EXPECT_EQ(res.chunks.size(), c.chunks_before_exit);
    EXPECT_FALSE(res.terminated);
}

INSTANTIATE_TEST_SUITE_P(
    FakeServerChat, FakeServerScriptedExit,
    testing::Values(ExitCase{"BeforeAnswering", false, R"({"exit_process": 7})", 7, 0},
                    ExitCase{"AfterTwoChunks", true,
                             R"({"pieces": ["x", "y", "z"], "disconnect_after_chunks": 2, "exit_process": 9})",
                             9, 2}),
    [](const testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

TEST(FakeServerChat, ScriptedDelaysHoldBackTheAnswer) {
    Fixture fake(R"({"replies": [
        {"text": "late", "initial_delay_ms": 60},
        {"pieces": ["a", "b"], "delay_ms": [0, 40, 40]}
    ]})");
    auto client = fake.client();
    auto start = Clock::now();
    const auto late = client.Post("/v1/chat/completions", chat_body(false).dump(), "application/json");
    ASSERT_TRUE(late);
    EXPECT_GE(Clock::now() - start, 60ms);

    start = Clock::now();
    const RawResponse slow = raw_chat(fake.port(), chat_body(true));
    EXPECT_GE(Clock::now() - start, 80ms);
    EXPECT_EQ(joined(parse_sse(slow.body).deltas), "ab");
}

TEST(FakeServerChat, PacedStreamSendsItsWritesOnTheBeat) {
    // The role event, three pieces and [DONE]: five writes, the last four each a beat later.
    Fixture fake(R"({"replies": [{"pieces": ["a", "b", "c"], "pace_ms": 40}]})");
    const auto start = Clock::now();
    const RawResponse paced = raw_chat(fake.port(), chat_body(true));
    EXPECT_GE(Clock::now() - start, 160ms);
    EXPECT_EQ(joined(parse_sse(paced.body).deltas), "abc");
}

TEST(FakeServerChat, MatchPicksTheReplyMeantForTheRequest) {
    Fixture fake(R"({"replies": [
        {"text": "diagram", "match": {"stream": false, "contains": "mermaid"}},
        {"text": "plain", "match": {"stream": false}},
        {"text": "streamed", "match": {"stream": true}}
    ], "default_reply": {"text": "default"}})");
    auto client = fake.client();
    const auto text_of = [&](bool stream, const std::string& user) {
        if (stream) return joined(parse_sse(raw_chat(fake.port(), chat_body(true, user)).body).deltas);
        const auto res = client.Post("/v1/chat/completions", chat_body(false, user).dump(), "application/json");
        return res ? json::parse(res->body)["choices"][0]["message"]["content"].get<std::string>()
                   : std::string("<failed>");
    };
    EXPECT_EQ(text_of(true, "hi"), "streamed");
    EXPECT_EQ(text_of(false, "hi"), "plain");
    EXPECT_EQ(text_of(false, "draw a mermaid diagram"), "diagram");
    EXPECT_EQ(text_of(false, "draw a mermaid diagram"), "default");
}

struct BadRequestCase {
    const char* name;
    std::string body;
};

class FakeServerBadRequest : public testing::TestWithParam<BadRequestCase> {};

TEST_P(FakeServerBadRequest, RefusedWith400WithoutUsingAReply) {
    Fixture fake(R"({"replies": [{"text": "kept"}]})");
    auto client = fake.client();
    const auto res = client.Post("/v1/chat/completions", GetParam().body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body)["error"]["type"], "invalid_request_error");

    const auto next = client.Post("/v1/chat/completions", chat_body(false).dump(), "application/json");
    ASSERT_TRUE(next);
    EXPECT_EQ(json::parse(next->body)["choices"][0]["message"]["content"], "kept");
}

INSTANTIATE_TEST_SUITE_P(
    FakeServerChat, FakeServerBadRequest,
    testing::Values(BadRequestCase{"NotJson", "messages: hi"},
                    BadRequestCase{"NoMessages", R"({"stream": false})"},
                    BadRequestCase{"EmptyMessages", R"({"messages": []})"},
                    BadRequestCase{"MessageWithoutContent", R"({"messages": [{"role": "user"}]})"},
                    BadRequestCase{"UnknownRole", R"({"messages": [{"role": "bot", "content": "x"}]})"},
                    BadRequestCase{"StreamNotBoolean",
                                   R"({"messages": [{"role": "user", "content": "x"}], "stream": "yes"})"},
                    BadRequestCase{"MaxTokensNotInteger",
                                   R"({"messages": [{"role": "user", "content": "x"}], "max_tokens": 1.5})"}),
    [](const testing::TestParamInfo<BadRequestCase>& info) { return info.param.name; });

TEST(FakeServerChat, StreamAndNonStreamRequestsAreServedConcurrently) {
    // The stream sends a delta every 30 ms. Once its first delta is in, four
    // non-streamed requests (diagram-style) go out; each must be answered
    // while deltas are still missing. A server handling one request at a
    // time could only answer them after writing the whole stream.
    Fixture fake(R"({"replies": [
        {"pieces": ["1", "2", "3", "4", "5", "6", "7", "8"], "delay_ms": 30, "match": {"stream": true}}
    ], "default_reply": {"text": "graph TD; A-->B"}})");

    std::atomic<int> deltas_seen{0};
    std::string streamed;
    std::thread stream_thread([&] {
        auto req = streamed_chat_request([&](const char* data, std::size_t size, uint64_t, uint64_t) {
            streamed.append(data, size);
            deltas_seen = static_cast<int>(parse_sse(streamed).deltas.size());
            return true;
        });
        EXPECT_TRUE(fake.client().send(req));
    });
    ASSERT_TRUE(eventually([&] { return deltas_seen.load() > 0; }));

    std::vector<std::thread> others;
    std::atomic<int> answered_mid_stream{0};
    for (int i = 0; i < 4; ++i) {
        others.emplace_back([&] {
            const auto res =
                fake.client().Post("/v1/chat/completions", chat_body(false, "diagram").dump(), "application/json");
            const bool mid_stream = deltas_seen.load() < 8;
            if (res && res->status == 200 && mid_stream &&
                json::parse(res->body)["choices"][0]["message"]["content"] == "graph TD; A-->B") {
                ++answered_mid_stream;
            }
        });
    }
    for (auto& t : others) t.join();
    stream_thread.join();
    EXPECT_EQ(answered_mid_stream.load(), 4);
    EXPECT_EQ(joined(parse_sse(streamed).deltas), "12345678");
}

// ---------------------------------------------------------------------------
// Request record

TEST(FakeServerRecord, RecordsEveryRequestAsItArrives) {
    Fixture fake;
    auto client = fake.client();
    ASSERT_TRUE(client.Get("/health"));
    const json chat = chat_body(true, "Grüß dich");
    ASSERT_TRUE(client.Post("/v1/chat/completions", {{"X-Zentaro-Test", "yes"}}, chat.dump(),
                            "application/json"));
    ASSERT_TRUE(client.Post("/v1/chat/completions", "not json at all", "text/plain"));
    ASSERT_TRUE(client.Get("/v1/models"));

    const auto records = fake.records();
    ASSERT_EQ(records.size(), 5u);
    struct Expected {
        const char* method;
        const char* path;
        json body;
    };
    const std::vector<Expected> expected{{"GET", "/health", ""},
                                         {"POST", "/v1/chat/completions", chat},
                                         {"POST", "/v1/chat/completions", "not json at all"},
                                         {"GET", "/v1/models", ""}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json& r = records[i + 1];
        EXPECT_EQ(r.at("method"), expected[i].method) << i;
        EXPECT_EQ(r.at("path"), expected[i].path) << i;
        EXPECT_EQ(r.at("body"), expected[i].body) << i;
        EXPECT_TRUE(r.at("headers").contains("host")) << i;
        EXPECT_FALSE(r.at("headers").contains("remote_addr")) << i;
    }
    EXPECT_EQ(records[2]["headers"].value("x-zentaro-test", ""), "yes");
    EXPECT_EQ(records[2]["headers"].value("content-type", ""), "application/json");
    EXPECT_EQ(records[3]["headers"].value("content-type", ""), "text/plain");
}

TEST(FakeServerRecord, LineIsWrittenBeforeTheReplyIsSent) {
    // The reply is held back far beyond the deadline; the record line must
    // already be readable, then SIGTERM cuts the wait short.
    Fixture fake(R"({"replies": [{"text": "slow", "initial_delay_ms": 60000}]})");
    std::thread client([&] {
        fake.client().Post("/v1/chat/completions", chat_body(false, "slow one").dump(), "application/json");
    });
    EXPECT_TRUE(eventually([&] {
        const auto records = fake.records();
        return records.size() == 2 &&
               records[1]["body"]["messages"][1]["content"] == "slow one";
    }));
    fake.server().send_signal(SIGTERM);
    EXPECT_EQ(fake.server().exit_code(), 0);
    client.join();
}

}  // namespace
