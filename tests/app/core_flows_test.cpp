// The start-up, model and conversation flows through the real core: a real
// store file, a real models folder, the fake llama-server beside the
// "executable", model downloads from a loopback host, dialogs answered by a
// test service.

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <spdlog/sinks/ostream_sink.h>

#include "app/core.hpp"
#include "base/log.hpp"
#include "data/model_catalog.hpp"
#include "support/core_harness.hpp"
#include "support/eventually.hpp"
#include "support/await.hpp"
#include "support/free_port.hpp"
#include "support/isolated_core.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;

using CoreFlowsTest = testing::CoreHarness;

// Covers each way a record and the disk can disagree when the core starts: a file that is gone,
// one that moved, one that no record mentions, a model without a file of its own, and a download
// that was cut off.
TEST_F(CoreFlowsTest, StartUpMatchesRecordsWithFilesAndStartsTheFirstDownloadedModel) {
  const std::string moved = plant("zentarogpt");
  const std::string found = plant("llama-3.2-3b");
  with_store([](CoreLoop& loop, RecordStore& store) {
    // Runs one store operation to its end on the loop, so the records are written in this order
    // before the core opens the store.
    auto ok = [&](asio::awaitable<Result<void>> op) { EXPECT_TRUE(testing::await_on(loop, std::move(op)).ok()); };
    ok(store.mark_model_downloaded("gemma-2-2b", "/gone/gemma.gguf"));    // its file is gone
    ok(store.mark_model_downloaded("zentarogpt", "/old/place.gguf"));     // found elsewhere
    ok(store.mark_model_downloaded("tinyllama-1.1b", "webgpu://tinyllama-1.1b"));  // the browser's
    ok(store.update_model_progress("phi-3.5-mini", 45));                  // cut off by closing
    return 0;
  });
  start();

  // Rows are id|downloaded|path|progress, sorted by id. The gemma record loses its path,
  // zentarogpt gets the planted one, llama-3.2-3b is found without a record of a download, and phi
  // falls from 45 to 0. The webgpu address stays although no file stands behind it.
  const std::vector<std::string> expected{"gemma-2-2b|0|NULL|0",
                                          "llama-3.1-8b|0|NULL|0",
                                          "llama-3.2-1b|0|NULL|0",
                                          "llama-3.2-3b|1|" + found + "|100",
                                          "phi-3.5-mini|0|NULL|0",
                                          "qwen2.5-coder-1.5b|0|NULL|0",
                                          "qwen2.5-coder-7b|0|NULL|0",
                                          "tinyllama-1.1b|1|webgpu://tinyllama-1.1b|100",
                                          "zentarogpt|1|" + moved + "|100"};
  std::vector<std::string> shown;
  const json s = state();
  for (const auto& m : s["models"])
    shown.push_back(m["id"].get<std::string>() + "|" + std::to_string(m["downloaded"].get<int>()) + "|" +
                    (m["local_path"].is_null() ? "NULL" : m["local_path"].get<std::string>()) + "|" +
                    std::to_string(m["download_progress"].get<int>()));
  // Taken from the state in the order the core lists the models, because the first downloaded one
  // there is the one to start; the sorted rows would give another order.
  std::string first_downloaded;
  for (const auto& m : s["models"])
    if (first_downloaded.empty() && m["downloaded"] == 1) first_downloaded = m["local_path"];
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, expected);
  // The file is named after the model, so its stem is the id: zentarogpt.gguf gives zentarogpt.
  // stem drops only the last extension, which matters for ids that contain dots.
  EXPECT_EQ(s["activeModelId"], fs::path(first_downloaded).stem().string());
  EXPECT_EQ(s["dbReady"], true);

  // The server comes up on its own time after start, so its status and its launch record are
  // polled for.
  ASSERT_TRUE(eventually([&] { return call("get_server_status").value() == true; }));
  ASSERT_TRUE(eventually([&] { return !launches().empty(); }));
  const json argv = launches().front()["argv"];
  // The argument that follows an option, or null if the option is absent or last, so that a
  // missing option fails the comparison instead of reading past the end.
  auto after = [&](const std::string& option) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == option) return argv[i + 1];
    return json();
  };
  EXPECT_EQ(after("--model"), first_downloaded);
  EXPECT_EQ(after("--ctx-size"), "8192");
  // Closing the core first means the rows are read back from the store, which shows that the
  // corrections were saved and not just displayed.
  core.reset();
  EXPECT_EQ(stored_models(), expected);
}

TEST_F(CoreFlowsTest, WithoutADownloadedModelNoneIsActiveAndNoServerStarts) {
  start();
  EXPECT_EQ(state()["activeModelId"], nullptr);
  core.reset();
  // Looked for after the core has closed, when it can no longer start anything.
  EXPECT_FALSE(fs::exists(record));
}

// The call answers when the download has ended, so the state can be read at once without polling.
TEST_F(CoreFlowsTest, DownloadShowsProgressStoresTheModelAndMakesItActive) {
  start();
  auto done = call("downloadModel", {{"id", "zentarogpt"}});
  ASSERT_TRUE(done.ok()) << done.error();
  const std::string path = (models / "zentarogpt.gguf").string();
  EXPECT_EQ(model("zentarogpt")["downloaded"], 1);
  EXPECT_EQ(model("zentarogpt")["download_progress"], 100);
  EXPECT_EQ(model("zentarogpt")["local_path"], path);
  EXPECT_EQ(state()["activeModelId"], "zentarogpt");
  EXPECT_TRUE(dialogs.asked().empty());

  // The page saw the bar start at 1 and the reported 100 before the end.
  std::vector<int> progress;
  // Only patches that replace a whole model count: their path has two parts, "models" and a
  // position. The last 100 comes from the finished record, after the 100 reported as progress.
  for (const auto& op : patches.ops())
    if (op["path"].size() == 2 && op["path"][0] == "models" && op["value"]["id"] == "zentarogpt")
      progress.push_back(op["value"]["download_progress"].get<int>());
  EXPECT_EQ(progress, (std::vector<int>{1, 100, 100}));
  core.reset();
  // The stored rows are sorted by id, which puts zentarogpt last of the nine, at index 8.
  EXPECT_EQ(stored_models()[8], "zentarogpt|1|" + path + "|100");
}

// A download that fails for an outside reason still answers ok and tells the user through a
// dialog. Only an unknown id is an error of the call itself.
TEST_F(CoreFlowsTest, FailedOfflineAndRepeatedDownloads) {
  start();
  // The host has no such file: an alert, and progress back to 0.
  ASSERT_TRUE(call("downloadModel", {{"id", "llama-3.2-1b"}}).ok());
  EXPECT_EQ(dialogs.asked(), std::vector<std::string>{"alert: Failed to download model: Request failed: HTTP status 404"});
  EXPECT_EQ(model("llama-3.2-1b")["download_progress"], 0);
  EXPECT_EQ(model("llama-3.2-1b")["downloaded"], 0);

  online->set(false);
  // The whole state is kept for comparison, so an offline attempt may not leave even a trace of
  // progress.
  const json before = state();
  ASSERT_TRUE(call("downloadModel", {{"id", "zentarogpt"}}).ok());
  EXPECT_EQ(dialogs.asked().back(), "alert: No internet connection detected. Please connect to download the model.");
  EXPECT_EQ(state(), before);
  online->set(true);

  auto unknown = call("downloadModel", {{"id", "nope"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Unknown model: nope");

  // A second request while the first runs changes nothing and shows nothing.
  core.reset();
  // The dialog service outlives the core, so its list goes on growing; the count taken here shows
  // later that nothing was added.
  const std::size_t asked = dialogs.asked().size();
  {
    auto options = testing::isolated_core(data);
    // Under this path the host holds the file back until the gate opens, which keeps the first
    // download running for as long as the test needs.
    options.model_host = model_host() + "/gate";
    options.online = online;
    options.dialogs = &dialogs;
    core = std::make_unique<Core>(std::move(options));
    // This core is built by hand, so the test itself waits until all nine models are in the state.
    ASSERT_TRUE(eventually([&] { return state()["models"].size() == 9; }));
  }
  std::promise<Result<json>> first;
  // invoke returns at once and reports through the callback. With call the test would wait for a
  // download that only the test can release.
  core->invoke("downloadModel", {{"id", "zentarogpt"}}, [&](Result<json> r) { first.set_value(std::move(r)); });
  // Progress 1 proves that the first download has begun; without this wait the second request
  // might be the one that starts it.
  ASSERT_TRUE(eventually([&] { return model("zentarogpt")["download_progress"] == 1; }));
  ASSERT_TRUE(call("downloadModel", {{"id", "zentarogpt"}}).ok());
  EXPECT_EQ(model("zentarogpt")["download_progress"], 1);
  // Opened only after the second request has been answered, so that request cannot have waited for
  // the first.
  gate.set_value();
  ASSERT_TRUE(first.get_future().get().ok());
  EXPECT_EQ(model("zentarogpt")["downloaded"], 1);
  EXPECT_EQ(dialogs.asked().size(), asked) << dialogs.asked().back();

  core.reset();
  EXPECT_EQ(stored_models()[2], "llama-3.2-1b|0|NULL|0");
}

TEST_F(CoreFlowsTest, RemovingTheActiveModelChoosesTheNextDownloadedOne) {
  plant("llama-3.2-3b");
  plant("zentarogpt");
  start();
  // Either planted model may come first, so the test accepts both and then selects zentarogpt to
  // go on from a known state.
  const json first = state()["activeModelId"];  // whichever the store lists first
  ASSERT_TRUE(first == "llama-3.2-3b" || first == "zentarogpt") << first;
  ASSERT_TRUE(call("selectModel", {{"id", "zentarogpt"}}).ok());
  EXPECT_EQ(state()["activeModelId"], "zentarogpt");
  EXPECT_EQ(call("selectModel", {{"id", "nope"}}).error(), "Unknown model: nope");

  ASSERT_TRUE(call("removeModel", {{"id", "zentarogpt"}}).ok());
  EXPECT_EQ(state()["activeModelId"], "llama-3.2-3b");
  EXPECT_FALSE(fs::exists(models / "zentarogpt.gguf"));
  EXPECT_EQ(model("zentarogpt")["downloaded"], 0);
  EXPECT_EQ(model("zentarogpt")["local_path"], nullptr);

  ASSERT_TRUE(call("removeModel", {{"id", "llama-3.2-3b"}}).ok());
  // After the last removal the active id is the empty string, whereas a start without models
  // leaves it null.
  EXPECT_EQ(state()["activeModelId"], "");
  // Removing a model that is not downloaded still resets its record.
  ASSERT_TRUE(call("removeModel", {{"id", "gemma-2-2b"}}).ok());
  core.reset();
  // Covers all models, so removal must have cleared the flag, the path and the progress in the
  // store as well.
  for (const auto& row : stored_models()) EXPECT_TRUE(row.ends_with("|0|NULL|0")) << row;
}

// Follows a conversation from the store to the page and out again. The chunks of b.pdf stand
// around the one of a.txt, so they have to be grouped by file name and not by neighbours.
TEST_F(CoreFlowsTest, ConversationsLoadWithTheirDocumentsAndGo) {
  with_store([](CoreLoop& loop, RecordStore& store) {
    auto ok = [&](asio::awaitable<Result<void>> op) { EXPECT_TRUE(testing::await_on(loop, std::move(op)).ok()); };
    ok(store.create_conversation("c1", "First", "zentarogpt"));
    ok(store.create_conversation("c2", "Second", "zentarogpt"));
    ok(store.save_message("m1", "c1", "user", "Hi"));
    ok(store.save_message("m2", "c1", "assistant", "Hello"));
    ok(store.save_document_chunk("k1", "c1", "b.pdf", "one", {}));
    ok(store.save_document_chunk("k2", "c1", "a.txt", "two", {}));
    ok(store.save_document_chunk("k3", "c1", "b.pdf", "three", {}));
    return 0;
  });
  start();
  ASSERT_EQ(state()["conversations"].size(), 2u);
  // Leaves the chat view first, so that loading the conversation has to bring it back.
  ASSERT_TRUE(call("dispatch", {{"type", "SET_VIEW"}, {"payload", "models"}}).ok());

  ASSERT_TRUE(call("loadConversation", {{"id", "c1"}}).ok());
  json s = state();
  EXPECT_EQ(s["activeConversationId"], "c1");
  EXPECT_EQ(s["view"], "chat");
  ASSERT_EQ(s["messages"].size(), 2u);
  EXPECT_EQ(s["messages"][1]["content"], "Hello");
  EXPECT_FALSE(s["messages"][1].contains("streaming"));
  ASSERT_EQ(s["uploadedDocuments"].size(), 2u);
  // Documents come in the order of their first chunk: k1 belongs to b.pdf, so it leads although
  // a.txt sorts earlier. Its id joins the conversation and the file name, and k1 and k3 make the
  // count 2.
  const json& b = s["uploadedDocuments"][0];
  EXPECT_EQ(b["id"], "c1-b.pdf");
  EXPECT_EQ(b["fileName"], "b.pdf");
  EXPECT_EQ(b["chunkCount"], 2);
  EXPECT_EQ(b["status"], "ready");
  EXPECT_EQ(b["statusMessage"], "Ready");
  // The chunks were saved without a size or type, so a reloaded document shows 0 and an empty
  // text.
  EXPECT_EQ(b["fileSize"], 0);
  EXPECT_EQ(b["fileType"], "");
  EXPECT_EQ(s["uploadedDocuments"][1]["fileName"], "a.txt");
  EXPECT_EQ(s["uploadedDocuments"][1]["chunkCount"], 1);

  EXPECT_EQ(call("loadConversation", {{"id", "nope"}}).error(), "Unknown conversation: nope");
  EXPECT_EQ(call("removeConversation", {{"id", "nope"}}).error(), "Unknown conversation: nope");
  EXPECT_EQ(call("loadConversation", {{"id", 7}}).error(),
            "invalid args `id` for command `loadConversation`: expected a string, got number 7");
  // None of the three failed calls may change the state, not even the chat that is open.
  EXPECT_EQ(state(), s);

  // Another conversation goes without touching the chat.
  ASSERT_TRUE(call("removeConversation", {{"id", "c2"}}).ok());
  json after = state();
  EXPECT_EQ(after["conversations"].size(), 1u);
  EXPECT_EQ(after["messages"], s["messages"]);
  EXPECT_EQ(after["uploadedDocuments"], s["uploadedDocuments"]);

  // Removing the open conversation also clears the chat, its documents and the active id.
  ASSERT_TRUE(call("removeConversation", {{"id", "c1"}}).ok());
  after = state();
  EXPECT_EQ(after["activeConversationId"], nullptr);
  EXPECT_EQ(after["messages"], json::array());
  EXPECT_EQ(after["uploadedDocuments"], json::array());
  core.reset();
  // Read from the store after closing: the chunks must have gone together with their conversation,
  // or they would stay behind without an owner.
  with_store([](CoreLoop& loop, RecordStore& store) {
    EXPECT_TRUE(testing::await_on(loop, store.get_conversations()).value().empty());
    EXPECT_TRUE(testing::await_on(loop, store.get_document_chunks("c1")).value().empty());
    return 0;
  });
}

// b.pdf has two chunks and a.txt one, so removing a document has to delete every chunk with its
// file name and leave the others.
TEST_F(CoreFlowsTest, DocumentsAreRemovedOneByOneOrAllTogether) {
  with_store([](CoreLoop& loop, RecordStore& store) {
    auto ok = [&](asio::awaitable<Result<void>> op) { EXPECT_TRUE(testing::await_on(loop, std::move(op)).ok()); };
    ok(store.create_conversation("c1", "First", "m"));
    ok(store.save_document_chunk("k1", "c1", "a.txt", "one", {}));
    ok(store.save_document_chunk("k2", "c1", "b.pdf", "two", {}));
    ok(store.save_document_chunk("k3", "c1", "b.pdf", "three", {}));
    return 0;
  });
  // Reads the store directly while the core is running. It gives one name per chunk, so a chunk
  // left over from b.pdf would show up here.
  auto stored_files = [&] {
    return with_store([](CoreLoop& loop, RecordStore& store) {
      std::vector<std::string> files;
      for (const auto& c : testing::await_on(loop, store.get_document_chunks("c1")).value()) files.push_back(c.file_name);
      return files;
    });
  };
  start();
  ASSERT_TRUE(call("loadConversation", {{"id", "c1"}}).ok());
  EXPECT_EQ(call("removeDocument", {{"id", "nope"}}).error(), "Unknown document: nope");
  ASSERT_TRUE(call("removeDocument", {{"id", "c1-b.pdf"}}).ok());
  json documents = state()["uploadedDocuments"];
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0]["fileName"], "a.txt");
  EXPECT_EQ(stored_files(), std::vector<std::string>{"a.txt"});

  // Without an active conversation the list empties and nothing is deleted.
  ASSERT_TRUE(call("startNewChat").ok());
  ASSERT_TRUE(call("clearAllDocuments").ok());
  EXPECT_EQ(stored_files(), std::vector<std::string>{"a.txt"});

  // Loading again brings a.txt back from the store; this time the conversation is active and
  // clearing deletes its chunk for good.
  ASSERT_TRUE(call("loadConversation", {{"id", "c1"}}).ok());
  ASSERT_EQ(state()["uploadedDocuments"].size(), 1u);
  ASSERT_TRUE(call("clearAllDocuments").ok());
  EXPECT_EQ(state()["uploadedDocuments"], json::array());
  EXPECT_TRUE(stored_files().empty());
}

// Emptying the chat is not deleting it: messages and documents leave the page, but the
// conversation is still listed.
TEST_F(CoreFlowsTest, NewChatEmptiesTheChat) {
  with_store([](CoreLoop& loop, RecordStore& store) {
    EXPECT_TRUE(testing::await_on(loop, store.create_conversation("c1", "First", "m")).ok());
    EXPECT_TRUE(testing::await_on(loop, store.save_message("m1", "c1", "user", "Hi")).ok());
    EXPECT_TRUE(testing::await_on(loop, store.save_document_chunk("k1", "c1", "b.pdf", "one", {})).ok());
    return 0;
  });
  start();
  ASSERT_TRUE(call("loadConversation", {{"id", "c1"}}).ok());
  ASSERT_TRUE(call("dispatch", {{"type", "SET_VIEW"}, {"payload", "models"}}).ok());
  ASSERT_TRUE(call("startNewChat").ok());
  json s = state();
  EXPECT_EQ(s["activeConversationId"], nullptr);
  EXPECT_EQ(s["messages"], json::array());
  EXPECT_EQ(s["uploadedDocuments"], json::array());
  EXPECT_EQ(s["view"], "chat");
  EXPECT_EQ(s["conversations"].size(), 1u);
}

// A stored value wins over the connection; only when none can be read does being online at start
// decide. The flag is stored as text, and any readable text other than "true" counts as off.
TEST_F(CoreFlowsTest, TheWebSearchFlagOutlivesTheProgram) {
  const fs::path settings = data / "settings.json";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // the settings file before start, if any
    bool online;
    bool expected;
  } cases[] = {
      {"absent, online", std::nullopt, true, true},
      {"absent, offline", std::nullopt, false, false},
      {"stored true, offline", R"({"nimbral_web_search": "true"})", false, true},
      {"stored false, online", R"({"nimbral_web_search": "false"})", true, false},
      {"stored other text", R"({"nimbral_web_search": "yes"})", true, false},
      {"garbage counts as absent", "{not json", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins without the file, so that nothing written by the case before can decide the
    // result.
    fs::remove(settings);
    if (c.file) {
      fs::create_directories(data);
      std::ofstream(settings) << *c.file;
    }
    // Set before start, because the first value of the flag depends on the connection at that
    // moment.
    online->set(c.online);
    start();
    EXPECT_EQ(state()["webSearchEnabled"], c.expected);
    core.reset();
  }

  // Garbage is replaced at the next toggle; the value wins at every later start.
  online->set(true);
  start();
  // The file still holds the garbage of the last case, so the flag starts as true from being
  // online and one toggle makes it false.
  ASSERT_TRUE(call("toggleWebSearch").ok());
  EXPECT_EQ(state()["webSearchEnabled"], false);
  core.reset();
  std::ifstream in(settings);
  EXPECT_EQ(json::parse(in), (json{{"nimbral_web_search", "false"}}));
  // Still online, so a false here can only come from the file.
  start();
  EXPECT_EQ(state()["webSearchEnabled"], false);
  // Three toggles from false end at true, and the file must hold the last of them. The next start
  // is offline, where an absent value would give false.
  ASSERT_TRUE(call("toggleWebSearch").ok());
  ASSERT_TRUE(call("toggleWebSearch").ok());
  ASSERT_TRUE(call("toggleWebSearch").ok());
  core.reset();
  online->set(false);
  start();
  EXPECT_EQ(state()["webSearchEnabled"], true);
}

// A folder in the place of the database file makes opening fail. The core must still answer calls,
// with dbReady false and no models.
TEST_F(CoreFlowsTest, ADatabaseThatDoesNotOpenKeepsTheLoadingScreen) {
  std::ostringstream log_text;
  auto log = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  app_log()->sinks().push_back(log);
  fs::create_directories(data / kDatabaseFileName);  // a folder where the file should be
  auto options = testing::isolated_core(data);
  options.dialogs = &dialogs;
  core = std::make_unique<Core>(std::move(options));
  // Each round also makes a call, so the wait succeeds only if the core goes on answering after
  // the failure was logged.
  const bool logged = eventually([&] {
    return call("getState").ok() && log_text.str().find("Database initialization failed") != std::string::npos;
  });
  auto& sinks = app_log()->sinks();
  // The sink refers to the local log_text, so it is taken off the shared logger before the ASSERT
  // below can leave the test.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), log), sinks.end());
  ASSERT_TRUE(logged);
  EXPECT_EQ(state()["dbReady"], false);
  EXPECT_EQ(state()["models"], json::array());
  EXPECT_EQ(call("loadConversation", {{"id", "c1"}}).error(), "Unknown conversation: c1");
}

// Waits shorter than a minute run in real time; longer ones last until the
// test says that time has passed.
class PatientTimer final : public Timer {
 public:
  // Waits on the caller's executor in both cases. A long wait ends only through pass, so a test
  // decides when a minute is over without spending it.
  asio::awaitable<void> wait(Clock::duration d) override {
    auto executor = co_await asio::this_coro::executor;
    if (d < std::chrono::minutes(1)) {
      asio::steady_timer timer(executor, d);
      auto done = timer.async_wait(asio::use_awaitable);
      co_await std::move(done);
      co_return;
    }
    // This expiry time is not reached in practice, so only a cancel ends the wait. The timer is
    // shared because pass posts the cancel for later and then drops it from the list.
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      long_waits_.push_back(timer);
    }
    asio::error_code ignored;
    // A cancelled wait ends with an error that would be thrown here; redirected, it looks to the
    // caller like time that has run out.
    auto done = timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(done);
  }
  // Counts the long waits begun since the last pass. A wait abandoned in another way stays counted
  // until then.
  std::size_t long_waits() {
    std::lock_guard lock(mutex_);
    return long_waits_.size();
  }
  // Any thread: the long waits running now are over.
  void pass(asio::any_io_executor loop) {
    std::lock_guard lock(mutex_);
    // The timer belongs to the loop, and asio timers may not be used from two threads at once, so
    // the cancel is posted there instead of being called here.
    for (auto& t : long_waits_) asio::post(loop, [t] { t->cancel(); });
    // Emptying the list lets a test recognise the next long wait: the count goes from 0 back to 1.
    long_waits_.clear();
  }

 private:
  // Guards the list, which the loop fills and the test's thread reads and clears.
  std::mutex mutex_;
  std::vector<std::shared_ptr<asio::steady_timer>> long_waits_;
};

// The core harness with the patient timer in place of the core's own, and a lookup for the
// documents on the page.
class UploadPatienceTest : public testing::CoreHarness {
 protected:
  void adjust(CoreOptions& options) override { options.timer = &timer; }
  // A copy of the document with this id, or null. Indexing that null with a key gives null again,
  // so a poll for a status simply does not match yet.
  json document(const std::string& id) {
    const json s = state();
    for (const auto& d : s["uploadedDocuments"])
      if (d["id"] == id) return d;
    return nullptr;
  }
  PatientTimer timer;
};

// An accepted file whose bytes stop coming ends as an error after a minute
// without a byte (on the test's clock), where before it waited forever.
TEST_F(UploadPatienceTest, AFileWhoseBytesNeverComeEndsAsAnErrorAfterAMinute) {
  start();
  // Only the name and size are offered here. The answer holds one ticket per file, with the
  // document's id and the path to send the bytes to.
  auto offered = call("handleFileUpload", {{"files", json::array({{{"name", "notes.txt"}, {"size", 100u}}})}});
  ASSERT_TRUE(offered.ok()) << offered.error();
  const json ticket = offered.value()[0];
  const std::string path = ticket["upload"];
  // The core must already be waiting for bytes, or passing the minute would have no wait to end.
  ASSERT_TRUE(eventually([&] { return timer.long_waits() == 1; }));

  // Half of it comes within the minute (as the first of two parts): it waits on.
  {
    // The second argument is where the part begins in the file. 50 of the 100 bytes follow, so the
    // end is reported as a received part and not as the whole file.
    auto part = core->uploads().receive(path, 0);
    ASSERT_TRUE(part);
    part->write(std::string(50, 'a'), [] {});
    std::promise<UploadEnd> ended;
    part->finish([&](UploadEnd end) { ended.set_value(end); });
    ASSERT_EQ(ended.get_future().get(), UploadEnd::part_received);
  }
  timer.pass(core->loop().executor());
  // pass emptied the list, so a count of 1 means that a new minute has begun: the bytes that came
  // in the last one kept the upload alive.
  ASSERT_TRUE(eventually([&] { return timer.long_waits() == 1; }));
  EXPECT_EQ(document(ticket["id"])["status"], "uploading");

  // Then nothing for a minute.
  timer.pass(core->loop().executor());
  ASSERT_TRUE(eventually([&] { return document(ticket["id"])["status"] == "error"; })) << document(ticket["id"]);
  EXPECT_EQ(document(ticket["id"])["statusMessage"], "Upload failed: no bytes of the file arrived for 60 seconds");
  EXPECT_EQ(state()["isProcessingFile"], false);
  // The address is gone with its file.
  EXPECT_FALSE(core->uploads().receive(path, 50));
  // The partial file must go too. It is polled for because the error may show before the file is
  // removed; an absent folder is as good as an empty one.
  EXPECT_TRUE(eventually([&] { return !fs::exists(data / "uploads") || fs::is_empty(data / "uploads"); }));
}

TEST_F(CoreFlowsTest, UnfinishedUploadsOfAnEarlierRunAreRemovedAtStart) {
  fs::create_directories(data / "uploads");
  std::ofstream(data / "uploads/4c1e.part") << "half a file";
  // Dated two hours back, so that the file clearly stems from before this start and cannot pass
  // for an upload in progress.
  fs::last_write_time(data / "uploads/4c1e.part", fs::file_time_type::clock::now() - std::chrono::hours(2));
  start();
  EXPECT_TRUE(eventually([&] { return !fs::exists(data / "uploads/4c1e.part"); }));
}

}  // namespace
}  // namespace zentaro
