#include "conversation/app_state.hpp"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/event_loop.hpp"
#include "conversation/state_json.hpp"
#include "conversation/state_store.hpp"
#include "support/await.hpp"

namespace zentaro {
namespace {

json read_fixture() {
  std::ifstream in(std::string(FIXTURES_DIR) + "/state/transitions.json");
  return json::parse(in);
}

json overlay(json base, const json& fields) {
  for (const auto& [key, value] : fields.items()) base[key] = value;
  return base;
}

// The table the page's patch applier runs too: the action applied to the
// state before gives exactly the patch, and the patch gives the state after.
TEST(AppState, TransitionTable) {
  const json fixture = read_fixture();
  ASSERT_EQ(to_json(AppState{}), fixture["initial"]);
  for (const auto& c : fixture["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const json before = overlay(fixture["initial"], c["before"]);
    auto state = state_from_json(before);
    ASSERT_TRUE(state.ok()) << state.error();
    const json& a = c["action"];
    auto action = action_from_json(a["type"], a.value("payload", json()));
    std::vector<Change> changes;
    if (action) {
      apply_action(*state, std::move(action).value(), changes);
    } else {
      EXPECT_EQ(action.error(), "Unknown action type: " + a["type"].get<std::string>());
    }
    json patch = json::array();
    for (const auto& change : changes) patch.push_back(patch_operation(change, *state));
    EXPECT_EQ(patch, c["patch"]);
    EXPECT_EQ(to_json(*state), overlay(before, c["after"]));
  }
}

TEST(AppState, ActionsWithBadPayloadsAreRefused) {
  struct Case {
    std::string type;
    json payload;
    std::string error;
  } cases[] = {
      {"SET_VIEW", "preferences", "The action SET_VIEW needs the payload \"chat\", \"models\" or \"settings\""},
      {"SET_VIEW", nullptr, "The action SET_VIEW needs the payload \"chat\", \"models\" or \"settings\""},
      {"SET_GENERATING", "yes", "The action SET_GENERATING needs true or false"},
      {"DELETE_MODEL", 3, "The action DELETE_MODEL needs an id"},
      {"UPDATE_MODEL_PROGRESS", {{"id", "a"}}, "The action UPDATE_MODEL_PROGRESS: `progress` must be an integer"},
      {"ADD_MESSAGE",
       {{"id", "m"}, {"conversation_id", "c"}, {"role", "system"}, {"content", ""}, {"created_at", 1}},
       "The action ADD_MESSAGE needs a message: message: `role` must be \"user\" or \"assistant\""},
      {"SET_MODELS", json::object(), "The action SET_MODELS needs a list: expected a list"},
  };
  for (const auto& c : cases) {
    auto action = action_from_json(c.type, c.payload);
    ASSERT_FALSE(action.ok()) << c.type;
    EXPECT_EQ(action.error(), c.error);
  }
}

struct Recorder final : EventSink {
  std::vector<json> patches;
  void emit(std::string_view name, const json& payload) override {
    EXPECT_EQ(name, "state");
    patches.push_back(payload);
  }
};

class StateStoreTest : public ::testing::Test {
 protected:
  // Runs `f` as one turn of the core loop, then lets the loop run the flush.
  template <class F>
  void turn(F f) {
    testing::await_on(loop, [&]() -> asio::awaitable<bool> {
      f();
      co_return true;
    }());
    testing::await_on(loop, []() -> asio::awaitable<bool> { co_return true; }());
  }

  CoreLoop loop;
  Recorder sink;
  std::vector<bool> stored;
  StateStore store{{.loop = loop.executor(),
                    .events = &sink,
                    .store_web_search = [this](bool enabled) { stored.push_back(enabled); }}};
};

TEST_F(StateStoreTest, OneTurnSendsOnePatchAndTheSnapshotCountsIt) {
  turn([&] {
    store.dispatch(action::DbReady{});
    store.dispatch(action::SetView{View::chat});  // no change: no operation
    store.dispatch(action::ToggleSidebar{});
  });
  turn([&] { store.dispatch(action::AppendStream{"x"}); });
  turn([&] { store.dispatch(action::ClearStream{}); });
  ASSERT_EQ(sink.patches.size(), 3u);
  EXPECT_EQ(sink.patches[0], json::parse(R"({"seq":1,"ops":[{"op":"set","path":["dbReady"],"value":true},
                                            {"op":"set","path":["sidebarOpen"],"value":true}]})"));
  EXPECT_EQ(sink.patches[1]["seq"], 2);
  EXPECT_EQ(sink.patches[2]["seq"], 3);

  // A snapshot taken before the turn ends sends the waiting operations
  // first, so its seq covers everything in it and nothing is applied twice.
  json snapshot;
  turn([&] {
    store.dispatch(action::AppendStream{"ab"});
    snapshot = store.snapshot();
    store.dispatch(action::AppendStream{"c"});
  });
  EXPECT_EQ(snapshot["seq"], 4);
  EXPECT_EQ(snapshot["state"]["streamingContent"], "ab");
  ASSERT_EQ(sink.patches.size(), 5u);
  EXPECT_EQ(sink.patches[3]["ops"], json::parse(R"([{"op":"append","path":["streamingContent"],"value":"ab"}])"));
  EXPECT_EQ(sink.patches[4], json::parse(R"({"seq":5,"ops":[{"op":"append","path":["streamingContent"],"value":"c"}]})"));
}

TEST_F(StateStoreTest, OnlyTheWebSearchToggleIsStored) {
  turn([&] {
    store.dispatch(action::ToggleWebSearch{});
    store.dispatch(action::ToggleSidebar{});
    store.dispatch(action::ToggleWebSearch{});
  });
  EXPECT_EQ(stored, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace zentaro
