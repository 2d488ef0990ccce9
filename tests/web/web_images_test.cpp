// The two image searches against loopback servers.

#include <gtest/gtest.h>

#include "base/event_loop.hpp"
#include "web/web_search.hpp"
#include "support/await.hpp"
#include "web_test_support.hpp"

namespace zentaro {
namespace {

using testing::LoopbackServer;

class WebImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    images.server.Get("/images/search", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/html");
    });
    answers.server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    for (auto* s : {&images, &answers, &proxy1, &proxy2}) s->start();
    addresses.images_host = images.base();
    addresses.answers_host = answers.base();
    addresses.search_home = "http://home.test";
    addresses.proxy1_host = proxy1.base();
    addresses.proxy2_host = proxy2.base();
    limits.direct_cap = limits.images = limits.answers = std::chrono::milliseconds(300);
  }

  WebSearchService service() {
    return WebSearchService(addresses, limits, std::make_shared<FixedOnlineIndicator>(true), pool.executor());
  }
  std::vector<WebImage> bing(const std::string& query) {
    auto s = service();
    return testing::await_on(loop, s.search_bing_images(query));
  }
  std::vector<WebImage> duck(const std::string& query) {
    auto s = service();
    return testing::await_on(loop, s.search_duckduckgo_images(query));
  }

  std::string body;
  int status = 200;
  LoopbackServer images, answers, proxy1, proxy2;
  WebAddresses addresses;
  WebLimits limits;
  WorkerPool pool{4};
  CoreLoop loop;
};

TEST_F(WebImagesTest, BingTilesGiveImagesFromTheirMetadata) {
  body = testing::read_fixture("bing_tiles.html");
  EXPECT_EQ(bing("red fox"),
            (std::vector<WebImage>{
                {"Red fox in snow", "https://fox.example.com/one", "https://img.example.com/fox1.jpg",
                 "https://tse.example.com/th?id=1", 1920, 1080, "Bing Images"},
                {"red fox", "https://img.example.com/fox2.jpg", "https://img.example.com/fox2.jpg",
                 "https://tse.example.com/th?id=2", std::nullopt, std::nullopt, "Bing Images"},
            }));
  EXPECT_EQ(images.targets(), std::vector<std::string>{"/images/search?q=red%20fox&form=HDRSC2&first=1&tsc=ImageHoverTitle"});
}

TEST_F(WebImagesTest, BingWithoutTilesFallsBackToSharedImages) {
  body = testing::read_fixture("bing_og.html");
  EXPECT_EQ(bing("red fox"), (std::vector<WebImage>{
                                 {"red fox", "https://www.example.com/og-fox.png", "https://www.example.com/og-fox.png",
                                  "https://www.example.com/og-fox.png", std::nullopt, std::nullopt, "Bing"},
                                 {"red fox", "http://www.example.com/tw-fox.png", "http://www.example.com/tw-fox.png",
                                  "http://www.example.com/tw-fox.png", std::nullopt, std::nullopt, "Bing"},
                             }));
}

TEST_F(WebImagesTest, BingGivesAtMostEight) {
  body = "<html><body>";
  for (int i = 0; i < 10; ++i)
    body += "<a class=\"iusc x\" m='{\"murl\":\"http://i.test/" + std::to_string(i) + "\",\"turl\":\"http://t.test/\"}'></a>";
  std::vector<std::string> got;
  for (const auto& image : bing("fox")) got.push_back(image.image);
  EXPECT_EQ(got, (std::vector<std::string>{"http://i.test/0", "http://i.test/1", "http://i.test/2", "http://i.test/3",
                                           "http://i.test/4", "http://i.test/5", "http://i.test/6", "http://i.test/7"}));
}

TEST_F(WebImagesTest, InstantAnswerGivesTheMainImageAndFourTopics) {
  body = testing::read_fixture("instant_answer.json");
  EXPECT_EQ(duck("red fox"),
            (std::vector<WebImage>{
                {"Red fox", "https://en.example.org/wiki/Red_fox", "https://duckduckgo.example/i/red-fox.jpg",
                 "https://duckduckgo.example/i/red-fox.jpg", std::nullopt, std::nullopt, "Wikipedia"},
                {"Fox", "https://duckduckgo.example/Fox", "/i/fox.png", "/i/fox.png", std::nullopt, std::nullopt, "DuckDuckGo"},
                {"red fox", "https://duckduckgo.example/Kit_fox", "https://duckduckgo.example/i/kit.png",
                 "https://duckduckgo.example/i/kit.png", std::nullopt, std::nullopt, "DuckDuckGo"},
                {"Gray fox, a fox of the Americas with a long and bushy black-tipped tail, and sal",
                 "https://duckduckgo.example/Gray_fox", "https://duckduckgo.example/i/gray.png",
                 "https://duckduckgo.example/i/gray.png", std::nullopt, std::nullopt, "DuckDuckGo"},
                {"Swift fox", "https://duckduckgo.example/Swift_fox", "/i/swift.png", "/i/swift.png", std::nullopt,
                 std::nullopt, "DuckDuckGo"},
            }));
  EXPECT_EQ(answers.targets(), std::vector<std::string>{"/?q=red%20fox&format=json&t=ZentaroGPT&no_html=1"});
}

TEST_F(WebImagesTest, InstantAnswersOfOtherShapes) {
  const WebImage bare{"fox", "http://home.test", "https://i.test/x.png", "https://i.test/x.png",
                      std::nullopt, std::nullopt, "DuckDuckGo"};
  struct Case {
    std::string body;
    std::vector<WebImage> images;
  } cases[] = {
      {R"({"Image":"//i.test/x.png","Heading":"","AbstractURL":"","AbstractSource":""})", {bare}},
      {R"({"Image":"","Heading":"X","RelatedTopics":{"0":{"FirstURL":"u","Icon":{"URL":"i"}}}})", {}},
      {R"({"RelatedTopics":[1,"x",{"Icon":"i.png","FirstURL":"u"},{"Icon":{"URL":"i.png"}},{"Icon":{"URL":7},"FirstURL":"u"}]})", {}},
      {R"([{"Image":"//i.test/x.png"}])", {}},
      {R"({"Image": 5, "Heading": ["x"]})", {}},
      {"{not json", {}},
      {std::string("\xff\xfe\0{", 4), {}},
      {"", {}},
      {std::string(1 << 20, '['), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    body = c.body;
    EXPECT_EQ(duck("fox"), c.images);
  }
}

TEST_F(WebImagesTest, FailuresGiveEmptyLists) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {"server error", 500, "<a class=iusc m='{\"murl\":\"a\",\"turl\":\"b\"}'>"},
      {"empty", 200, ""},
      {"binary", 200, std::string("\0\xff<a class=\"iusc\" m='{\"murl", 27)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    body = c.body;
    EXPECT_TRUE(bing("fox").empty());
    EXPECT_TRUE(duck("fox").empty());
  }
}

}  // namespace
}  // namespace zentaro
