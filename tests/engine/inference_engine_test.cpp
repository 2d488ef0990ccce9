// The inference engine service against the fake llama-server, with waits on
// a manual clock.

#include "engine/inference_engine.hpp"

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.hpp"

#include "support/await.hpp"
#include "support/fake_server.hpp"
#include "support/test_certificates.hpp"

namespace zentaro {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// What one chat brought back, kept so that its endings can be told apart. A reply that finishes or
// is cancelled makes one closing call with done set, counted in `end_calls`; a reply that fails
// makes none and leaves its text in `outcome`.
struct Reply {
  std::vector<std::string> pieces;
  int end_calls = 0;
  bool piece_after_end = false;
  Result<void> outcome;
  std::string text() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
};

// Records the starts it is asked for; the test runs the server itself, and
// tells of a server's end as the supervisor would (on the core loop).
struct RecordingServer final : ServerControl {
  // The number handed back is the count of starts so far, so the first server is 1 and a reload
  // gives 2; tests pass these numbers to end(). `after_start` runs before the number is returned,
  // when the engine does not know it yet.
  asio::awaitable<Result<std::uint64_t>> start_server(std::string model_path, std::uint64_t context_size) override {
    starts.push_back(json{{"modelPath", model_path}, {"nCtx", context_size}});
    const auto number = starts.size();
    if (after_start) after_start(number);
    co_return number;
  }
  asio::awaitable<Result<void>> stop_server() override { co_return Result<void>{}; }
  Subscription on_server_end(std::function<void(const ServerEnd&)> listener) override {
    return ends.add(std::move(listener));
  }
  void end(std::uint64_t server, ExitStatus status, std::vector<std::string> last_stderr = {}) {
    ends.notify(ServerEnd{server, status, std::move(last_stderr)});
  }
  std::vector<json> starts;
  std::function<void(std::uint64_t)> after_start;  // on the core loop, as the start returns
  Listeners<ServerEnd> ends;
};

class EngineTest : public ::testing::Test {
 protected:
  // Replaces the engine with one that has nothing loaded. The server, timer, clock and loop stay,
  // so recorded starts and elapsed time carry over from one engine to the next within a test.
  InferenceEngine& engine_on(int server_port) {
    port = server_port;
    engine = std::make_unique<InferenceEngine>(
        EngineOptions{.server = &server, .pool = pool.executor(), .port = port, .timer = &timer});
    return *engine;
  }

  // Runs a chat to its end, blocking the test, which is why the callback may hold references to
  // locals. `on_piece` is called after the piece is stored, so it can go by `pieces.size()` to act
  // at a chosen point of the stream. No model has to be loaded first.
  Reply chat(std::vector<ChatMessage> messages, CancelHandle cancel = make_cancel_handle(),
             std::function<void(Reply&)> on_piece = {}) {
    Reply reply;
    testing::await_on(loop, [&]() -> asio::awaitable<bool> {
      auto chatting = engine->chat("zentarogpt", std::move(messages),
                                   [&](std::string_view text, bool done) {
                                     if (done) {
                                       ++reply.end_calls;
                                       EXPECT_TRUE(text.empty());
                                       return;
                                     }
                                     if (reply.end_calls) reply.piece_after_end = true;
                                     reply.pieces.emplace_back(text);
                                     if (on_piece) on_piece(reply);
                                   },
                                   cancel);
      reply.outcome = co_await std::move(chatting);
      co_return true;
    }());
    return reply;
  }

  // Runs `f` on the core loop and waits for it.
  void on_loop(std::function<void()> f) {
    testing::await_on(loop, [&]() -> asio::awaitable<bool> {
      f();
      co_return true;
    }());
  }

  ManualClock clock;
  ManualTimer timer{clock};
  WorkerPool pool{2};
  CoreLoop loop;
  RecordingServer server;
  std::vector<json>& start_args = server.starts;
  int port = 0;
  // Declared last so that it is destroyed first: it was given pointers to the server and the
  // timer, and an executor of the pool.
  std::unique_ptr<InferenceEngine> engine;
};

// Records each notification as (is_loading, load_text).
void watch(InferenceEngine& engine, std::vector<std::pair<bool, std::string>>& seen) {
  // The returned unsubscribe is dropped and the listener goes on being called, so `seen` must
  // outlive the last state change the test causes.
  engine.on_load_state_change([&] { seen.emplace_back(engine.is_loading(), engine.load_text()); });
}

// `ok_after` 20 lets twenty probes fail and the next succeed. The manual clock moves when the
// engine waits, so the time shows the schedule: 21500 ms is 1500 ms plus 20 x 1000 ms, one second
// for each failed probe.
TEST_F(EngineTest, AcceptsTheServerAtThe21stProbe) {
  testing::FakeServer server(json{{"health", {{"ok_after", 20}}}});
  auto& e = engine_on(server.port());
  std::vector<std::pair<bool, std::string>> seen;
  watch(e, seen);
  auto loaded = testing::await_on(loop, e.load_model("zentarogpt", "/models/zentarogpt.gguf"));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(clock.now().time_since_epoch(), 21500ms);
  EXPECT_EQ(start_args, (std::vector<json>{{{"modelPath", "/models/zentarogpt.gguf"}, {"nCtx", 8192}}}));
  // The first notification comes before a stage text is set, hence the empty string. The last one
  // shows the flag dropped and the text changed together, so a listener does not see a finished
  // load under the old text.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, std::string>>{{true, ""},
                                                             {true, "Starting local inference server..."},
                                                             {true, "Loading model weights..."},
                                                             {false, "Local server active"}}));
  EXPECT_EQ(e.load_progress(), 100);
  EXPECT_TRUE(e.is_model_loaded("zentarogpt"));
  EXPECT_FALSE(e.is_model_loaded("gemma-2-2b"));
  testing::await_on(loop, [&]() -> asio::awaitable<bool> {
    auto unloading = e.unload_model();
    co_await std::move(unloading);
    co_return true;
  }());
  EXPECT_FALSE(e.is_model_loaded("zentarogpt"));
}

TEST_F(EngineTest, GivesUpAfterSixtyProbes) {
  testing::FakeServer server(json{{"health", "never"}});
  auto& e = engine_on(server.port());
  std::vector<std::pair<bool, std::string>> seen;
  watch(e, seen);
  auto loaded = testing::await_on(loop, e.load_model("zentarogpt", "/m.gguf"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Local inference server failed to start.");
  // A wait follows the last failed probe too: 1500 ms + 60 x 1000 ms = 61500 ms.
  EXPECT_EQ(clock.now().time_since_epoch(), 61500ms);
  std::size_t probes = 0;
  for (const auto& r : server.requests()) probes += r["path"] == "/health";
  EXPECT_EQ(probes, 60u);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.front().first);
  // A failed load drops the loading flag but leaves the text of the stage it had reached, while
  // the progress goes back to 0. The error text travels in the result, not through load_text().
  EXPECT_EQ(seen.back(), (std::pair<bool, std::string>{false, "Loading model weights..."}));
  EXPECT_EQ(e.load_progress(), 0);
  EXPECT_FALSE(e.running_server_model_id().has_value());
}

TEST_F(EngineTest, MissingPathSendsNoCommand) {
  auto& e = engine_on(testing::free_port());
  for (std::optional<std::string> path : {std::optional<std::string>(), std::optional<std::string>("")}) {
    std::vector<std::pair<bool, std::string>> seen;
    // Each round has its own `seen` while one engine serves both, so the listener must be taken
    // off before the vector goes out of scope; otherwise the second load would write to a dead
    // object.
    auto unsubscribe = e.on_load_state_change([&] { seen.emplace_back(e.is_loading(), e.load_text()); });
    auto loaded = testing::await_on(loop, e.load_model("zentarogpt", path));
    unsubscribe();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "Local model path is required for desktop inference");
    // The stage text is already set when the path is refused, so the failure looks like the end of
    // a load that had begun, though no start was asked for.
    EXPECT_EQ(seen.back(), (std::pair<bool, std::string>{false, "Starting local inference server..."}));
  }
  EXPECT_TRUE(start_args.empty());
}

// Going through unsigned char keeps bytes of 0x80 and above positive: 0xc3 becomes 195, where a
// signed char would give -61. The fake takes such number lists as raw chunks, so a chunk can hold
// half a character.
std::vector<int> bytes(std::string_view s) {
  std::vector<int> out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

// The same bytes are sent under three chunkings and must give the same two pieces, so text may be
// handed out only once its whole line is there.
TEST_F(EngineTest, StreamsPiecesHoweverTheBytesAreSplit) {
  const std::string line1 = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"caf\xc3\xa9 \"}}]}\n\n";
  const std::string line2 = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xe2\x98\x83!\"}}]}\n\n";
  const std::string role = "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\"}}]}\n\n";
  // Things a stream may carry that are not text: a comment, an event name, data that does not
  // parse and an empty choice list. None of them may produce a piece or end the reply.
  const std::string noise = ": comment\nevent: message\ndata: not json\ndata: {\"choices\":[]}\n\n";
  const std::string done = "data: [DONE]\n\n";
  const std::string whole = role + noise + line1 + line2 + done;
  // One write; every byte on its own; splits inside lines and characters.
  std::vector<json> splits{json::array({whole})};
  json singles = json::array();
  for (unsigned char c : whole) singles.push_back(json::array({c}));
  splits.push_back(singles);
  // Three letters plus the first byte of the two-byte character, so the cut falls between 0xc3 and
  // 0xa9.
  const auto cut1 = whole.find("caf") + 4;  // inside "é"
  const auto cut2 = whole.find("\xe2\x98") + 1;  // inside the snowman
  splits.push_back(json::array({json(bytes(whole.substr(0, cut1))), json(bytes(whole.substr(cut1, cut2 - cut1))),
                                json(bytes(whole.substr(cut2)))}));
  for (const auto& chunks : splits) {
    testing::FakeServer server(json{{"default_reply", {{"role_event", false}, {"chunks", chunks}}}});
    engine_on(server.port());
    Reply reply = chat({{"user", "hi"}});
    EXPECT_EQ(reply.pieces, (std::vector<std::string>{"caf\xc3\xa9 ", "\xe2\x98\x83!"})) << chunks.dump();
    EXPECT_EQ(reply.end_calls, 1);
    EXPECT_FALSE(reply.piece_after_end);
  }
}

// The body ends in good order but has no [DONE], and its last line is not terminated. Reaching the
// end still gives one closing call, and the unterminated line is dropped rather than parsed.
TEST_F(EngineTest, AStreamEndingWithoutDoneStillEndsOnce) {
  testing::FakeServer server(json{{"default_reply",
        {{"status", 200},
         {"content_type", "text/event-stream"},
         {"body", "data: {\"choices\":[{\"delta\":{\"content\":\"only\"}}]}\n\ndata: {\"choices\":[{\"delta\":"
                  "{\"content\":\"tail without line end\"}}]}"}}}});
  engine_on(server.port());
  Reply reply = chat({{"user", "hi"}});
  EXPECT_EQ(reply.pieces, (std::vector<std::string>{"only"}));
  EXPECT_EQ(reply.end_calls, 1);
}

// A failed request is a failure with its text, after the pieces that came;
// never the demo notice in place of what went wrong.
TEST_F(EngineTest, FailuresComeBackAsTheirTextAfterWhatWasDelivered) {
  // When the error body is JSON, its `error.message` is quoted; otherwise the body itself is, as
  // with "busy". In the broken case two chunks get out but one piece is expected, so one of the
  // two carries no text.
  struct Case {
    std::string name;
    json reply;
    std::vector<std::string> pieces;
    std::string failure;  // its start
  } cases[] = {
      {"status 500 with the server's words", {{"status", 500}, {"body", {{"error", {{"message", "boom"}}}}}}, {},
       "The local inference server answered with status 500: boom"},
      {"status 503 without them", {{"status", 503}, {"body", "busy"}}, {},
       "The local inference server answered with status 503: busy"},
      {"broken mid-reply", {{"pieces", {"half ", "an ", "answer"}}, {"disconnect_after_chunks", 2}}, {"half "},
       "Lost the connection to the local inference server: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeServer server(json{{"default_reply", c.reply}});
    engine_on(server.port());
    Reply reply = chat({{"user", "hi"}});
    EXPECT_EQ(reply.pieces, c.pieces);
    ASSERT_FALSE(reply.outcome.ok());
    EXPECT_TRUE(reply.outcome.error().starts_with(c.failure)) << reply.outcome.error();
    EXPECT_EQ(reply.end_calls, 0);
  }
  // No server at all.
  engine_on(testing::free_port());
  Reply reply = chat({{"user", "hi"}});
  ASSERT_FALSE(reply.outcome.ok());
  EXPECT_TRUE(reply.outcome.error().starts_with("Lost the connection to the local inference server: "));
  EXPECT_EQ(reply.text(), "");
}

// The supervisor tells of a server that ends: a load waiting for it fails at
// once (no probe waits for a server that is gone), with its last words logged.
TEST_F(EngineTest, AServerThatEndsWhileStartingFailsTheLoadAtOnce) {
  std::ostringstream log_text;
  auto log = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  app_log()->sinks().push_back(log);
  testing::FakeServer fake(json{{"health", "never"}});
  auto& e = engine_on(fake.port());
  // Posted, not called directly: the hook runs before start_server() has returned, and an end told
  // at that moment would name a server number the engine has not received. `number` is captured by
  // value because it is a parameter of the hook.
  server.after_start = [&](std::uint64_t number) {
    asio::post(loop.executor(), [&, number] {
      server.end(number, {.code = 1}, {"llama_model_load: error loading model", "main: exiting due to model loading error"});
    });
  };
  auto loaded = testing::await_on(loop, e.load_model("zentarogpt", "/m.gguf"));
  auto& sinks = app_log()->sinks();
  // Taken out before the first ASSERT, which would leave the test on failure: the sink writes to
  // `log_text`, a local, and a later log line would reach a dead stream.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), log), sinks.end());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), kServerFailedText);
  // The end has to break the wait that comes before the first probe.
  for (const auto& r : fake.requests()) EXPECT_NE(r["path"], "/health");
  const std::string logged = log_text.str();
  EXPECT_NE(logged.find("llama-server ended while starting (status=1)"), std::string::npos) << logged;
  EXPECT_NE(logged.find("main: exiting due to model loading error"), std::string::npos) << logged;
  EXPECT_FALSE(e.is_model_loaded("zentarogpt"));
}

// Once its server has ended, a model counts as not loaded, so the next
// question starts it again.
TEST_F(EngineTest, TheEndOfTheRunningServerUnloadsItsModel) {
  testing::FakeServer fake(json::object());
  auto& e = engine_on(fake.port());
  ASSERT_TRUE(testing::await_on(loop, e.load_model("zentarogpt", "/m.gguf")).ok());
  ASSERT_TRUE(e.is_model_loaded("zentarogpt"));
  on_loop([&] { server.end(7, {.signal = 9}); });  // another server's end changes nothing
  EXPECT_TRUE(e.is_model_loaded("zentarogpt"));
  on_loop([&] { server.end(1, {.signal = 9}); });
  EXPECT_FALSE(e.is_model_loaded("zentarogpt"));
  ASSERT_TRUE(testing::await_on(loop, e.load_model("zentarogpt", "/m.gguf")).ok());
  EXPECT_EQ(start_args.size(), 2u);
  EXPECT_TRUE(e.is_model_loaded("zentarogpt"));
}

// The third delay holds "second" back for a minute, so just "first " can arrive. The callback then
// kills the fake and posts the end of server 1. Two signs of one event reach the engine, a broken
// connection and the supervisor's word, and the reply must carry the second, with its signal, in
// place of the lost-connection text.
TEST_F(EngineTest, AReplyCutOffByTheServersEndSaysSoAfterItsText) {
  testing::FakeServer fake(json{{"default_reply", {{"pieces", {"first ", "second"}}, {"delay_ms", {0, 0, 60000}}}}});
  auto& e = engine_on(fake.port());
  ASSERT_TRUE(testing::await_on(loop, e.load_model("zentarogpt", "/m.gguf")).ok());
  Reply reply = chat({{"user", "hi"}}, make_cancel_handle(), [&](Reply& r) {
    if (r.pieces.size() != 1) return;
    fake.kill_now();
    asio::post(loop.executor(), [&] { server.end(1, {.signal = 9}); });
  });
  EXPECT_EQ(reply.pieces, (std::vector<std::string>{"first "}));
  ASSERT_FALSE(reply.outcome.ok());
  EXPECT_EQ(reply.outcome.error(), "The local inference server stopped (it was ended by signal 9).");
  EXPECT_EQ(reply.end_calls, 0);
  EXPECT_FALSE(e.is_model_loaded("zentarogpt"));
}

// Tokens counted by the server's own tokenizer (the fake's: one per word),
// each text once; the context a request gets, as the server reports it.
TEST_F(EngineTest, TokensAreCountedByTheServerOnceAndTheContextIsTheServers) {
  testing::FakeServer fake(json::object(), 2048);
  auto& e = engine_on(fake.port());
  ASSERT_TRUE(testing::await_on(loop, e.load_model("zentarogpt", "/m.gguf")).ok());
  // The fake reports 2048, and this figure must win over the 8192 that load_model() asks for.
  EXPECT_EQ(e.context_size(), 2048u);
  auto tokenized = [&] {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r["path"] == "/tokenize";
    return n;
  };
  EXPECT_EQ(testing::await_on(loop, e.count_tokens({"one two three", "four", ""})),
            (std::vector<std::uint64_t>{3, 1, 0}));
  // Three new texts cost three requests, the empty one included. In the next call "four" and "one
  // two three" are remembered whatever their place in the list, so "five six" alone is sent and
  // the total is 4, not 6.
  EXPECT_EQ(tokenized(), 3u);
  EXPECT_EQ(testing::await_on(loop, e.count_tokens({"four", "one two three", "five six"})),
            (std::vector<std::uint64_t>{1, 3, 2}));
  EXPECT_EQ(tokenized(), 4u);

  // Without a server, an estimate that errs high: a token per two bytes.
  engine_on(testing::free_port());
  // Six bytes at two per token are 3, and one more on top gives 4.
  EXPECT_EQ(testing::await_on(loop, engine->count_tokens({"abcdef"})), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(engine->context_size(), kServerContextSize);
}

// Cancelling counts as an ordinary end, not a failure, so one closing call comes. The second piece
// is a minute away, and a cancel that waited for it would hold up the test.
TEST_F(EngineTest, CancelEndsTheReplyAtOnceKeepingEarlierPieces) {
  testing::FakeServer server(json{{"default_reply", {{"pieces", {"first ", "second"}}, {"delay_ms", {0, 0, 60000}}}}});
  engine_on(server.port());
  auto cancel = make_cancel_handle();
  Reply reply = chat({{"user", "hi"}}, cancel, [&](Reply& r) {
    if (r.pieces.size() == 1) cancel->cancel();
  });
  EXPECT_EQ(reply.pieces, (std::vector<std::string>{"first "}));
  EXPECT_EQ(reply.end_calls, 1);
}

TEST_F(EngineTest, RequestBodiesAreExact) {
  testing::FakeServer server(json{{"replies", {{{"text", "ok"}}, {{"text", "{\"title\":\"T\"}"}}}}});
  engine_on(server.port());
  chat({{"system", "Be brief."}, {"user", "Hi \"there\""}});
  auto diagram = testing::await_on(loop, engine->generate_diagram("zentarogpt", "Draw login", {}, "{\"nodes\":[]}"));
  EXPECT_EQ(diagram, "{\"title\":\"T\"}");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  // Compared as raw text, so key order and number format count too, not just the values.
  EXPECT_EQ(requests[0]["raw_body"],
            "{\"messages\":[{\"role\":\"system\",\"content\":\"Be brief.\"},{\"role\":\"user\",\"content\":\"Hi "
            "\\\"there\\\"\"}],\"temperature\":0.3,\"max_tokens\":8192,\"top_p\":0.85,\"stream\":true}");
  // An ordered object keeps the keys as inserted; plain json sorts them, which would put
  // "max_tokens" ahead of "messages" and make dump() differ from the body sent.
  nlohmann::ordered_json expected;
  expected["messages"] = {{{"role", "system"}, {"content", kDiagramSystemPrompt}},
                          {{"role", "user"}, {"content", "Existing Diagram JSON:\n{\"nodes\":[]}\n\nUser Request: Draw login"}}};
  expected["temperature"] = 0.1;
  expected["max_tokens"] = 8192;
  expected["top_p"] = 0.85;
  expected["stream"] = false;
  EXPECT_EQ(requests[1]["raw_body"], expected.dump());
}

TEST_F(EngineTest, DiagramPromptKeepsItsLayout) {
  const std::string prompt(kDiagramSystemPrompt);
  EXPECT_NE(prompt.find("{\n  \"title\": \"\",\n  \"diagramType\": \"\",\n  \"nodes\": [\n    { \"id\""),
            std::string::npos);
  EXPECT_NE(prompt.find("\n  ],\n  \"edges\": [\n    { \"id\": \"unique_str\", \"source\""), std::string::npos);
  EXPECT_NE(prompt.find("8. Output ONLY valid JSON. \n\nNever explain."), std::string::npos);
  EXPECT_EQ(prompt.rfind("You are Nodewyn AI.\n\nGenerate", 0), 0u);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 37);  // 38 lines
}

// Unlike chat(), generate_diagram() gives no reason: no connection, an error status, an unreadable
// body and an empty choice list all come back as "", so a caller cannot tell them apart.
TEST_F(EngineTest, DiagramFailuresGiveTheEmptyText) {
  engine_on(testing::free_port());  // nothing listens
  EXPECT_EQ(testing::await_on(loop, engine->generate_diagram("zentarogpt", "Draw")), "");
  for (json reply : {json{{"status", 503}, {"body", "busy"}}, json{{"status", 200}, {"body", "not json"}},
                     json{{"status", 200}, {"body", {{"choices", json::array()}}}}}) {
    testing::FakeServer server(json{{"default_reply", reply}});
    engine_on(server.port());
    EXPECT_EQ(testing::await_on(loop, engine->generate_diagram("zentarogpt", "Draw")), "") << reply.dump();
  }
}

// ---- a remote server ------------------------------------------------------------

constexpr char kKey[] = "sk-remote-7f3a91";

RemoteServer remote_at(int port, std::string scheme = "http") {
  return {.url = scheme + "://127.0.0.1:" + std::to_string(port), .model = "big-model", .api_key = kKey};
}

// An httplib server on a free loopback port, served on a thread of its own.
template <class Server>
struct Serving {
  template <class... A>
  explicit Serving(A&&... args) : server(std::forward<A>(args)...) {}
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Serving() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  Server server;
  int port = 0;
  std::thread thread;
};

void answer_with_stream(httplib::Response& res, const std::string& text) {
  res.set_content("data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\ndata: [DONE]\n\n",
                  "text/event-stream");
}

// The body the remote gets is the local server's, with its model; the key
// goes in the Authorization header; nothing of this computer is started.
TEST_F(EngineTest, ARemoteServerGetsTheLocalBodyWithItsModelAndItsKey) {
  testing::FakeServer remote(json{{"default_reply", {{"text", "ok"}}}});
  engine_on(testing::free_port());
  testing::await_on(loop, [&]() -> asio::awaitable<bool> {
    co_await engine->use_remote(remote_at(remote.port()));
    co_return true;
  }());
  EXPECT_TRUE(testing::await_on(loop, engine->load_model("zentarogpt", "/m/zentarogpt.gguf")).ok());
  Reply reply = chat({{"system", "Be brief."}, {"user", "Hi"}});
  ASSERT_TRUE(reply.outcome.ok()) << reply.outcome.error();
  EXPECT_EQ(reply.text(), "ok");
  EXPECT_TRUE(start_args.empty());
  const auto requests = remote.requests();  // also the questions about its context, at any time
  auto chat_request = std::find_if(requests.begin(), requests.end(),
                                   [](const json& r) { return r["path"] == "/v1/chat/completions"; });
  ASSERT_NE(chat_request, requests.end());
  const json& asked = *chat_request;
  EXPECT_EQ(asked["headers"]["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(asked["raw_body"],
            "{\"messages\":[{\"role\":\"system\",\"content\":\"Be brief.\"},{\"role\":\"user\",\"content\":\"Hi\"}],"
            "\"temperature\":0.3,\"max_tokens\":8192,\"top_p\":0.85,\"stream\":true,\"model\":\"big-model\"}");
}

TEST_F(EngineTest, ARemoteServersFailureSaysWhatHappenedAndNeverTheKey) {
  struct Case {
    std::string name;
    json reply;
    std::vector<std::string> pieces;
    std::string failure;  // its start
  } cases[] = {
      {"401", {{"status", 401}, {"body", {{"error", {{"message", "Invalid API Key"}}}}}}, {},
       "The remote server refused the API key"},
      {"403", {{"status", 403}, {"body", "forbidden"}}, {}, "The remote server refused the API key"},
      {"a model it lacks", {{"status", 404}, {"body", {{"error", {{"message", "The model `big-model` does not exist."}}}}}},
       {}, "The remote server has no model named \"big-model\": The model `big-model` does not exist."},
      {"a model it lacks, said with 400", {{"status", 400}, {"body", {{"error", {{"message", "model 'big-model' not found"}}}}}},
       {}, "The remote server has no model named \"big-model\""},
      {"500", {{"status", 500}, {"body", {{"error", {{"message", "boom"}}}}}}, {},
       "The remote server answered with status 500: boom"},
      {"cut off mid-reply", {{"pieces", {"half ", "an ", "answer"}}, {"disconnect_after_chunks", 2}}, {"half "},
       "The remote server's reply broke off: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeServer remote(json{{"default_reply", c.reply}});
    engine_on(testing::free_port());
    testing::await_on(loop, [&]() -> asio::awaitable<bool> {
      co_await engine->use_remote(remote_at(remote.port()));
      co_return true;
    }());
    Reply reply = chat({{"user", "hi"}});
    EXPECT_EQ(reply.pieces, c.pieces);
    ASSERT_FALSE(reply.outcome.ok());
    EXPECT_TRUE(reply.outcome.error().starts_with(c.failure)) << reply.outcome.error();
    EXPECT_EQ(reply.outcome.error().find(kKey), std::string::npos);
  }
  const int closed = testing::free_port();
  engine_on(testing::free_port());
  testing::await_on(loop, [&]() -> asio::awaitable<bool> {
    co_await engine->use_remote(remote_at(closed));
    co_return true;
  }());
  Reply reply = chat({{"user", "hi"}});
  ASSERT_FALSE(reply.outcome.ok());
  EXPECT_TRUE(reply.outcome.error().starts_with("The remote server at 127.0.0.1:" + std::to_string(closed) +
                                               " cannot be reached: "))
      << reply.outcome.error();
}

// A redirect within the server is followed; one to another host is not, and
// that host never sees the request (nor the key).
TEST_F(EngineTest, ARemoteServersRedirectIsFollowedOnlyWithinIt) {
  Serving<httplib::Server> elsewhere;
  int elsewhere_hits = 0;
  elsewhere.server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere_hits;
    answer_with_stream(res, "stolen");
  });
  elsewhere.start();
  Serving<httplib::Server> remote;
  remote.server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", req.get_header_value("X-Test") == "away"
                                   ? "http://127.0.0.1:" + std::to_string(elsewhere.port) + "/v1/chat/completions"
                                   : "/moved/v1/chat/completions");
  });
  remote.server.Post("/moved/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    answer_with_stream(res, req.get_header_value("Authorization") == std::string("Bearer ") + kKey ? "moved" : "no key");
  });
  remote.start();
  engine_on(testing::free_port());
  testing::await_on(loop, [&]() -> asio::awaitable<bool> {
    co_await engine->use_remote(remote_at(remote.port));
    co_return true;
  }());
  Reply followed = chat({{"user", "hi"}});
  ASSERT_TRUE(followed.outcome.ok()) << followed.outcome.error();
  EXPECT_EQ(followed.text(), "moved");

  // The same server sending it to another host.
  remote.server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).headers.emplace("X-Test", "away");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  Reply refused = chat({{"user", "hi"}});
  ASSERT_FALSE(refused.outcome.ok());
  EXPECT_EQ(refused.outcome.error(), "The remote server at 127.0.0.1:" + std::to_string(remote.port) +
                                         " sent the request on to 127.0.0.1:" + std::to_string(elsewhere.port) +
                                         ", where ZentaroGPT does not follow it");
  EXPECT_EQ(elsewhere_hits, 0);
}

// https: a server whose certificate the trusted authorities signed answers; an
// unknown one is a TLS failure, named so.
TEST_F(EngineTest, AnHttpsRemoteServerIsTrustedOnlyThroughItsAuthority) {
  const auto dir = std::filesystem::temp_directory_path() / ("zentaro-tls-" + std::to_string(getpid()));
  const auto certs = testing::make_test_certificates(dir);
  Serving<httplib::SSLServer> remote(certs.cert.c_str(), certs.key.c_str());
  remote.server.Post("/v1/chat/completions",
                     [](const httplib::Request&, httplib::Response& res) { answer_with_stream(res, "secure"); });
  remote.start();
  engine_on(testing::free_port());
  RemoteServer server = remote_at(remote.port, "https");
  testing::await_on(loop, [&]() -> asio::awaitable<bool> {
    co_await engine->use_remote(server);
    co_return true;
  }());
  Reply untrusted = chat({{"user", "hi"}});
  ASSERT_FALSE(untrusted.outcome.ok());
  EXPECT_TRUE(untrusted.outcome.error().starts_with("The secure connection to the remote server at 127.0.0.1:" +
                                                   std::to_string(remote.port) + " failed: "))
      << untrusted.outcome.error();

  server.ca_file = certs.ca.string();
  testing::await_on(loop, [&]() -> asio::awaitable<bool> {
    co_await engine->use_remote(server);
    co_return true;
  }());
  Reply trusted = chat({{"user", "hi"}});
  ASSERT_TRUE(trusted.outcome.ok()) << trusted.outcome.error();
  EXPECT_EQ(trusted.text(), "secure");
  std::filesystem::remove_all(dir);
}

TEST(RemoteAddress, IsMadePlainOrRefused) {
  struct Case {
    std::string typed;
    std::optional<std::string> base;
  } cases[] = {
      {"http://127.0.0.1:8081", "http://127.0.0.1:8081"},
      {"  https://gpu.example:8000/v1/ ", "https://gpu.example:8000"},
      {"https://gpu.example/openai/v1", "https://gpu.example/openai"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"gpu.example:8000", std::nullopt},
      {"ftp://gpu.example", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto base = remote_base_url(c.typed);
    EXPECT_EQ(base.ok() ? std::optional(base.value()) : std::nullopt, c.base);
  }
  EXPECT_EQ(remote_host({.url = "https://gpu.example:443"}), "gpu.example");
  EXPECT_EQ(remote_host({.url = "http://[::1]:8080"}), "[::1]:8080");
}

TEST(DemoReply, StreamsTheNoticeInPacedPieces) {
  ManualClock clock;
  ManualTimer timer(clock);
  CoreLoop loop;
  std::vector<std::string> pieces;
  int ends = 0;
  auto collect = [&](std::string_view text, bool done) {
    if (done) ++ends;
    else pieces.emplace_back(text);
  };
  testing::await_on(loop, [&]() -> asio::awaitable<bool> {
    // With the random draw fixed at 0.25 each piece takes 1.5 ms on the manual clock, which makes
    // the total time checkable.
    auto reply = generate_demo_reply({{"user", "anything"}}, collect, make_cancel_handle(), timer, [] { return 0.25; });
    co_await std::move(reply);
    co_return true;
  }());
  std::string all;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    all += pieces[i];
    const bool blank = pieces[i].find_first_not_of(" \n") == std::string::npos;
    EXPECT_EQ(blank, i % 2 == 1) << i;  // alternating runs, starting with a word
  }
  EXPECT_EQ(all, kModelNotStartedNotice);
  EXPECT_EQ(all.rfind("\u26A0\uFE0F **Model not started.**", 0), 0u);
  EXPECT_EQ(ends, 1);
  // Worked out in fractional milliseconds and converted once at the end; in whole milliseconds 1.5
  // would be cut to 1.
  EXPECT_EQ(clock.now().time_since_epoch(), std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double, std::milli>(1.5) * pieces.size()));

  pieces.clear();
  auto cancelled = make_cancel_handle();
  // Cancelled before the first piece: no text comes, yet the closing call is still made, which
  // takes `ends` from 1 to 2.
  cancelled->cancel();
  testing::await_on(loop, [&]() -> asio::awaitable<bool> {
    auto reply = generate_demo_reply({}, collect, cancelled, timer);
    co_await std::move(reply);
    co_return true;
  }());
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(ends, 2);
}

}  // namespace
}  // namespace zentaro
