// A question through the real core: the fake llama-server records what it is
// sent and answers from a script; the store is a real file.

#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.hpp"
#include "conversation/conversation_transfer.hpp"
#include "conversation/flows.hpp"
#include "conversation/prompt.hpp"
#include "conversation/reply_content.hpp"
#include "support/core_harness.hpp"
#include "support/eventually.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// At noon UTC the date is the same in time zones from UTC-12 up to just short of UTC+12, so the
// expected "3/7/2026" does not depend on where the test runs.
constexpr std::int64_t kNow = 1772884800000;  // 7 March 2026, noon UTC
// Compared as a whole with the first message sent to the model. Its date comes from the clock and
// the en_US locale that adjust() sets; changing either changes this text.
const std::string kSystem =
    "You are ZentaroGPT, a helpful AI assistant. Be concise and friendly. Today: 3/7/2026.";

// Real waits, but short: the server the test starts gets probed soon and often.
class QuickTimer final : public Timer {
 public:
  // Shortens a wait but never lengthens it: 2 s becomes 10 ms, 3 ms stays 3 ms. The timer lives in
  // the coroutine's frame, so it outlasts the wait it serves.
  asio::awaitable<void> wait(Clock::duration d) override {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::min<Clock::duration>(d, std::chrono::milliseconds(10)));
    auto done = timer.async_wait(asio::use_awaitable);
    co_await std::move(done);
  }
};

// Tests seed the store with with_store, plant a model and write the server's script before
// start(), then drive the core by commands. Results are read in three places: state() for the
// page, stored_messages() for the file, and chat_requests() for what the model was asked.
class SendMessageTest : public testing::CoreHarness {
 protected:
  void SetUp() override {
    CoreHarness::SetUp();
    script = root / "script.json";
    // An empty script leaves the server with its own reply, "Hello from the fake llama server.",
    // which several tests expect.
    script_with(json::object());
    setenv("FAKE_LLAMA_SCRIPT", script.c_str(), 1);
    online->set(false);  // no web search unless a test asks
    // Gives times 1,000,000 ms, nearly 17 minutes, behind the core's clock and one ms further at
    // each reading. Seeded rows thus sort before what the core writes and keep the order in which
    // they were made.
    store_clock = [this] { return clock - 1'000'000 + seeded++; };
  }
  // The harness goes down while the variable is still set, so nothing it runs sees the environment
  // change.
  void TearDown() override {
    CoreHarness::TearDown();
    unsetenv("FAKE_LLAMA_SCRIPT");
  }
  void adjust(CoreOptions& options) override {
    // The options hold a pointer to a member and a lambda over this, so the core has to be gone
    // before the fixture's fields are.
    options.timer = &timer;
    options.now = [this] { return clock++; };
    options.date_locale = "en_US.UTF-8";
  }
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before the next line runs.
  void script_with(const json& s) { std::ofstream(script) << s.dump(); }

  // Returns when the command has ended, reply included. A test that needs to act during a reply
  // uses core->invoke with a promise instead.
  Result<json> send(const std::string& text) { return call("sendMessage", {{"text", text}}); }

  // What the server was asked, in order.
  std::vector<json> chat_requests() {
    // The server's record holds other entries besides chat requests, so lines are picked by path;
    // value() with a default also copes with lines that have no path.
    std::vector<json> out;
    for (const auto& line : launches())
      if (line.value("path", "") == "/v1/chat/completions") out.push_back(line["body"]);
    return out;
  }
  // Gives the messages array of each streamed request. The request for a diagram is not streamed
  // and so is left out; use chat_requests() to see it.
  std::vector<json> streamed_requests() {
    std::vector<json> out;
    for (auto& body : chat_requests())
      if (body.value("stream", false)) out.push_back(body["messages"]);
    return out;
  }
  std::vector<Message> stored_messages(const std::string& conversation) {
    // Reads the rows through a store of its own, not the core's state, so a reply that is shown
    // but not yet written is absent here. That is why callers poll it with eventually.
    return with_store([&](CoreLoop& loop, RecordStore& store) {
      return testing::await_on(loop, store.get_messages(conversation)).value();
    });
  }
  // Needs at least one message in the state: back() on an empty array is undefined.
  json last_message() { return state()["messages"].back(); }

  fs::path script;
  QuickTimer timer;
  // A day's date, one ms further at every reading, so stored rows keep their order.
  std::atomic<std::int64_t> clock{kNow};
  // Counts the readings of store_clock, which keeps two seeded rows from sharing a time.
  std::atomic<std::int64_t> seeded{0};
};

json message(const std::string& role, const std::string& content) { return {{"role", role}, {"content", content}}; }

TEST_F(SendMessageTest, TheModelGetsTheHistoryAndTheQuestionAndTheReplyIsStored) {
  const std::string sources = R"([SOURCES_START]{"sources":[],"images":[]}[SOURCES_END])";
  const std::string diagram = "Flow\n\n[DIAGRAM_START]\n{\"nodes\":[]}\n[DIAGRAM_END]";
  with_store([&](CoreLoop& loop, RecordStore& store) {
    EXPECT_TRUE(testing::await_on(loop, store.create_conversation("c1", "Old", "zentarogpt")).ok());
    // Even numbers are questions, odd ones replies. The last three carry the special cases: 9 has
    // a closed sources block, 10 an opening marker without an end, 11 a diagram.
    for (int i = 0; i < 12; ++i) {
      std::string content = "m" + std::to_string(i);
      if (i == 9) content = sources + "With sources";
      if (i == 10) content = "[SOURCES_START]no end";
      if (i == 11) content = diagram;
      EXPECT_TRUE(testing::await_on(loop, store.save_message("id" + std::to_string(i), "c1",
                                                              i % 2 ? "assistant" : "user", content))
                      .ok());
    }
    return 0;
  });
  plant("zentarogpt");
  // The match on stream ties this reply to the chat request, so a request of another kind would
  // not use it up.
  script_with({{"replies", {{{"pieces", {"Hel", "lo ", "wörld"}}, {"match", {{"stream", true}}}}}}});
  start();
  ASSERT_TRUE(call("loadConversation", {{"id", "c1"}}).ok());

  auto done = send("What now?");
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_EQ(streamed_requests().size(), 1u);
  json expected = json::array({message("system", kSystem)});
  // Starts at 2 because the model is given the last ten of the twelve stored messages: m0 and m1
  // are left out. The closed sources block of message 9 is cut away, while the unclosed marker in
  // 10 and the diagram in 11 go out as stored.
  for (int i = 2; i < 12; ++i) {
    std::string content = "m" + std::to_string(i);
    if (i == 9) content = "With sources";
    if (i == 10) content = "[SOURCES_START]no end";
    if (i == 11) content = diagram;
    expected.push_back(message(i % 2 ? "assistant" : "user", content));
  }
  expected.push_back(message("user", "What now?"));
  EXPECT_EQ(streamed_requests()[0], expected);

  const json s = state();
  EXPECT_EQ(s["isGenerating"], false);
  EXPECT_EQ(s["streamingContent"], "");
  // Twelve loaded messages plus the question at index 12 and the reply at index 13.
  ASSERT_EQ(s["messages"].size(), 14u);
  EXPECT_EQ(s["messages"][12]["content"], "What now?");
  EXPECT_EQ(s["messages"][13]["content"], "Hello wörld");
  // The flag marks a message still being written, so it must be gone once the command returns.
  EXPECT_FALSE(s["messages"][13].contains("streaming"));
  ASSERT_TRUE(eventually([&] { return stored_messages("c1").size() == 14; }));
  EXPECT_EQ(stored_messages("c1").back().content, "Hello wörld");
  EXPECT_EQ(stored_messages("c1").back().role, "assistant");

  // The page saw the reply grow by its pieces (those of one loop turn joined),
  // never the whole text again.
  std::string grown;
  for (const auto& op : patches.ops()) {
    // Keeps the patches that touch message 13, the reply. The size test comes first because
    // shorter paths have no second element to look at.
    if (op["path"].size() < 2 || op["path"][0] != "messages" || op["path"][1] != 13) continue;
    if (op["op"] == "append") grown += op["value"].get<std::string>();
    else EXPECT_TRUE(op["op"] == "remove" || op["path"].size() == 2) << op;  // the placeholder, the end of streaming
  }
  // The joined appends give the reply exactly once; had a patch sent the whole text again as an
  // append, the sum would be longer.
  EXPECT_EQ(grown, "Hello wörld");
}

// The title is cut at 50 characters, not bytes: 50 stay whole, 51 become 50 and three dots. The
// case with "é", two bytes in UTF-8, keeps it and 49 more letters, where a byte count would keep
// one letter fewer.
TEST_F(SendMessageTest, AFirstQuestionMakesAConversationTitledAfterIt) {
  plant("zentarogpt");
  start();
  struct Case {
    std::string question, title;
  } cases[] = {
      {std::string(50, 'q'), std::string(50, 'q')},
      {std::string(51, 'r'), std::string(50, 'r') + "..."},
      {"é" + std::string(50, 's'), "é" + std::string(49, 's') + "..."},
  };
  for (const auto& c : cases) {
    // Without a new chat the second question would join the first conversation and no title would
    // be made.
    ASSERT_TRUE(call("startNewChat").ok());
    ASSERT_TRUE(send(c.question).ok());
    const json s = state();
    // The newest conversation stands first in the list.
    EXPECT_EQ(s["conversations"][0]["title"], c.title);
    EXPECT_EQ(s["conversations"][0]["model"], "zentarogpt");
    EXPECT_EQ(s["activeConversationId"], s["conversations"][0]["id"]);
    EXPECT_EQ(s["messages"].size(), 2u);
  }
  EXPECT_EQ(state()["conversations"].size(), 3u);
  // Each went to the model with no history.
  for (const auto& messages : streamed_requests()) EXPECT_EQ(messages.size(), 2u);
}

TEST_F(SendMessageTest, RegenerateAndEditReplaceTheLastExchangeInStateAndStore) {
  plant("zentarogpt");
  // The replies are used in order: Robin and Swift answer the two questions, Wren the regeneration
  // and Trout the edited question.
  json replies = json::array();
  for (const char* text : {"Robin", "Swift", "Wren", "Trout"})
    replies.push_back({{"pieces", {text}}, {"match", {{"stream", true}}}});
  script_with({{"replies", replies}});
  start();

  // Nothing to do yet: refused with a text, nothing changes.
  EXPECT_EQ(call("regenerateReply").error(), kNothingToRegenerateText);
  EXPECT_EQ(call("editLastQuestion", {{"text", "x"}}).error(), kNothingToEditText);

  ASSERT_TRUE(send("Name a bird").ok());
  ASSERT_TRUE(send("Another").ok());
  const std::string conversation = state()["activeConversationId"];
  // Indexes 2 and 3 are the second exchange, the one both commands replace. Its question must keep
  // this id and its reply must lose the old one.
  const std::string question_id = state()["messages"][2]["id"];
  const std::string old_reply_id = state()["messages"][3]["id"];

  auto contents = [](const json& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
    return out;
  };
  // Builds the same "role:text" form from the store as contents() does from the state, so that one
  // expected list serves for both.
  auto stored = [&] {
    std::vector<std::string> out;
    for (const auto& m : stored_messages(conversation)) out.push_back(m.role + ":" + m.content);
    return out;
  };
  using Texts = std::vector<std::string>;
  // The first exchange, which neither command may touch, and which stays in the history the model
  // gets.
  const json earlier = {message("user", "Name a bird"), message("assistant", "Robin")};

  struct Step {
    std::string command;
    json args;
    Texts shown;
    json asked;  // the history and question the model got
  } steps[] = {
      {"regenerateReply", json::object(), {"user:Name a bird", "assistant:Robin", "user:Another", "assistant:Wren"},
       {message("user", "Another")}},
      {"editLastQuestion", {{"text", "Name a fish ☃"}},
       {"user:Name a bird", "assistant:Robin", "user:Name a fish ☃", "assistant:Trout"},
       {message("user", "Name a fish ☃")}},
  };
  // Two requests were streamed by the questions above; each step must add exactly one, giving 3
  // and then 4.
  std::size_t asked = 2;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    auto done = call(step.command, step.args);
    ASSERT_TRUE(done.ok()) << done.error();
    const json s = state();
    EXPECT_EQ(contents(s["messages"]), step.shown);
    EXPECT_EQ(s["messages"][2]["id"], question_id);  // the question is not added again
    // A replacement reply is a new message. Compared with Swift's id in both steps, so the old row
    // is not reused.
    EXPECT_NE(s["messages"][3]["id"], old_reply_id);
    EXPECT_EQ(s["isGenerating"], false);
    ASSERT_TRUE(eventually([&] { return stored() == step.shown; })) << ::testing::PrintToString(stored());
    ASSERT_EQ(streamed_requests().size(), ++asked);
    // The reply being replaced must not appear here: the model gets the system text, the first
    // exchange and the question, and nothing after it.
    json expected = json::array({message("system", kSystem)});
    for (const auto& m : earlier) expected.push_back(m);
    for (const auto& m : step.asked) expected.push_back(m);
    EXPECT_EQ(streamed_requests().back(), expected);
  }

  // The search follows the store: the replaced texts are gone.
  auto found = [&](const std::string& query) {
    // Gives the ids of the messages a search finds, in the order of the hits.
    std::vector<std::string> ids;
    for (const auto& hit : call("searchConversations", {{"query", query}}).value())
      ids.push_back(hit["messageId"].get<std::string>());
    return ids;
  };
  // The edited question is found by its new text under its old id.
  EXPECT_EQ(found("fish"), std::vector<std::string>{question_id});
  EXPECT_TRUE(found("Swift").empty());
  EXPECT_TRUE(found("Wren").empty());
  // The lower-case query finds "Trout", so the search ignores case.
  EXPECT_EQ(found("trout").size(), 1u);
  // By now there is a question to edit, so this refusal is about the blank text.
  EXPECT_EQ(call("editLastQuestion", {{"text", "  "}}).error(), kEmptyQuestionText);
}

TEST_F(SendMessageTest, ExportThenImportRoundTripsEveryMessageExactly) {
  // The title holds brackets, and the diagram spells one as a JSON escape. Parsing and writing the
  // diagram again would turn that escape into a plain bracket, so an exact round trip shows that
  // the text is carried as it is.
  const std::string reply =
      "[SOURCES_START]{\"sources\":[{\"title\":\"Kestrel [facts]\",\"url\":\"https://birds.example/kestrel\","
      "\"snippet\":\"s\"}],\"images\":[]}[SOURCES_END]Reply with `code` and émoji 🎉"
      "\n\n[DIAGRAM_START]\n{\"nodes\":[{\"id\":\"1\",\"label\":\"\\u005bA\"}],\"edges\":[]}\n[DIAGRAM_END]";
  // The two last entries are texts that merely look like markers: a question that opens with one,
  // and a reply whose marker is broken by an invisible character.
  const std::vector<std::pair<std::string, std::string>> originals = {
      {"user", "Grüße 👋 <b>not markup</b>\n<script>x()</script>"},
      {"assistant", reply},
      {"user", "[SOURCES_START] literal, \"quoted\" \\ back"},
      {"assistant", "plain [DIAGRAM_START\u2060] text"},
  };
  with_store([&](CoreLoop& loop, RecordStore& store) {
    EXPECT_TRUE(testing::await_on(loop, store.create_conversation("c1", "Çà et là 🦜", "zentarogpt")).ok());
    for (std::size_t i = 0; i < originals.size(); ++i)
      EXPECT_TRUE(testing::await_on(loop, store.save_message("o" + std::to_string(i), "c1", originals[i].first,
                                                              originals[i].second))
                      .ok());
    return 0;
  });
  start();
  // Counts the rows in the store itself, so that a refused import cannot leave one unseen by the
  // state.
  auto conversations_stored = [&] {
    return with_store([](CoreLoop& loop, RecordStore& store) {
      return testing::await_on(loop, store.get_conversations()).value().size();
    });
  };

  auto exported = call("exportConversation", {{"id", "c1"}, {"format", "json"}});
  ASSERT_TRUE(exported.ok()) << exported.error();
  const json file = json::parse(exported->get<std::string>());
  EXPECT_EQ(file["format"], "zentarogpt.conversation");
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["title"], "Çà et là 🦜");
  EXPECT_EQ(file["documents"], json::array());

  auto imported = call("importConversation", {{"json", exported->get<std::string>()}});
  ASSERT_TRUE(imported.ok()) << imported.error();
  // An import makes a copy under a new id and opens it. The original stays, which is why two
  // conversations are counted below.
  const std::string id = imported->get<std::string>();
  const json s = state();
  EXPECT_EQ(s["activeConversationId"], id);
  EXPECT_EQ(s["conversations"][0]["id"], id);
  EXPECT_EQ(s["conversations"][0]["title"], "Çà et là 🦜");
  std::vector<std::pair<std::string, std::string>> shown, stored;
  for (const auto& m : s["messages"]) {
    shown.emplace_back(m["role"].get<std::string>(), m["content"].get<std::string>());
    // New ids have 36 characters; a seeded one such as "o0" would mean that the import took over a
    // row's id.
    EXPECT_TRUE(m["id"].get<std::string>().size() == 36 && !m["id"].get<std::string>().starts_with("o"));
  }
  for (const auto& m : stored_messages(id)) stored.emplace_back(m.role, m.content);
  EXPECT_EQ(shown, originals);
  EXPECT_EQ(stored, originals);
  EXPECT_EQ(conversations_stored(), 2u);

  auto markdown = call("exportConversation", {{"id", "c1"}, {"format", "markdown"}});
  ASSERT_TRUE(markdown.ok()) << markdown.error();
  const std::string md = markdown->get<std::string>();
  // In markdown the sources become a link list after the reply, with brackets in titles escaped,
  // and the diagram becomes a json block. Text that looks like markup stays, and the broken marker
  // comes out without its invisible character.
  for (const std::string& part :
       {std::string("# Çà et là 🦜\n"), std::string("## You\n\nGrüße 👋 <b>not markup</b>\n<script>x()</script>\n\n"),
        std::string("## ZentaroGPT\n\nReply with `code` and émoji 🎉\n\nSources:\n"
                    "- [Kestrel \\[facts\\]](https://birds.example/kestrel)\n\n"
                    "```json\n{\"nodes\":[{\"id\":\"1\",\"label\":\"\\u005bA\"}],\"edges\":[]}\n```"),
        std::string("## ZentaroGPT\n\nplain [DIAGRAM_START] text")})
    EXPECT_NE(md.find(part), std::string::npos) << part << "\n---\n" << md;
  // The reply stands before this question in the conversation, so a sources block left in its text
  // would be the first match and make the two positions differ.
  EXPECT_EQ(md.find("[SOURCES"), md.find("[SOURCES_START] literal"));  // only the question's own text

  // Refused files add nothing.
  json newer = file;
  newer["version"] = 2;
  json wrong_type = file;
  wrong_type["messages"][1]["content"] = 5;
  json wrong_role = file;
  wrong_role["messages"][0]["role"] = "system";
  json no_title = file;
  no_title.erase("title");
  json other = file;
  other["format"] = "someone.else";
  std::string huge = file.dump();
  // The padding goes in before the closing brace, so the file stays valid JSON. Its 10,485,760
  // extra characters are what gets it refused, not its syntax.
  huge.insert(huge.size() - 1, ",\"pad\":\"" + std::string(10 << 20, 'x') + "\"");
  const std::pair<std::string, std::string> refused[] = {
      {"not json {", std::string(kImportNotConversationText)},
      {"[1,2]", std::string(kImportNotConversationText)},
      {other.dump(), std::string(kImportNotConversationText)},
      {newer.dump(), std::string(kImportNewerText)},
      {huge, std::string(kImportTooLargeText)},
      {wrong_type.dump(), std::string(kImportDamagedText) + "`messages[1].content` should be text."},
      {wrong_role.dump(), std::string(kImportDamagedText) + "`messages[0].role` should be \"user\" or \"assistant\"."},
      {no_title.dump(), std::string(kImportDamagedText) + "`title` should be text."},
  };
  for (const auto& [text, error] : refused) {
    auto result = call("importConversation", {{"json", text}});
    ASSERT_FALSE(result.ok()) << text.substr(0, 80);
    // For a damaged file the error names the place, with the message's index counted from 0.
    EXPECT_EQ(result.error(), error);
  }
  EXPECT_EQ(state()["conversations"].size(), 2u);
  // The imported conversation from above is still open: a refused file must not switch to another
  // or close it.
  EXPECT_EQ(state()["activeConversationId"], id);
  EXPECT_EQ(conversations_stored(), 2u);
}

TEST_F(SendMessageTest, AnExportWhileAReplyStreamsHoldsTheReplySoFar) {
  plant("zentarogpt");
  // The delay list has one entry more than there are pieces, and its last entry holds back the
  // final piece. The reply thus rests at "one two " for five seconds, long enough to act on it.
  script_with(
      {{"replies", {{{"pieces", {"one ", "two ", "three"}}, {"delay_ms", {0, 0, 0, 5000}}, {"match", {{"stream", true}}}}}}});
  start();
  std::promise<Result<json>> reply;
  // invoke returns at once and reports through the callback, so the test can export while the
  // reply is still running.
  core->invoke("sendMessage", {{"text", "Count"}}, [&](Result<json> r) { reply.set_value(std::move(r)); });
  ASSERT_TRUE(eventually([&] { return state()["streamingContent"] == "one two "; }));
  const std::string conversation = state()["activeConversationId"];
  auto exported = call("exportConversation", {{"id", conversation}, {"format", "json"}});
  ASSERT_TRUE(exported.ok()) << exported.error();
  const json file = json::parse(exported->get<std::string>());
  ASSERT_EQ(file["messages"].size(), 2u);
  EXPECT_EQ(file["messages"][0]["content"], "Count");
  // The unfinished reply is exported as an ordinary message with the text received up to now.
  EXPECT_EQ(file["messages"][1]["content"], "one two ");
  // Ends the reply early, which saves waiting out the held-back piece.
  ASSERT_TRUE(call("stopGeneration").ok());
  ASSERT_TRUE(reply.get_future().get().ok());
}

TEST_F(SendMessageTest, EmptyQuestionsAndQuestionsDuringAReplyChangeNothing) {
  plant("zentarogpt");
  script_with({{"replies", {{{"pieces", {"slow ", "reply"}}, {"delay_ms", 300}, {"match", {{"stream", true}}}}}}});
  start();
  const json before = state();
  // A question of nothing but white space, the no-break space included, succeeds without doing
  // anything; the whole state is compared afterwards.
  for (const char* blank : {"", "   ", "\n\t \u00a0"}) ASSERT_TRUE(send(blank).ok());
  EXPECT_EQ(state(), before);

  std::promise<Result<json>> first;
  core->invoke("sendMessage", {{"text", "Tell me"}}, [&](Result<json> r) { first.set_value(std::move(r)); });
  ASSERT_TRUE(eventually([&] { return state()["isGenerating"] == true; }));
  const json during = state();
  // A question sent during a reply reports success too, but is dropped: the message count stays,
  // and the first reply runs on to its end.
  ASSERT_TRUE(send("Another").ok());
  EXPECT_EQ(state()["messages"].size(), during["messages"].size());
  ASSERT_TRUE(first.get_future().get().ok());
  EXPECT_EQ(last_message()["content"], "slow reply");
}

TEST_F(SendMessageTest, StopEndsTheReplyWithWhatCameSoFar) {
  plant("zentarogpt");
  script_with(
      {{"replies", {{{"pieces", {"one ", "two ", "three"}}, {"delay_ms", {0, 0, 0, 5000}}, {"match", {{"stream", true}}}}}}});
  start();
  std::promise<Result<json>> reply;
  core->invoke("sendMessage", {{"text", "Count"}}, [&](Result<json> r) { reply.set_value(std::move(r)); });
  ASSERT_TRUE(eventually([&] { return state()["streamingContent"] == "one two "; }));
  ASSERT_TRUE(call("stopGeneration").ok());
  // The state is already idle when stopGeneration returns, before the sendMessage result is looked
  // at.
  EXPECT_EQ(state()["isGenerating"], false);
  // A stopped reply counts as a success, and what had arrived becomes its final text.
  ASSERT_TRUE(reply.get_future().get().ok());
  EXPECT_EQ(last_message()["content"], "one two ");
  EXPECT_FALSE(last_message().contains("streaming"));
  const std::string conversation = state()["activeConversationId"];
  ASSERT_TRUE(eventually([&] { return stored_messages(conversation).size() == 2; }));
  EXPECT_EQ(stored_messages(conversation).back().content, "one two ");
}

TEST_F(SendMessageTest, AConversationDeletedWhileItsReplyStreamsLeavesNoRows) {
  std::ostringstream log_text;
  auto log = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  app_log()->sinks().push_back(log);
  plant("zentarogpt");
  // The last delay gives the test 300 ms between "late " and the end of the reply, and the
  // conversation is removed in that gap.
  script_with({{"replies", {{{"pieces", {"late ", "reply"}}, {"delay_ms", {0, 0, 300}}, {"match", {{"stream", true}}}}}}});
  start();
  std::promise<Result<json>> reply;
  core->invoke("sendMessage", {{"text", "Hi"}}, [&](Result<json> r) { reply.set_value(std::move(r)); });
  ASSERT_TRUE(eventually([&] { return state()["streamingContent"] == "late "; }));
  const std::string conversation = state()["activeConversationId"];
  ASSERT_TRUE(call("removeConversation", {{"id", conversation}}).ok());
  // The pending command still has to finish, and without an error, though its conversation is
  // gone.
  EXPECT_TRUE(reply.get_future().get().ok());
  // The reply was kept while it streamed; its later writes find no row to
  // change and make none.
  auto& sinks = app_log()->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), log), sinks.end());
  // The core is shut down before the store is read, so no write of its own can follow the check.
  core.reset();
  EXPECT_TRUE(stored_messages(conversation).empty());
  with_store([](CoreLoop& loop, RecordStore& store) {
    EXPECT_TRUE(testing::await_on(loop, store.get_conversations()).value().empty());
    return 0;
  });
}

TEST_F(SendMessageTest, RepliesAlwaysEndAndAreKept) {
  plant("zentarogpt");
  // The questions choose their failure by a word they contain: an error status, a connection cut
  // after two chunks, and a body that is not JSON.
  script_with({{"replies",
                {{{"status", 500}, {"match", {{"stream", true}, {"contains", "broken"}}}},
                 {{"pieces", {"half ", "an ", "answer"}}, {"disconnect_after_chunks", 2}, {"match", {{"contains", "cut"}}}},
                 {{"body", "data: {not json\n\ndata: [DONE]\n\n"}, {"match", {{"contains", "garbled"}}}}}}});
  start();
  const std::string big(1 << 20, 'x');  // a question of 1 MB goes like any other
  for (const std::string& question : {std::string("broken server"), std::string("cut off"), std::string("garbled"), big}) {
    // A new chat keeps the earlier questions out of the history; otherwise their words could match
    // the wrong script entry.
    ASSERT_TRUE(call("startNewChat").ok());
    ASSERT_TRUE(send(question).ok()) << question.substr(0, 20);
    const json s = state();
    EXPECT_EQ(s["isGenerating"], false);
    ASSERT_EQ(s["messages"].size(), 2u);
    EXPECT_EQ(s["messages"][0]["content"].get<std::string>().size(), question.size());
    // The wording is left open here. What counts is that the shown reply and the stored one are
    // the same.
    const std::string reply = s["messages"][1]["content"];  // the engine's fallback, or what came
    const std::string conversation = s["activeConversationId"];
    ASSERT_TRUE(eventually([&] {
      auto stored = stored_messages(conversation);
      return stored.size() == 2 && stored[0].content == question && stored[1].content == reply;
    })) << question.substr(0, 20);
  }
}

TEST_F(SendMessageTest, WithoutAModelTheNoticeIsTheReply) {
  // No model was planted, so there is nothing to ask: the notice takes the reply's place, is
  // stored like a reply, and no chat request goes out.
  start();
  ASSERT_TRUE(send("Hello?").ok());
  const std::string notice(kModelNotStartedNotice);
  EXPECT_EQ(last_message()["content"], notice);
  const std::string conversation = state()["activeConversationId"];
  ASSERT_TRUE(eventually([&] { return stored_messages(conversation).size() == 2; }));
  EXPECT_EQ(stored_messages(conversation).back().content, notice);
  EXPECT_TRUE(chat_requests().empty());
}

TEST_F(SendMessageTest, AServerThatDoesNotStartEndsTheReplyWithTheError) {
  plant("zentarogpt");
  // The model is there but the program that serves it is not, so the failure comes from the
  // launch.
  fs::remove(root / "app/llama-server");
  start();
  ASSERT_TRUE(send("Hello?").ok());
  const std::string content = last_message()["content"];
  // The error becomes the text of the reply and the command itself succeeds, which keeps question
  // and answer together in the conversation.
  EXPECT_TRUE(content.starts_with("Error: ")) << content;
  EXPECT_EQ(state()["isGenerating"], false);
  const std::string conversation = state()["activeConversationId"];
  ASSERT_TRUE(eventually([&] { return stored_messages(conversation).size() == 2; }));
  EXPECT_EQ(stored_messages(conversation).back().content, content);
}

// One question leads to two requests, told apart by their stream flag: the streamed one brings the
// text, the other the diagram as JSON.
TEST_F(SendMessageTest, ADiagramRequestGetsItsDiagramAppended) {
  plant("zentarogpt");
  const std::string diagram = R"({"title":"Login","diagramType":"flowchart","nodes":[],"edges":[]})";
  script_with({{"replies",
                {{{"text", diagram}, {"match", {{"stream", false}}}},
                 {{"pieces", {"Here ", "it is."}}, {"match", {{"stream", true}}}}}}});
  start();
  ASSERT_TRUE(send("Draw a diagram of the login flow").ok());
  // The diagram goes behind the finished text, between its markers and after a blank line.
  const std::string expected = "Here it is.\n\n[DIAGRAM_START]\n" + diagram + "\n[DIAGRAM_END]";
  ASSERT_TRUE(eventually([&] { return last_message()["content"] == expected; })) << last_message();
  const std::string conversation = state()["activeConversationId"];
  ASSERT_TRUE(eventually([&] {
    auto stored = stored_messages(conversation);
    return stored.size() == 2 && stored.back().content == expected;
  }));
  // The diagram was asked with the question while the reply streamed.
  bool asked = false;
  // In the request without streaming, message 0 is the system text and message 1 the question as
  // the user typed it.
  for (const auto& body : chat_requests())
    if (!body.value("stream", false)) asked = body["messages"][1]["content"] == "Draw a diagram of the login flow";
  EXPECT_TRUE(asked);
}

TEST_F(SendMessageTest, ReadyDocumentsGiveTheContextGroupedByFile) {
  with_store([](CoreLoop& loop, RecordStore& store) {
    auto ok = [&](asio::awaitable<Result<void>> op) { EXPECT_TRUE(testing::await_on(loop, std::move(op)).ok()); };
    // b.pdf names bananas three times and k3 once, while k1 does not name them at all. The rows
    // are written in another order than the expected ranking, so the result cannot come from the
    // order of storage.
    ok(store.create_conversation("c1", "Docs", "zentarogpt"));
    ok(store.save_document_chunk("k1", "c1", "a.txt", "Apples grow on trees in the orchard.", {}));
    ok(store.save_document_chunk("k2", "c1", "b.pdf", "Bananas bananas bananas grow in bunches.", {}));
    ok(store.save_document_chunk("k3", "c1", "a.txt", "Apples and bananas are fruit.", {}));
    return 0;
  });
  plant("zentarogpt");
  start();
  ASSERT_TRUE(call("loadConversation", {{"id", "c1"}}).ok());
  ASSERT_TRUE(send("bananas").ok());
  ASSERT_EQ(streamed_requests().size(), 1u);
  const std::string system = streamed_requests()[0][0]["content"];
  // The heading with its line break is 27 characters long, so the context starts right after it.
  const std::string context = system.substr(system.find("Uploaded Document Context:\n") + 27);
  // Files come in the order of their best passage, and the passages of one file are put together
  // under a single heading, better ones first.
  EXPECT_EQ(context,
            "--- From: b.pdf ---\nBananas bananas bananas grow in bunches.\n\n"
            "--- From: a.txt ---\nApples and bananas are fruit.\n\nApples grow on trees in the orchard.");
  EXPECT_TRUE(system.starts_with("You are ZentaroGPT, a helpful AI assistant. Today: 3/7/2026.\n\nThe user has"));
}

// The web services on one loopback server: a results page with one result
// whose page talks about the question, a picture page with two tiles (one
// repeated), and no instant answers. The picture page waits for the test.
class WebEnrichmentTest : public SendMessageTest {
 protected:
  void SetUp() override {
    SendMessageTest::SetUp();
    // Undoes the offline setting of the base fixture; without it no search would be made.
    online->set(true);
    web.Get("/html/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><div class=\"results\"><div class=\"result web-result\"><div class=\"result__body\">"
                      "<h2><a class=\"result__a\" href=\"" + base() + "/page\">" + title + "</a></h2>"
                      "<a class=\"result__snippet\" href=\"#\">" + snippet + "</a></div></div></div></body></html>",
                      "text/html");
    });
    web.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><p>Solar power turns sunlight into electricity for homes.</p></body></html>",
                      "text/html");
    });
    web.Get("/images/search", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The inner block ends the lock before the wait below. Held across it, the lock would stop
        // a test from reading image_queries until the pictures were released.
        std::lock_guard lock(mutex);
        image_queries.push_back(req.get_param_value("q"));
      }
      // Holds this answer back until the test, or TearDown, sets the promise.
      images_open.wait();
      std::string tiles;
      // Picture 1 is offered twice, so that a repeated one can be seen to be dropped.
      for (const char* n : {"1", "2", "1"})
        tiles += std::string("<a class=\"iusc\" m='{\"murl\":\"https://img.test/") + n +
                 ".jpg\",\"turl\":\"https://t.test/" + n + "\",\"purl\":\"https://p.test/\",\"t\":\"Sun " + n +
                 "\"}'></a>";
      tiles += extra_tiles;
      res.set_content("<html><body>" + tiles + "</body></html>", "text/html");
    });
    web.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Binding comes before listening so that the port is known when adjust() puts base() into the
    // options.
    port = web.bind_to_any_port("127.0.0.1");
    serving_web = std::thread([this] { web.listen_after_bind(); });
    while (!web.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    // The promise has to be set before the server is joined, or a picture request still waiting on
    // it would block the join for good. A test that released the pictures itself makes set_value
    // throw, which is expected here.
    try {
      release_images.set_value();
    } catch (const std::future_error&) {
    }
    // The harness is taken down while the web server still answers, so a search under way does not
    // lose its server first.
    SendMessageTest::TearDown();
    web.stop();
    serving_web.join();
  }
  void adjust(CoreOptions& options) override {
    SendMessageTest::adjust(options);
    const std::string b = base();
    // The seven addresses lead to the one local server, which tells the services apart by path.
    // Nothing goes out to the real web.
    options.web_addresses = {b, b, b, b, b, b, b};
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // What the results page and the picture page hold; set before start().
  std::string title = "Solar power - an overview | Energy";
  std::string snippet = "Sun to power.";
  std::string extra_tiles;

  httplib::Server web;
  int port = 0;
  std::thread serving_web;
  std::mutex mutex;
  std::vector<std::string> image_queries;
  std::promise<void> release_images;
  // Made from the promise above it, so the two must stay in this order. A shared future lets
  // several picture requests wait at once.
  std::shared_future<void> images_open = release_images.get_future().share();
};

TEST_F(WebEnrichmentTest, SourcesFirstPicturesWhenTheyComeAndTheStoredCopyFollows) {
  plant("zentarogpt");
  script_with({{"replies", {{{"pieces", {"Sun", "light."}}, {"match", {{"stream", true}}}}}}});
  start();
  ASSERT_EQ(state()["webSearchEnabled"], true);
  ASSERT_TRUE(send("how does solar power work").ok());

  const std::string sources =
      R"({"title":"Solar power - an overview | Energy","url":")" + base() + R"(/page","snippet":"Sun to power.","source":"duckduckgo"})";
  const std::string without_images = "[SOURCES_START]{\"sources\":[" + sources + "],\"images\":[]}[SOURCES_END]";
  // The picture page is still held, so the reply ends with an empty images list: text does not
  // wait for pictures.
  EXPECT_EQ(last_message()["content"], without_images + "Sunlight.");
  const json messages = streamed_requests().at(0);
  EXPECT_NE(messages[0]["content"].get<std::string>().find("IMAGE DISPLAY CAPABILITY"), std::string::npos);
  // What the result page says travels with the question, placed before it; the system text just
  // adds the part about images.
  const std::string question = messages[1]["content"];
  EXPECT_NE(question.find("Solar power turns sunlight into electricity"), std::string::npos) << question;
  EXPECT_TRUE(question.ends_with("Do NOT output or repeat the raw context block itself.\n\nQuestion: how does solar power work"))
      << question;
  {
    std::lock_guard lock(mutex);  // a plain question of four words searches the first title
    // The picture search uses the title up to its first separator: "Solar power - an overview |
    // Energy" becomes "Solar power".
    EXPECT_EQ(image_queries, std::vector<std::string>{"Solar power"});
  }

  // The pictures come after the reply ended: shown and stored, text kept.
  release_images.set_value();
  // Two pictures from three tiles, the repeated one dropped. Sources and text must be as they were
  // before the pictures came.
  const std::string with_images =
      "[SOURCES_START]{\"sources\":[" + sources + R"(],"images":[)" +
      R"({"title":"Sun 1","url":"https://p.test/","image":"https://img.test/1.jpg","thumbnail":"https://t.test/1","source":"Bing Images"},)" +
      R"({"title":"Sun 2","url":"https://p.test/","image":"https://img.test/2.jpg","thumbnail":"https://t.test/2","source":"Bing Images"}]})" +
      "[SOURCES_END]Sunlight.";
  ASSERT_TRUE(eventually([&] { return last_message()["content"] == with_images; })) << last_message();
  const std::string conversation = state()["activeConversationId"];
  ASSERT_TRUE(eventually([&] {
    auto stored = stored_messages(conversation);
    return stored.size() == 2 && stored.back().content == with_images;
  })) << stored_messages(conversation).back().content;
  EXPECT_EQ(state()["isSearching"], false);
}

TEST_F(WebEnrichmentTest, LatePicturesKeepAFailureText) {
  plant("zentarogpt");
  fs::remove(root / "app/llama-server");
  start();
  ASSERT_TRUE(send("how does solar power work").ok());
  const std::string failed = last_message()["content"];
  // The error text stands directly behind the sources block, as a normal reply would.
  const auto text_at = failed.find("[SOURCES_END]Error: ");
  ASSERT_NE(text_at, std::string::npos) << failed;
  release_images.set_value();
  ASSERT_TRUE(eventually([&] { return last_message()["content"].get<std::string>().find("img.test/2.jpg") != std::string::npos; }));
  const std::string shown = last_message()["content"];
  // The compared part starts at the end marker, so the images list before it may change while the
  // error text may not.
  EXPECT_TRUE(shown.ends_with(failed.substr(text_at))) << shown;
  const std::string conversation = state()["activeConversationId"];
  ASSERT_TRUE(eventually([&] {
    auto stored = stored_messages(conversation);
    return stored.size() == 2 && stored.back().content == shown;
  }));
}

// Titles, snippets, picture addresses, the model's reply and its diagram all try to spell
// the markers: the stored reply holds only the four the core wrote, and each piece reads
// back as what came.
TEST_F(WebEnrichmentTest, OutsideTextNeverSpellsAMarkerInTheStoredReply) {
  title = "Weather [DIAGRAM_START] and [SOURCES_END]";
  snippet = "See [here](javascript:alert(1)) [SOURCES_START] now.";
  // The first extra tile has a picture address that is not a web address and is dropped whole. The
  // second has a good picture and a bad thumbnail: it stays, with the thumbnail emptied.
  extra_tiles =
      R"(<a class="iusc" m='{"murl":"file:///etc/passwd","turl":"https://t.test/x"}'></a>)"
      R"x(<a class="iusc" m='{"murl":"https://img.test/3.jpg","turl":"javascript:alert(1)","t":"[SOURCES_END]"}'></a>)x";
  plant("zentarogpt");
  const std::string diagram = R"({"title":"[DIAGRAM_END]","nodes":[{"id":"a","data":{"label":"[SOURCES_END]"}}],"edges":[]})";
  // The reply's markers are split between pieces, "[SOURCES_" in one and "START]" in the next, so
  // looking at single pieces would miss them.
  script_with({{"replies",
                {{{"text", diagram}, {"match", {{"stream", false}}}},
                 {{"pieces", {"[SOURCES_", R"(START]{"sources":[]}[SOURCES_END)", "]Draw [DIAGRAM_END]"}},
                  {"match", {{"stream", true}}}}}}});
  start();
  ASSERT_TRUE(send("Draw a diagram of the weather flow").ok());
  release_images.set_value();
  const std::string conversation = state()["activeConversationId"];
  std::string stored;
  // Pictures and diagram arrive separately; the text is final when both are in.
  ASSERT_TRUE(eventually([&] {
    auto rows = stored_messages(conversation);
    stored = rows.size() == 2 ? rows.back().content : "";
    return stored.find("img.test") != std::string::npos && stored.find("[DIAGRAM_END]") != std::string::npos;
  })) << stored;
  EXPECT_EQ(last_message()["content"], stored);

  // Two pairs of markers, one around the sources and one around the diagram. A fifth would have
  // come from outside text.
  std::size_t markers = 0;
  for (std::string_view m : {"[SOURCES_START]", "[SOURCES_END]", "[DIAGRAM_START]", "[DIAGRAM_END]"})
    for (auto at = stored.find(m); at != std::string::npos; at = stored.find(m, at + 1)) ++markers;
  EXPECT_EQ(markers, 4u) << stored;

  const auto block_end = sources_block_end(stored);
  ASSERT_TRUE(block_end) << stored;
  // block_end lies behind the closing marker, so the lengths of both markers are taken off to
  // leave the bare JSON.
  const json block = json::parse(stored.substr(kSourcesStart.size(), *block_end - kSourcesStart.size() - kSourcesEnd.size()));
  // Inside the JSON the texts must parse back unchanged: a marker there is spelled another way,
  // not altered or removed.
  EXPECT_EQ(block["sources"][0]["title"], title);
  EXPECT_EQ(block["sources"][0]["snippet"], snippet);
  std::vector<std::string> images, thumbnails;
  for (const auto& image : block["images"]) {
    images.push_back(image["image"]);
    thumbnails.push_back(image["thumbnail"]);
  }
  // A picture that is no web address goes; so does such a thumbnail.
  EXPECT_EQ(images, (std::vector<std::string>{"https://img.test/1.jpg", "https://img.test/2.jpg", "https://img.test/3.jpg"}));
  EXPECT_EQ(thumbnails, (std::vector<std::string>{"https://t.test/1", "https://t.test/2", ""}));

  const std::string j(kMarkerBreak);
  const auto diagram_at = stored.find(kDiagramStart);
  ASSERT_NE(diagram_at, std::string::npos);
  // In the reply's own text each marker gets the break just before its closing bracket, and
  // everything else stays. The part ends without a newline because kDiagramStart takes in the
  // blank line before the marker.
  EXPECT_EQ(stored.substr(*block_end, diagram_at - *block_end),
            "[SOURCES_START" + j + R"(]{"sources":[]}[SOURCES_END)" + j + "]Draw [DIAGRAM_END" + j + "]");
  ASSERT_TRUE(stored.ends_with(kDiagramEnd));
  const std::string diagram_text = stored.substr(diagram_at + kDiagramStart.size(),
                                                 stored.size() - diagram_at - kDiagramStart.size() - kDiagramEnd.size());
  // Compared as parsed values, since the stored spelling may use escapes where the original had
  // plain characters.
  EXPECT_EQ(json::parse(diagram_text), json::parse(diagram));

  // The history the model is sent next drops the block, whatever its titles said.
  ASSERT_TRUE(send("And then?").ok());
  // Index 2 is the earlier reply, after the system text and the first question. It begins with the
  // reply's own words, so the whole sources block was cut at its real end and not at the marker in
  // a title.
  EXPECT_TRUE(streamed_requests().back()[2]["content"].get<std::string>().starts_with("[SOURCES_START" + j + "]"))
      << streamed_requests().back()[2];
}

TEST_F(WebEnrichmentTest, OfflineNothingIsSearched) {
  plant("zentarogpt");
  start();
  // Set after start(), so the change has to be noticed by a running core. The question asks for
  // pictures outright and still goes out with the plain system text.
  online->set(false);
  ASSERT_TRUE(send("show me pictures of the sun").ok());
  EXPECT_EQ(streamed_requests().at(0)[0]["content"], kSystem);
  EXPECT_EQ(last_message()["content"], "Hello from the fake llama server.");
  std::lock_guard lock(mutex);
  EXPECT_TRUE(image_queries.empty());
}

// `n` words, each a token to the fake server.
std::string words(std::size_t n, const std::string& word = "w") {
  // The words are joined by single spaces with none at the ends: words(3) gives "w w w", and
  // words(0) an empty string.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

// A reply as long as the context fills the history; what follows it still
// goes to the model: the oldest messages are left out, the reply limit is
// what the context leaves.
TEST_F(SendMessageTest, AHistoryLongerThanTheContextLeavesOutTheOldestFirst) {
  with_store([](CoreLoop& loop, RecordStore& store) {
    auto ok = [&](asio::awaitable<Result<void>> op) { EXPECT_TRUE(testing::await_on(loop, std::move(op)).ok()); };
    ok(store.create_conversation("c1", "Long", "zentarogpt"));
    ok(store.save_message("m1", "c1", "user", "first question"));
    // These 7000 tokens exceed the 6112 that fit in a prompt, so this reply cannot be sent.
    ok(store.save_message("m2", "c1", "assistant", words(7000)));
    ok(store.save_message("m3", "c1", "user", "second question"));
    ok(store.save_message("m4", "c1", "assistant", "short answer"));
    return 0;
  });
  plant("zentarogpt");
  start();
  ASSERT_TRUE(call("loadConversation", {{"id", "c1"}}).ok());
  ASSERT_TRUE(send("third question").ok());
  EXPECT_EQ(last_message()["content"], "Hello from the fake llama server.");
  ASSERT_EQ(chat_requests().size(), 1u);
  const json body = chat_requests()[0];
  // "first question" is short and would fit, but it is older than the reply left out. The history
  // is cut at one point, so no gap opens in the middle.
  EXPECT_EQ(body["messages"], json::array({message("system", kSystem), message("user", "second question"),
                                           message("assistant", "short answer"), message("user", "third question")}));
  // The prompt took a few dozen of the 8192 tokens; the reply may take the rest.
  const std::uint64_t max_tokens = body["max_tokens"];
  // With a small prompt the limit lies between 8000 and 8172, well above the 2048 tokens kept back
  // as the least room for a reply.
  EXPECT_GT(max_tokens, 8000u);
  EXPECT_LT(max_tokens, 8192u - 20);
}

TEST_F(SendMessageTest, AQuestionThatCannotFitAloneGetsTheFiguresAsTheReply) {
  plant("zentarogpt");
  start();
  // No history is left to drop here: the question alone is over the limit, so no request is made
  // and the explanation is stored as the reply.
  ASSERT_TRUE(send(words(7000)).ok());
  const std::string reply = last_message()["content"];
  EXPECT_TRUE(reply.starts_with("This question is too long for the model: with its instructions it takes about "))
      << reply;
  // 7000 words, the system text's 13 and 16 for the template; 8192 less 2048 and 32.
  EXPECT_NE(reply.find("about 7029 tokens, and only 6112 fit (the model reads 8192 tokens at a time and keeps 2048 "),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find("Model not started"), std::string::npos);
  EXPECT_TRUE(chat_requests().empty());
  const std::string conversation = state()["activeConversationId"];
  ASSERT_TRUE(eventually([&] { return stored_messages(conversation).size() == 2; }));
  EXPECT_EQ(stored_messages(conversation).back().content, reply);
}

TEST_F(SendMessageTest, DocumentPassagesAreShortenedFromTheLowestRanked) {
  // The three passages have 300 words each, with "bananas" making up all, half and a quarter of
  // them. Their rank therefore comes from the share of matching words and not from their length.
  const std::string best = words(300, "bananas");
  const std::string second = words(150, "bananas kiwis");
  const std::string third = words(75, "bananas kiwis kiwis kiwis");
  with_store([&](CoreLoop& loop, RecordStore& store) {
    auto ok = [&](asio::awaitable<Result<void>> op) { EXPECT_TRUE(testing::await_on(loop, std::move(op)).ok()); };
    ok(store.create_conversation("c1", "Docs", "zentarogpt"));
    // Stored with the weakest first, so the order of the rows differs from the ranking.
    ok(store.save_document_chunk("k1", "c1", "fruit.txt", third, {}));
    ok(store.save_document_chunk("k2", "c1", "fruit.txt", best, {}));
    ok(store.save_document_chunk("k3", "c1", "fruit.txt", second, {}));
    return 0;
  });
  plant("zentarogpt");
  start();
  ASSERT_TRUE(call("loadConversation", {{"id", "c1"}}).ok());
  // Room for the question and one passage of 300 tokens, not for two.
  const std::string question = "bananas " + words(5500, "qq");
  ASSERT_TRUE(send(question).ok());
  EXPECT_EQ(last_message()["content"], "Hello from the fake llama server.");
  ASSERT_EQ(streamed_requests().size(), 1u);
  const std::string system = streamed_requests()[0][0]["content"];
  // The context ends with the best passage, so the other two were left out entirely.
  EXPECT_TRUE(system.ends_with("Uploaded Document Context:\n--- From: fruit.txt ---\n" + best)) << system.substr(0, 400);

  // With a short question all three come, best first.
  ASSERT_TRUE(send("bananas").ok());
  const std::string all = streamed_requests()[1][0]["content"];
  // The long question is now part of the history, and its 5501 tokens with the 900 of the passages
  // would go over the limit. The passages are expected whole all the same.
  EXPECT_TRUE(all.ends_with("--- From: fruit.txt ---\n" + best + "\n\n" + second + "\n\n" + third));
}

// What the server says when it refuses a request is what the reply says.
TEST_F(SendMessageTest, AServerRefusalIsShownWithTheServersOwnText) {
  plant("zentarogpt");
  // The body follows the server's error format. The reply takes the status and the message from
  // it; the type is not shown.
  script_with({{"replies",
                {{{"status", 400},
                  {"body", {{"error", {{"code", 400}, {"message", "request (8230 tokens) exceeds the available context size (8192 tokens), try increasing it"}, {"type", "exceed_context_size_error"}}}}},
                  {"match", {{"stream", true}}}}}}});
  start();
  ASSERT_TRUE(send("Hello?").ok());
  EXPECT_EQ(last_message()["content"],
            "Error: The local inference server answered with status 400: request (8230 tokens) exceeds the "
            "available context size (8192 tokens), try increasing it");
}

// A reply is kept while it streams: a crash would lose only its last moments.
TEST_F(SendMessageTest, TheReplyIsStoredWhileItStreams) {
  plant("zentarogpt");
  script_with({{"replies",
                {{{"pieces", {"one ", "two ", "three ", "four"}}, {"delay_ms", {0, 0, 0, 0, 3000}},
                  {"match", {{"stream", true}}}}}}});
  start();
  std::promise<Result<json>> reply;
  core->invoke("sendMessage", {{"text", "Count"}}, [&](Result<json> r) { reply.set_value(std::move(r)); });
  // The last piece is held back for three seconds, so the reply rests here while the store is
  // read.
  ASSERT_TRUE(eventually([&] { return state()["streamingContent"] == "one two three "; }));
  const std::string conversation = state()["activeConversationId"];
  EXPECT_TRUE(eventually([&] {
    auto stored = stored_messages(conversation);
    return stored.size() == 2 && stored[1].role == "assistant" && stored[1].content == "one two three ";
  }));
  // Still generating after the row was seen, so that row was written during the reply and not at
  // its end.
  EXPECT_EQ(state()["isGenerating"], true);
  ASSERT_TRUE(reply.get_future().get().ok());
  // The row written early is brought up to the full text when the reply ends.
  ASSERT_TRUE(eventually([&] { return stored_messages(conversation).back().content == "one two three four"; }));
}

// A stored question is the price of a reply: when the store cannot take it
// (a full disk, say), the user is told and nothing is asked of the model.
TEST_F(SendMessageTest, AQuestionTheStoreRefusesIsNotAskedAndTheUserIsTold) {
  plant("zentarogpt");
  start();
  ASSERT_TRUE(send("first").ok());
  const std::string conversation = state()["activeConversationId"];
  ASSERT_TRUE(eventually([&] { return stored_messages(conversation).size() == 2; }));
  // The conversation goes behind the program's back: the next question's row is refused.
  with_store([&](CoreLoop& loop, RecordStore& store) {
    EXPECT_TRUE(testing::await_on(loop, store.delete_conversation(conversation)).ok());
    return 0;
  });
  const auto refused = send("second");
  ASSERT_FALSE(refused.ok());
  // The one request belongs to the first question: the second was refused before the model was
  // asked.
  EXPECT_EQ(chat_requests().size(), 1u);
  const auto asked = dialogs.asked();
  ASSERT_FALSE(asked.empty());
  // The alert carries the same error text that the command returns.
  EXPECT_EQ(asked.back(), "alert: Your message could not be saved: " + refused.error());
}

}  // namespace
}  // namespace zentaro
