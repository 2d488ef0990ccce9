// The inference server supervisor: the pure choices as tables, then real
// starts of the fake llama-server placed where the program looks for it.

#include "host/server_supervisor.hpp"
#include "host/child_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/core.hpp"
#include "base/log.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"

// Compares the functions that build llama-server's arguments and environment with fixed
// expectations, then drives a ServerSupervisor over a temporary folder that the fixture lays out.
// A start fills the shared slot, the fake server writes what it was started with to a record file,
// and its output reaches app_log, where an extra sink collects it for the tests. These effects
// come from another process and may arrive after the call returns, so the tests poll for them with
// eventually. environ is this process's own environment, which one test compares with the child's.
extern char** environ;

namespace zentaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Folder names count as much as the file name: "Graphics" contains "phi" and so gives phi3. Where
// several names match, order decides: gemma wins over phi. The shared models folder contains
// "zentaro", which alone gives chatml, so its gemma, phi and llama rows also show that these names
// win over it. A path without a match adds no arguments.
TEST(ChatTemplate, ChosenFromTheLowerCasedWholePath) {
  const std::string models = "/home/ana/.local/share/com.zentarogpt.app/models/";
  const std::pair<std::string, Strings> cases[] = {
      {models + "zentarogpt.gguf", {"--chat-template", "chatml", "--no-jinja"}},
      {models + "qwen2.5-coder-1.5b.gguf", {"--chat-template", "chatml", "--no-jinja"}},
      {models + "qwen2.5-coder-7b.gguf", {"--chat-template", "chatml", "--no-jinja"}},
      {models + "gemma-2-2b.gguf", {"--chat-template", "gemma", "--no-jinja"}},
      {models + "phi-3.5-mini.gguf", {"--chat-template", "phi3", "--no-jinja"}},
      {models + "llama-3.2-1b.gguf", {}},
      {models + "llama-3.2-3b.gguf", {}},
      {models + "llama-3.1-8b.gguf", {}},
      {models + "tinyllama-1.1b.gguf", {}},
      {"/m/My-QwEn-Model.gguf", {"--chat-template", "chatml", "--no-jinja"}},
      {"/m/GEMMA.gguf", {"--chat-template", "gemma", "--no-jinja"}},
      {"/m/gemma-phi.gguf", {"--chat-template", "gemma", "--no-jinja"}},
      {"/data/Graphics/model.gguf", {"--chat-template", "phi3", "--no-jinja"}},
      {"/data/ZENTARO/model.gguf", {"--chat-template", "chatml", "--no-jinja"}},
      {"/data/ΦΙΛΟΣ/Ｑwen.gguf", {}},  // full-width letters are other letters
  };
  for (const auto& [path, args] : cases) EXPECT_EQ(chat_template_args(path), args) << path;
}

// Half the physical cores, rounded down but at least one: 3 gives 1, and 1 also gives 1 instead of
// 0. An unknown count gives 2.
TEST(HardwareDefaults, ThreadsFromPhysicalCores) {
  const std::pair<std::optional<unsigned>, unsigned> cases[] = {
      {1u, 1u}, {2u, 1u}, {3u, 1u}, {4u, 2u}, {8u, 4u}, {16u, 8u}, {std::nullopt, 2u}};
  for (const auto& [cores, threads] : cases) EXPECT_EQ(default_threads(cores), threads);
}

// No report at all gives 35 layers, while a report without a usable number gives 15. The limit is
// exclusive: 8000000000 still gives 15 and 8000000001 gives 25. A line counts only if all of it,
// apart from surrounding blanks, is a number, so "9e9" and "9 000 000 000" are passed over, but a
// leading plus is accepted.
TEST(HardwareDefaults, GpuLayersFromAdapterMemory) {
  // The literal with \xfe is split in two because a hex escape takes in every hex digit that
  // follows; unsplit, the 9 would become part of it.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 35},
      {"AdapterRAM  \r\n8000000000  \r\n\r\n", 15},
      {"AdapterRAM\r\n8000000001\r\n", 25},
      {"AdapterRAM\r\n", 15},
      {"", 15},
      {"4294967296\n12000000000\n", 25},
      {"+9000000000\n", 25},
      {"18446744073709551616\n", 15},  // too large for 64 bits: skipped
      {"9e9\n-9000000000\n9 000 000 000\n", 15},
      {"\xff\xfe" "9000000000\n", 15},
  };
  for (const auto& [report, layers] : cases) EXPECT_EQ(default_gpu_layers(report), layers) << report.value_or("none");
}

TEST(ServerArguments, FixedOrderAndDefaults) {
  // The last two parameters are fallbacks for values the request leaves out, here 4 threads and 35
  // layers. The path with a space stays one argument.
  EXPECT_EQ(server_arguments({.model_path = "/m/Qwen 2.gguf"}, 8080, 4, 35),
            (Strings{"--model", "/m/Qwen 2.gguf", "--host", "127.0.0.1", "--port", "8080", "--ctx-size", "4096",
                     "--batch-size", "512", "--chat-template", "chatml", "--no-jinja", "--threads", "4",
                     "--n-gpu-layers", "35"}));
  // A request for 0 layers is a real choice and not a missing value, so the fallback of 35 is not
  // used. The llama path has no template, so those arguments are left out entirely and the later
  // ones move up.
  EXPECT_EQ(server_arguments({.model_path = "/m/llama.gguf", .n_ctx = 8192, .n_threads = 3, .n_gpu_layers = 0}, 9001,
                             4, 35),
            (Strings{"--model", "/m/llama.gguf", "--host", "127.0.0.1", "--port", "9001", "--ctx-size", "8192",
                     "--batch-size", "512", "--threads", "3", "--n-gpu-layers", "0"}));
}

// An imported file runs with its own template and at most its trained context
// (here a copy of the tiny model that says it was trained for 2,048 tokens).
TEST(ServerArguments, AnImportedModelTakesItsOwnTemplateAndContext) {
  const auto dir = fs::temp_directory_path() / ("zentaro-imported-args-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ifstream in(TINY_TEST_MODEL, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const std::string key = "llama.context_length";
  const auto at = bytes.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::uint32_t trained = 2048;  // after the key: its type (4 bytes), then the value
  // Overwrites the four value bytes in place, so the file keeps its length and everything after
  // them keeps its offset. memcpy is used because the position in the string need not be aligned
  // for a 32-bit integer.
  std::memcpy(bytes.data() + at + key.size() + 4, &trained, sizeof trained);
  const fs::path model = dir / "imported-0123456789ab.gguf";
  std::ofstream(model, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The folder name contains "zentaro", which by the path rule would mean chatml, yet --jinja is
  // expected: the file's own template goes first. The requested 8192 is cut to the trained 2048.
  EXPECT_EQ(server_arguments({.model_path = model.string(), .n_ctx = 8192}, 8080, 2, 0),
            (Strings{"--model", model.string(), "--host", "127.0.0.1", "--port", "8080", "--ctx-size", "2048",
                     "--batch-size", "512", "--jinja", "--threads", "2", "--n-gpu-layers", "0"}));
  // Index 7 is the value after --ctx-size. A request below the trained size stays as it is, so
  // 2048 is a ceiling and not a replacement.
  EXPECT_EQ(server_arguments({.model_path = model.string(), .n_ctx = 1024}, 8080, 2, 0)[7], "1024");
  fs::remove_all(dir);
}

// Descriptors the program holds (here a pipe opened without close-on-exec, as a
// library might) never reach a child: it sees its three pipes, and ls its directory.
TEST(ChildProcessSpawn, TheChildInheritsOnlyItsOwnPipes) {
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);
  auto child = ChildProcess::spawn({.program = "/bin/ls", .args = {"-1", "/proc/self/fd"}, .pipe_stdio = true});
  ASSERT_TRUE(child.ok()) << child.error();
  // take_stdout hands the descriptor over, so the test has to close it.
  const int out = child->take_stdout();
  std::string listing;
  char buffer[256];
  // A read may return only part of the listing, so it goes on until 0, which comes once the
  // child's end of the pipe is closed.
  for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) listing.append(buffer, n);
  close(out);
  close(leaked[0]);
  close(leaked[1]);
  EXPECT_EQ(listing, "0\n1\n2\n3\n");
}

TEST(ServerEnvironment, OnlyPathChanges) {
  std::string a = "HOME=/h", b = "PATH=/usr/bin:/bin", c = "LANG=C";
  // The array ends with a null pointer, as environ does, since no length is passed along.
  char* env[] = {a.data(), b.data(), c.data(), nullptr};
  // The folder goes in front of the old search path, and the PATH entry moves to the end while the
  // others keep their order.
  EXPECT_EQ(server_environment("/opt/z/bin", env), (Strings{"HOME=/h", "LANG=C", "PATH=/opt/z/bin:/usr/bin:/bin"}));
  char* no_path[] = {a.data(), nullptr};
  EXPECT_EQ(server_environment("/opt/z/bin", no_path), (Strings{"HOME=/h", "PATH=/opt/z/bin:"}));
}

// Makes the defaults independent of the machine running the tests: 8 cores give 4 threads, and no
// memory report gives 35 layers. These are the 4 and 35 expected in the full command line below.
struct FixedProbe final : HardwareProbe {
  std::optional<unsigned> physical_cores() override { return 8; }
  std::optional<std::string> video_memory_report() override { return std::nullopt; }
};

using testing::eventually;

bool process_gone(pid_t pid) {
  // A child that has ended but was not reaped still accepts signal 0, so ESRCH appears only after
  // the supervisor has both ended and reaped it. That can take a moment, hence the polling.
  return eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; });
}

// A folder laid out like the program's own: llama-server beside it, bin/.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep the folders of parallel runs and of different tests apart.
    root = fs::temp_directory_path() / ("zentaro-supervisor-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    // A link lets a test remove or replace the server in this folder without touching the built
    // fake.
    fs::create_symlink(FAKE_LLAMA_SERVER_PATH, root / "llama-server");
    record = root / "requests.jsonl";
    // Set before any start, because the child gets its environment from this process.
    setenv("FAKE_LLAMA_RECORD", record.c_str(), 1);
    log = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
    app_log()->sinks().push_back(log);
  }
  void TearDown() override {
    // Ends a child the test left running while its folder and record file still exist.
    supervisor.kill_at_exit();
    auto& sinks = app_log()->sinks();
    // Takes out only this fixture's sink and leaves the others. It writes into log_text, which
    // dies with the fixture, so app_log must not keep it.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log), sinks.end());
    fs::remove_all(root);
  }

  pid_t held_pid() {
    auto guard = state.lock();
    // An empty slot gives -1. The pid is copied out, so the lock is free again when this returns.
    return guard->handle() ? guard->handle()->pid() : -1;
  }
  // The first line the fake wrote: its command line, folder and environment.
  json started_with() {
    json first;
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(record);
      std::string line;
      if (!std::getline(in, line)) return false;
      // The file may be missing or its first line half written when this looks. With exceptions
      // turned off, a broken line parses to a discarded value and the polling goes on.
      first = json::parse(line, nullptr, false);
      return !first.is_discarded();
    }));
    return first;
  }
  std::string logged() {
    std::lock_guard lock(log_mutex);
    return log_text.str();
  }

  fs::path root, record;
  std::mutex log_mutex;
  std::ostringstream log_text;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log;
  FixedProbe probe;
  int port = testing::free_port();
  // Must stay above supervisor, as must probe and port: members are built in this order and
  // destroyed in reverse, so what the supervisor refers to outlives it.
  InferenceServerState state;
  // root is still empty when this is built, since SetUp fills it later. The lambda reads it at the
  // time of the call, where a copied path would stay empty.
  ServerSupervisor supervisor{state, {.resource_dir = [this]() -> Result<fs::path> { return root; },
                                      .port = port,
                                      .probe = &probe}};
};

TEST_F(SupervisorTest, StartsTheProgramBesideTheExecutableWithItsExactCommandLine) {
  auto started = supervisor.start_blocking({.model_path = "/models/Qwen2.5 Coder.gguf", .n_ctx = 8192});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started.value(), port);

  json first = started_with();
  EXPECT_EQ(first["argv"].get<Strings>(),
            (Strings{(root / "llama-server").string(), "--model", "/models/Qwen2.5 Coder.gguf", "--host", "127.0.0.1",
                     "--port", std::to_string(port), "--ctx-size", "8192", "--batch-size", "512", "--chat-template",
                     "chatml", "--no-jinja", "--threads", "4", "--n-gpu-layers", "35"}));
  // The child reports its folder with links resolved, and the temporary folder may lie behind one,
  // so the expected path is resolved as well.
  EXPECT_EQ(fs::path(first["cwd"].get<std::string>()), fs::canonical(root / "bin"));

  // The environment differs from ours only in PATH.
  Strings ours, theirs = first["env"].get<Strings>();
  // environ already contains FAKE_LLAMA_RECORD from SetUp, so that entry is compared too.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("PATH=", 0) != 0) ours.emplace_back(*e);
  std::string child_path;
  // Removes PATH from the child's list and keeps its value, the text after the five characters of
  // "PATH=", for the separate check below.
  std::erase_if(theirs, [&](const std::string& kv) {
    if (kv.rfind("PATH=", 0) != 0) return false;
    child_path = kv.substr(5);
    return true;
  });
  // Both lists are sorted because only the entries matter here, not their order.
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(theirs, ours);
  EXPECT_EQ(child_path, (root / "bin").string() + ":" + std::getenv("PATH"));
  EXPECT_EQ(supervisor.status_blocking().value(), true);
}

TEST_F(SupervisorTest, StartWhileRunningReplacesTheOldChild) {
  ASSERT_TRUE(supervisor.start_blocking({.model_path = "/m/a.gguf"}).ok());
  // Read between the two starts, because the second one puts a new handle into the slot.
  const pid_t first = held_pid();
  ASSERT_TRUE(supervisor.start_blocking({.model_path = "/m/b.gguf"}).ok());
  const pid_t second = held_pid();
  EXPECT_NE(first, second);
  EXPECT_TRUE(process_gone(first));
  EXPECT_EQ(kill(second, 0), 0);
}

TEST_F(SupervisorTest, StopTwiceGivesTrueThenFalse) {
  ASSERT_TRUE(supervisor.start_blocking({.model_path = "/m/a.gguf"}).ok());
  const pid_t pid = held_pid();
  EXPECT_EQ(supervisor.stop_blocking().value(), true);
  EXPECT_TRUE(process_gone(pid));
  // The answer tells whether there was something to stop. The first call emptied the slot, so the
  // second gives false and is not an error.
  EXPECT_EQ(supervisor.stop_blocking().value(), false);
  EXPECT_EQ(supervisor.status_blocking().value(), false);
}

TEST_F(SupervisorTest, FailedSpawnLeavesNothingRunning) {
  ASSERT_TRUE(supervisor.start_blocking({.model_path = "/m/a.gguf"}).ok());
  const pid_t running = held_pid();

  fs::remove(root / "llama-server");
  auto r = supervisor.start_blocking({.model_path = "/m/b.gguf"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to spawn sidecar: No such file or directory (os error 2)");
  // The old server is ended even though its replacement cannot start, so a failed start leaves the
  // slot empty and does not fall back to the earlier model.
  EXPECT_TRUE(process_gone(running));
  EXPECT_EQ(supervisor.status_blocking().value(), false);

  // Without the bin folder the child cannot start either.
  fs::create_symlink(FAKE_LLAMA_SERVER_PATH, root / "llama-server");
  // The child is started in this folder, so its absence fails the start although the program is
  // back in place.
  fs::remove(root / "bin");
  r = supervisor.start_blocking({.model_path = "/m/b.gguf"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to spawn sidecar: ", 0), 0u) << r.error();
}

TEST_F(SupervisorTest, OutputIsDrainedIntoTheLogAndTheEndIsLogged) {
  ASSERT_TRUE(supervisor.start_blocking({.model_path = "/m/a.gguf"}).ok());
  EXPECT_TRUE(eventually([&] { return logged().find("llama-server: fake-llama-server listening on") != std::string::npos; }))
      << logged();
  EXPECT_NE(logged().find("llama-server stderr: fake-llama-server: starting"), std::string::npos) << logged();
  ASSERT_EQ(supervisor.stop_blocking().value(), true);
  // A child ended by a signal has no exit code, hence status=none beside signal 9, which is
  // SIGKILL. The line can appear after stop has returned, so it is polled for.
  EXPECT_TRUE(eventually([&] {
    return logged().find("llama-server terminated: status=none (signal 9)") != std::string::npos;
  })) << logged();
}

TEST_F(SupervisorTest, ChildThatExitsByItselfIsStillHeld) {
  // The link has to go first: opening it for writing would follow it and overwrite the fake server
  // itself.
  fs::remove(root / "llama-server");
  std::ofstream(root / "llama-server") << "#!/bin/sh\nexit 3\n";
  // A newly written file has no execute permission, and without it the script could not be
  // started.
  fs::permissions(root / "llama-server", fs::perms::owner_all);
  ASSERT_TRUE(supervisor.start_blocking({.model_path = "/m/a.gguf"}).ok());
  // Waiting for the logged end makes sure that the status below is asked about a child that is
  // already gone.
  EXPECT_TRUE(eventually([&] { return logged().find("llama-server terminated: status=3") != std::string::npos; }))
      << logged();
  EXPECT_EQ(supervisor.status_blocking().value(), true);
  EXPECT_EQ(supervisor.stop_blocking().value(), true);
}

// The end of every child is told the moment it happens, with how it ended
// and its last lines of standard error; the start that made it is named.
TEST_F(SupervisorTest, EveryChildsEndIsToldWithItsLastStandardErrorLines) {
  std::mutex mutex;
  std::vector<ServerEnd> ends;
  supervisor.on_server_end([&](const ServerEnd& end) {
    // The listener may run on another thread than the test, so ends is touched only under this
    // mutex, here and in told.
    std::lock_guard lock(mutex);
    ends.push_back(end);
  });
  // Declared after mutex and ends, so it is destroyed before them and takes the listener off while
  // they still exist. This also holds when an ASSERT leaves the test early; otherwise the kill in
  // TearDown could call a listener whose locals are gone.
  struct Unlisten {
    ServerSupervisor& supervisor;
    ~Unlisten() { supervisor.on_server_end(nullptr); }
  } unlisten{supervisor};
  auto told = [&] {
    std::lock_guard lock(mutex);
    return ends;
  };
  fs::remove(root / "llama-server");
  std::string script = "#!/bin/sh\n";
  for (int i = 1; i <= 30; ++i) script += "echo 'loading line " + std::to_string(i) + "' >&2\n";
  script += "echo 'error: this is no model' >&2\nexit 3\n";
  std::ofstream(root / "llama-server") << script;
  fs::permissions(root / "llama-server", fs::perms::owner_all);
  // launch_blocking is used here because its result carries the server number that the reported
  // end must match.
  auto first = supervisor.launch_blocking({.model_path = "/m/a.gguf"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(eventually([&] { return told().size() == 1; }));
  ServerEnd end = told()[0];
  EXPECT_EQ(end.server, first->server);
  EXPECT_EQ(end.status.code, 3);
  // The script writes 31 lines, 30 numbered ones and the error. The last twenty are numbers 12 to
  // 30, which makes 19, and then the error.
  ASSERT_EQ(end.last_stderr.size(), 20u);  // the last twenty
  EXPECT_EQ(end.last_stderr.front(), "loading line 12");
  EXPECT_EQ(end.last_stderr.back(), "error: this is no model");

  // A server that is stopped is told of too; each start has its own number.
  fs::remove(root / "llama-server");
  fs::create_symlink(FAKE_LLAMA_SERVER_PATH, root / "llama-server");
  auto second = supervisor.launch_blocking({.model_path = "/m/b.gguf"});
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->server, first->server);
  ASSERT_EQ(supervisor.stop_blocking().value(), true);
  ASSERT_TRUE(eventually([&] { return told().size() == 2; }));
  end = told()[1];
  EXPECT_EQ(end.server, second->server);
  EXPECT_EQ(end.status.signal, 9);
}

TEST_F(SupervisorTest, PoisonedSlotFailsEveryCommand) {
  try {
    // The fixture's state is the very slot the supervisor uses, so poisoning it here reaches all
    // three commands below.
    auto guard = state.lock();
    throw std::runtime_error("failed while holding the slot");
  } catch (const std::runtime_error&) {
  }
  auto started = supervisor.start_blocking({.model_path = "/m/a.gguf"});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kPoisonedLockText);
  for (auto r : {supervisor.stop_blocking(), supervisor.status_blocking()}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kPoisonedLockText);
  }
}

TEST_F(SupervisorTest, ThroughTheBridgeNullContextMeansTheDefault) {
  const fs::path data = root / "data";
  fs::create_directories(data / "models");
  std::ofstream(data / "models/x.gguf") << "gguf";
  Core core({.data_dir = [data]() -> Result<fs::path> { return data; },
             .resource_dir = [this]() -> Result<fs::path> { return root; },
             .server_port = port,
             .hardware = &probe});
  std::promise<Result<json>> done;
  // Named through a link: the server is given the file's real path.
  fs::create_symlink(data / "models/x.gguf", data / "models/link.gguf");
  // The null nCtx is sent explicitly and must act like a missing value, giving the 4096 checked
  // below.
  core.invoke("start_inference_server", {{"modelPath", (data / "models/link.gguf").string()}, {"nCtx", nullptr}},
              [&](Result<json> r) { done.set_value(std::move(r)); });
  auto r = done.get_future().get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), port);
  json first = started_with();
  const Strings argv = first["argv"].get<Strings>();
  // argv[0] is the program itself, so the model pair sits at 1 and 2 and the context pair at 7 and
  // 8, one further than in the list from server_arguments.
  EXPECT_EQ(Strings(argv.begin() + 1, argv.begin() + 3), (Strings{"--model", fs::canonical(data / "models/x.gguf").string()}));
  EXPECT_EQ(Strings(argv.begin() + 7, argv.begin() + 9), (Strings{"--ctx-size", "4096"}));
  // The lambda is called on the spot so that its guard is gone before shutdown, which needs the
  // same slot to end the child.
  const pid_t pid = [&] {
    auto guard = core.server_state().lock();
    return guard->handle()->pid();
  }();
  // This child belongs to the Core and not to the fixture's supervisor, so the kill in TearDown
  // would not reach it.
  core.shutdown();
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace zentaro
