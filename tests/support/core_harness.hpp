#pragma once
// A real core on a temporary data folder: the fake llama-server beside the
// "executable" as llama-server, a loopback model host (one model file there,
// and a gate that holds a download until the test opens it), dialogs
// answered at once, every state patch kept. Helpers read the state, call
// commands and look at the store as a second program would.

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/core.hpp"
#include "conversation/request_kinds.hpp"
#include "data/model_catalog.hpp"
#include "support/await.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/isolated_core.hpp"

namespace zentaro::testing {

namespace fs = std::filesystem;

// Answers every dialog at once (OK) and keeps what was asked.
class AnsweringDialogs final : public Dialogs {
 public:
  asio::awaitable<bool> ask(DialogKind kind, std::string text) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::string(kind == DialogKind::alert ? "alert: " : "confirm: ") + text);
    co_return true;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// Every state patch the page would get.
class PatchLog final : public EventSink {
 public:
  void emit(std::string_view name, const json& payload) override {
    if (name != "state") return;
    std::lock_guard lock(mutex_);
    for (const auto& op : payload["ops"]) ops_.push_back(op);
  }
  std::vector<json> ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<json> ops_;
};

class CoreHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fresh_temp_dir("flows");
    data = root / "data";
    models = data / "models";
    fs::create_directories(root / "app/bin");
    fs::create_symlink(FAKE_LLAMA_SERVER_PATH, root / "app/llama-server");
    record = root / "launches.jsonl";
    setenv("FAKE_LLAMA_RECORD", record.c_str(), 1);

    host.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.find("gate") != std::string::npos) gate_open.wait();
      if (req.path.find("Qwen2.5-1.5B") != std::string::npos || req.path.find("gate") != std::string::npos) {
        res.set_content(std::string(100000, 'g'), "application/octet-stream");
        return;
      }
      res.status = 404;
    });
    host_port = host.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { host.listen_after_bind(); });
    while (!host.is_running()) std::this_thread::yield();
  }

  void TearDown() override {
    core.reset();
    try {
      gate.set_value();  // a failed test may leave a request waiting
    } catch (const std::future_error&) {
    }
    host.stop();
    serving.join();
    unsetenv("FAKE_LLAMA_RECORD");
    fs::remove_all(root);
  }

  std::string model_host() const { return "http://127.0.0.1:" + std::to_string(host_port); }

  // Test-specific options, set before the core is made.
  virtual void adjust(CoreOptions&) {}

  void start() {
    auto options = isolated_core(data);
    options.resource_dir = [this]() -> Result<fs::path> { return root / "app"; };
    options.server_port = free_port();
    options.model_host = model_host();
    options.online = online;
    options.dialogs = &dialogs;
    adjust(options);
    core = std::make_unique<Core>(std::move(options));
    core->attach_events(&patches);
    ASSERT_TRUE(eventually([&] { return state()["models"].size() >= 9; })) << state();
  }

  Result<json> call(const std::string& name, json args = json::object()) {
    std::promise<Result<json>> done;
    core->invoke(name, std::move(args), [&](Result<json> r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }
  json state() {
    auto snapshot = call("getState");
    return snapshot ? snapshot.value()["state"] : json();
  }
  json model(const std::string& id) {
    const json s = state();
    for (const auto& m : s["models"])
      if (m["id"] == id) return m;
    return nullptr;
  }

  // The store as a second program sees it, for seeding before start and
  // checking after.
  template <class F>
  auto with_store(F f) {
    CoreLoop loop;
    RecordStore store(data / kDatabaseFileName, model_catalog(model_host()), store_clock);
    EXPECT_TRUE(await_on(loop, store.init_database()).ok());
    return f(loop, store);
  }
  // Sorted by id: the store lists rows by the time they were seeded.
  std::vector<std::string> stored_models() {
    auto rows = with_store([](CoreLoop& loop, RecordStore& store) {
      std::vector<std::string> rows;
      for (const auto& m : await_on(loop, store.get_models()).value())
        rows.push_back(m.id + "|" + std::to_string(m.downloaded) + "|" + m.local_path.value_or("NULL") + "|" +
                       std::to_string(m.download_progress));
      return rows;
    });
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::string plant(const std::string& id) {
    fs::create_directories(models);
    std::ofstream(models / (id + ".gguf")) << "gguf";
    return (models / (id + ".gguf")).string();
  }
  std::vector<json> launches() {
    std::vector<json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line, nullptr, false));
    return out;
  }

  fs::path root, data, models, record;
  WallClock store_clock = wall_clock_ms;  // times of rows written by with_store
  httplib::Server host;
  int host_port = 0;
  std::thread serving;
  std::promise<void> gate;
  std::shared_future<void> gate_open = gate.get_future().share();
  std::shared_ptr<FixedOnlineIndicator> online = std::make_shared<FixedOnlineIndicator>(true);
  AnsweringDialogs dialogs;
  PatchLog patches;
  std::unique_ptr<Core> core;
};


}  // namespace zentaro::testing
