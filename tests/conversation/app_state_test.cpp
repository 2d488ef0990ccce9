#include "conversation/app_state.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace zentaro {
namespace {

struct Recorder final : EventSink {
  std::vector<std::pair<std::string, json>> events;
  void emit(std::string_view name, const json& payload) override { events.emplace_back(name, payload); }
};

TEST(AppState, PageActionsAreValidatedAndReduced) {
  struct Case {
    std::string type;
    json payload;
    std::string error;  // empty: accepted
    std::string view;
    bool sidebar;
  } cases[] = {
      {"SET_VIEW", "models", "", "models", false},
      {"SET_VIEW", "chat", "", "chat", false},
      {"TOGGLE_SIDEBAR", nullptr, "", "chat", true},
      {"SET_VIEW", "settings", "SET_VIEW needs the payload \"chat\" or \"models\"", "", false},
      {"SET_VIEW", nullptr, "SET_VIEW needs the payload \"chat\" or \"models\"", "", false},
      {"DB_READY", nullptr, "The page cannot dispatch DB_READY", "", false},
  };
  for (const auto& c : cases) {
    auto a = page_action(c.type, c.payload.is_null() ? nullptr : &c.payload);
    if (!c.error.empty()) {
      ASSERT_FALSE(a.ok()) << c.type;
      EXPECT_EQ(a.error(), c.error);
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error();
    AppState next = reduce(AppState{}, a.value());
    EXPECT_EQ(next.view, c.view) << c.type;
    EXPECT_EQ(next.sidebarOpen, c.sidebar) << c.type;
  }
}

TEST(AppState, StorePublishesOnlyChangesWithIncreasingSequence) {
  Recorder sink;
  StateStore store(sink);
  store.dispatch(action::ToggleSidebar{});
  store.dispatch(action::SetView{"chat"});  // no change, no event
  store.dispatch(action::SetView{"models"});

  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].first, "state");
  EXPECT_EQ(sink.events[0].second,
            json::parse(R"({"seq":1,"ops":[{"op":"set","path":["sidebarOpen"],"value":true}]})"));
  EXPECT_EQ(sink.events[1].second,
            json::parse(R"({"seq":2,"ops":[{"op":"set","path":["view"],"value":"models"}]})"));
  EXPECT_EQ(store.snapshot(), json::parse(R"({"seq":2,"state":{"view":"models","sidebarOpen":true}})"));
}

}  // namespace
}  // namespace zentaro
