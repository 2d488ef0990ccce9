// Chat streaming figures: how much core CPU time one streamed piece costs on
// its way from the socket to the token callback, and how fast the engine
// relays a long stream compared with the curl program reading the same one.
//   bench_stream FAKE_LLAMA_SERVER
// The stand-in server streams 100,000 one-token events as fast as it can;
// it is a separate process, so its own work is not counted. The clients take
// turns, 3 runs each; the figures use the fastest run of each and the least
// CPU time. Prints tab-separated rows: name, value, unit, target.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/event_loop.hpp"
#include "base/timer.hpp"
#include "app/core.hpp"
#include "engine/inference_engine.hpp"
#include "support/isolated_core.hpp"
#include "support/await.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Wall = std::chrono::steady_clock;

constexpr int kPieces = 100000;
constexpr int kRuns = 3;
constexpr std::string_view kPrompt = "Count to a hundred thousand.";
constexpr std::string_view kListening = "listening on 127.0.0.1:";

// The stand-in server and the temporary folder, gone however the run ends.
struct Fixture {
  fs::path root;
  pid_t server = -1;

  ~Fixture() { clean(); }
  void clean() {
    if (server > 0) {
      ::kill(server, SIGTERM);
      int status = 0;
      ::waitpid(server, &status, 0);
      server = -1;
    }
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
    root.clear();
  }
};

Fixture* g_fixture = nullptr;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_stream: %s\n", what.c_str());
  if (g_fixture) g_fixture->clean();
  std::_Exit(1);
}

double seconds(Wall::duration d) { return std::chrono::duration<double>(d).count(); }

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(usage.ru_utime) + tv(usage.ru_stime);
}

void row(const char* name, double value, const char* unit, const char* target) {
  std::printf("%s\t%.3f\t%s\t%s\n", name, value, unit, target);
  std::fflush(stdout);
}

// What the engine sends for a one-message conversation, byte for byte.
std::string chat_body() {
  nlohmann::ordered_json body;
  body["messages"] = std::vector<zentaro::ChatMessage>{{"user", std::string(kPrompt)}};
  body["temperature"] = 0.3;
  body["max_tokens"] = 8192;
  body["top_p"] = 0.85;
  body["stream"] = true;
  return body.dump();
}

void write_script(const fs::path& path) {
  nlohmann::json reply;
  reply["pieces"] = std::vector<std::string>(kPieces, "t");
  reply["role_event"] = false;
  nlohmann::json script;
  script["default_reply"] = std::move(reply);
  std::ofstream out(path);
  out << script.dump();
  if (!out.flush()) fail("cannot write the script");
}

// Starts the stand-in server on a port of its choosing and returns that port
// once it says it is listening. Its stderr (one line per request) is dropped.
int start_server(Fixture& fixture, const char* program, const fs::path& script) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("FAKE_LLAMA_")) env_text.emplace_back(*e);
  env_text.push_back("FAKE_LLAMA_SCRIPT=" + script.string());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  // Port 0: the server picks a free one and names it in its first line.
  std::vector<std::string> arg_text = {program,
                                       "--model", "/x.gguf",
                                       "--host", "127.0.0.1",
                                       "--port", "0",
                                       "--ctx-size", "8192",
                                       "--batch-size", "512",
                                       "--threads", "1",
                                       "--n-gpu-layers", "0"};
  std::vector<char*> args;
  for (auto& a : arg_text) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&fixture.server, program, &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    fixture.server = -1;
    ::close(out[0]);
    fail(std::string("cannot run ") + program);
  }

  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  const auto at = line.find(kListening);
  if (at == std::string::npos) fail("the server did not start: '" + line + "'");
  const int port = std::atoi(line.c_str() + at + kListening.size());
  if (port <= 0) fail("the server named no port: '" + line + "'");
  return port;
}

double run_curl(int port, const std::string& body) {
  std::vector<std::string> arg_text = {"curl",     "-sN",
                                       "-o",       "/dev/null",
                                       "-X",       "POST",
                                       "-H",       "Content-Type: application/json",
                                       "--data",   body,
                                       "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions"};
  std::vector<char*> args;
  for (auto& a : arg_text) args.push_back(a.data());
  args.push_back(nullptr);
  const auto t0 = Wall::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) fail("cannot run curl");
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double elapsed = seconds(Wall::now() - t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("curl failed");
  return elapsed;
}

struct Tally {
  int pieces = 0;
  std::size_t bytes = 0;
  int ends = 0;
};

asio::awaitable<int> stream_once(zentaro::InferenceEngine& engine, Tally& tally) {
  std::vector<zentaro::ChatMessage> messages{{"user", std::string(kPrompt)}};
  zentaro::TokenCallback on_token = [&tally](std::string_view text, bool done) {
    if (done) {
      ++tally.ends;
    } else {
      ++tally.pieces;
      tally.bytes += text.size();
    }
  };
  auto cancel = zentaro::make_cancel_handle();
  auto streamed = engine.chat("bench", std::move(messages), std::move(on_token), std::move(cancel));
  auto outcome = co_await std::move(streamed);
  if (!outcome) fail("the stream failed: " + outcome.error());
  co_return tally.pieces;
}

// The benchmark starts the server itself; the engine only streams from it.
struct NoServer final : zentaro::ServerControl {
  asio::awaitable<zentaro::Result<std::uint64_t>> start_server(std::string, std::uint64_t) override {
    co_return std::uint64_t{1};
  }
  asio::awaitable<zentaro::Result<void>> stop_server() override { co_return zentaro::Result<void>{}; }
  zentaro::Subscription on_server_end(std::function<void(const zentaro::ServerEnd&)>) override { return {}; }
};

struct EngineRun {
  double wall;
  double cpu;
};

EngineRun run_engine(zentaro::CoreLoop& loop, zentaro::InferenceEngine& engine) {
  Tally tally;
  const double cpu0 = cpu_seconds();
  const auto t0 = Wall::now();
  zentaro::testing::await_on(loop, stream_once(engine, tally));
  const double wall = seconds(Wall::now() - t0);
  const double cpu = cpu_seconds() - cpu0;
  if (tally.pieces != kPieces || tally.bytes != static_cast<std::size_t>(kPieces) || tally.ends != 1)
    fail("the engine relayed " + std::to_string(tally.pieces) + " piece(s), " + std::to_string(tally.bytes) +
         " byte(s), " + std::to_string(tally.ends) + " end(s)");
  return {wall, cpu};
}

// A llama-server that "starts" at once and stays until it is ended, so the
// engine, which hears of a server's end at once, takes the load as done; the
// server that answers is already listening on the port.
void stand_in_server(const fs::path& file) {
  std::ofstream(file) << "#!/bin/sh\nexec sleep 1000000\n";
  fs::permissions(file, fs::perms::owner_all);
}

// The page's side of a question: every state patch serialised as the
// browser-mode shell sends it, the reply's pieces counted. Core loop only.
class PageSide final : public zentaro::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override {
    if (name != "state") return;
    bytes += payload.dump().size();
    for (const auto& op : payload["ops"]) {
      // Pieces of one turn travel joined: count their one-character texts.
      if (op["op"] == "append" && op["path"].size() == 1 && op["path"][0] == "streamingContent") {
        pieces += static_cast<int>(op["value"].get_ref<const std::string&>().size());
      }
    }
  }
  std::atomic<int> pieces{0};
  std::atomic<std::size_t> bytes{0};
};

struct QuestionRun {
  double wall;
  double cpu;
};

nlohmann::json call(zentaro::Core& core, const std::string& name, nlohmann::json args) {
  std::promise<zentaro::Result<nlohmann::json>> done;
  core.invoke(name, std::move(args), [&](zentaro::Result<nlohmann::json> r) { done.set_value(std::move(r)); });
  auto r = done.get_future().get();
  if (!r) fail(name + ": " + r.error());
  return r.value();
}

QuestionRun ask(zentaro::Core& core, PageSide& page) {
  auto call = [&](const std::string& name, nlohmann::json args) { return ::call(core, name, std::move(args)); };
  call("startNewChat", nlohmann::json::object());
  page.pieces = 0;
  const double cpu0 = cpu_seconds();
  const auto t0 = Wall::now();
  call("sendMessage", {{"text", std::string(kPrompt)}});
  call("getState", nlohmann::json::object());  // sends the patches of the last turn
  const double wall = seconds(Wall::now() - t0);
  const double cpu = cpu_seconds() - cpu0;
  if (page.pieces != kPieces) fail("the page saw " + std::to_string(page.pieces.load()) + " pieces");
  return {wall, cpu};
}

// A question through the whole core: the pipeline, the engine, both actions
// per piece, the patches serialised for the page. The server runs already.
std::vector<QuestionRun> ask_through_core(const fs::path& root, int port, int runs) {
  const fs::path data = root / "data", app = root / "app";
  fs::create_directories(data / "models");
  fs::create_directories(app / "bin");
  std::ofstream(data / "models/zentarogpt.gguf") << "gguf";
  stand_in_server(app / "llama-server");  // the server above answers
  auto options = zentaro::testing::isolated_core(data);
  options.resource_dir = [app]() -> zentaro::Result<fs::path> { return app; };
  options.server_port = port;
  PageSide page;
  zentaro::Core core(std::move(options));
  core.attach_events(&page);
  for (int i = 0; i < 2000 && call(core, "getState", nlohmann::json::object())["state"]["activeModelId"].is_null(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ask(core, page);  // loads the model
  std::vector<QuestionRun> out;
  for (int i = 0; i < runs; ++i) out.push_back(ask(core, page));
  core.shutdown();
  return out;
}

// How long the pipeline takes before the server sees the request: a server
// in this process notes when each chat request arrives and answers at once.
double pipeline_overhead_ms(const fs::path& root) {
  httplib::Server server;
  std::mutex mutex;
  Wall::time_point arrived;
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      arrived = Wall::now();
    }
    res.set_content("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n",
                    "text/event-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  const fs::path data = root / "overhead-data", app = root / "overhead-app";
  fs::create_directories(data / "models");
  fs::create_directories(app / "bin");
  std::ofstream(data / "models/zentarogpt.gguf") << "gguf";
  stand_in_server(app / "llama-server");
  auto options = zentaro::testing::isolated_core(data);
  options.resource_dir = [app]() -> zentaro::Result<fs::path> { return app; };
  options.server_port = port;
  std::vector<double> overheads;
  {
    zentaro::Core core(std::move(options));
    for (int i = 0; i < 2000 && call(core, "getState", nlohmann::json::object())["state"]["activeModelId"].is_null(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    call(core, "sendMessage", {{"text", "warm up"}});  // loads the model
    for (int i = 0; i < 21; ++i) {
      call(core, "startNewChat", nlohmann::json::object());
      const auto t0 = Wall::now();
      call(core, "sendMessage", {{"text", std::string(kPrompt)}});
      std::lock_guard lock(mutex);
      overheads.push_back(std::chrono::duration<double, std::milli>(arrived - t0).count());
    }
    core.shutdown();
  }
  server.stop();
  serving.join();
  std::sort(overheads.begin(), overheads.end());
  return overheads[overheads.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_stream FAKE_LLAMA_SERVER\n");
    return 2;
  }
  Fixture fixture;
  g_fixture = &fixture;
  std::string pattern = (fs::temp_directory_path() / "zentaro-bench-stream-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("cannot create a temporary folder");
  fixture.root = pattern;
  const fs::path script = fixture.root / "script.json";
  write_script(script);
  const int port = start_server(fixture, argv[1], script);
  const std::string body = chat_body();

  // The two clients take turns, so a slow spell of the machine hits both.
  double best_curl = 1e9;
  double best_engine = 1e9;
  double least_cpu = 1e9;
  {
    zentaro::WorkerPool pool(2);
    zentaro::CoreLoop loop;
    NoServer server;
    zentaro::SteadyTimer timer;
    zentaro::InferenceEngine engine({.server = &server, .pool = pool.executor(), .port = port, .timer = &timer});
    for (int i = 0; i < kRuns; ++i) {
      best_curl = std::min(best_curl, run_curl(port, body));
      const auto run = run_engine(loop, engine);
      best_engine = std::min(best_engine, run.wall);
      least_cpu = std::min(least_cpu, run.cpu);
    }
    loop.stop();
    pool.stop();
  }

  row("chat streaming: CPU time per piece, socket to callback", least_cpu / kPieces * 1e6, "us", "<= 5");
  row("chat streaming: pieces per second vs curl -N on the same stream",
      (kPieces / best_engine) / (kPieces / best_curl), "x", ">= 0.8");

  const auto questions = ask_through_core(fixture.root, port, kRuns);
  double least_question_cpu = 1e9, best_question = 1e9;
  for (const auto& q : questions) {
    least_question_cpu = std::min(least_question_cpu, q.cpu);
    best_question = std::min(best_question, q.wall);
  }
  row("question: sendMessage to the chat request at the server, model loaded (median of 21)",
      pipeline_overhead_ms(fixture.root), "ms", "<= 5");
  row("question: process CPU per piece, socket through both actions to the serialised patch",
      least_question_cpu / kPieces * 1e6, "us", "<= 10");
  row("question: pieces per second reaching the page's side vs curl -N on the same stream",
      (kPieces / best_question) / (kPieces / best_curl), "x", ">= 0.8");
  g_fixture = nullptr;
  return 0;
}
