// The text search against loopback servers: the results page, its links
// and filters, the page fetches, and the context block.

#include "web/web_search.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "base/event_loop.hpp"
#include "support/await.hpp"
#include "web_test_support.hpp"

namespace zentaro {
namespace {

using testing::LoopbackServer;
using testing::SilentPort;

std::string escape_attribute(std::string text) { return testing::replace_all(std::move(text), "&", "&amp;"); }

struct Block {
  std::string href, title, snippet;
  bool has_link = true, has_snippet = true;
};

std::string results_page(const std::vector<Block>& blocks) {
  std::string html = "<!DOCTYPE html><html><body><div class=\"results\">";
  for (const auto& b : blocks) {
    html += "<div class=\"result web-result\"><div class=\"result__body\">";
    if (b.has_link) html += "<h2><a class=\"result__a\" href=\"" + escape_attribute(b.href) + "\">" + b.title + "</a></h2>";
    if (b.has_snippet) html += "<a class=\"result__snippet\" href=\"#\">" + b.snippet + "</a>";
    html += "</div></div>";
  }
  return html + "</div></body></html>";
}

class WebSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    search.server.Get("/html/", [this](const httplib::Request&, httplib::Response& res) { reply(res); });
    pages.server.Get("/solar", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(testing::read_fixture("solar.html"), "text/html");
    });
    pages.server.Get(R"(/p(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<p>Page " + req.matches[1].str() + " is about solar power and more.</p>", "text/html");
    });
    pages.server.Get("/huge", [](const httplib::Request&, httplib::Response& res) { testing::serve_large(res, 20 << 20, 'x'); });
    pages.server.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
      static const char kBytes[] = "\x89PNG\r\n\x1a\n\x00\xff<scr\xc3";
      res.set_content(std::string(kBytes, sizeof kBytes - 1), "image/png");
    });
    pages.server.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    for (auto* s : {&search, &pages, &proxy1, &proxy2}) s->start();
    addresses.search_host = search.base();
    addresses.proxy1_host = proxy1.base();
    addresses.proxy2_host = proxy2.base();
    limits.direct_cap = limits.page = std::chrono::milliseconds(300);
    limits.results_stall = std::chrono::seconds(1);
  }

  WebSearchResult run(const std::string& query, bool online = true) {
    WebSearchService service(addresses, limits, std::make_shared<FixedOnlineIndicator>(online), pool.executor());
    return testing::await_on(loop, service.web_search(query));
  }
  std::vector<std::string> urls(const WebSearchResult& r) {
    std::vector<std::string> out;
    for (const auto& s : r.sources) out.push_back(s.url);
    return out;
  }
  std::string page(const std::string& path) const { return pages.base() + path; }

  std::function<void(httplib::Response&)> reply = [](httplib::Response& res) { res.status = 404; };
  LoopbackServer search, pages, proxy1, proxy2;
  WebAddresses addresses;
  WebLimits limits;
  WorkerPool pool{8};
  CoreLoop loop;
};

TEST_F(WebSearchTest, OfflineGivesTheNoticeWithoutAnyRequest) {
  auto result = run("solar panels", false);
  EXPECT_EQ(result.context, kOfflineNotice);
  EXPECT_TRUE(result.sources.empty());
  for (auto* s : {&search, &pages, &proxy1, &proxy2}) EXPECT_TRUE(s->targets().empty());
}

TEST_F(WebSearchTest, FindsReadsAndCondensesTheResultPages) {
  std::string html = testing::read_fixture("results.html");
  html = testing::replace_all(html, "{{PAGES_PORT}}", std::to_string(pages.port()));
  html = testing::replace_all(html, "{{PAGES}}", pages.base());
  reply = [html](httplib::Response& res) { res.set_content(html, "text/html"); };

  auto result = run("solar panels efficiency");

  EXPECT_EQ(result.context,
            "<context>\n"
            "Solar Solar power Solar panels turn sunlight into electricity. "
            "Modern panels reach an efficiency of about 22 percent! "
            "Solar panels convert light. Prices of panels vary by region and year. Tom & Jerry <3 solar."
            "\n</context>");
  EXPECT_EQ(result.sources, (std::vector<WebSource>{
                                {"Solar Basics", page("/solar?ref=ddg"), "Solar panels convert light.", "duckduckgo"},
                                {"Panel prices", page("/missing"), "Prices of panels vary by region and year.", "duckduckgo"},
                            }));
  auto seen = search.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/html/?q=solar%20panels%20efficiency");
  EXPECT_EQ(seen[0].headers.find("User-Agent")->second, kBrowserUserAgent);
  auto fetched = pages.targets();
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"/missing", "/solar?ref=ddg"}));
}

TEST_F(WebSearchTest, LinksAreRewrittenAndResultsFiltered) {
  const std::string port = std::to_string(pages.port());
  struct Case {
    std::string name;
    std::vector<Block> blocks;
    std::vector<std::string> urls;
  };
  const std::string ok = "A long enough summary.";
  Case cases[] = {
      {"redirect link decodes",
       {{"/l/?kh=-1&uddg=http%3A%2F%2F127.0.0.1%3A" + port + "%2Fa%3Fx%3D1%26y%3D%C3%A9&rut=abc", "A", ok}},
       {page("/a?x=1&y=é")}},
      {"protocol-relative link", {{"//127.0.0.1:" + port + "/b", "B", ok}}, {"https://127.0.0.1:" + port + "/b"}},
      {"Wikipedia in any letter case",
       {{page("/w?site=EN.WikiPedia.ORG"), "W", ok}, {"https://de.wikipedia.org/wiki/X", "W", ok}, {page("/c"), "C", ok}},
       {page("/c")}},
      {"equal addresses and short snippets",
       {{page("/d"), "D", ok}, {page("/d"), "D again", ok}, {page("/e"), "E", "abcd"}, {page("/f"), "F", "abcde"}},
       {page("/d"), page("/f")}},
      {"results without link or snippet are skipped",
       {{page("/x"), "X", "", true, false}, {"", "", ok, false, true}, {page("/g"), "G", ok}},
       {page("/g")}},
      {"only the first five results count",
       {{"https://en.wikipedia.org/a", "W", ok},
        {page("/h1"), "H", ok},
        {page("/h2"), "H", ok},
        {page("/h3"), "H", ok},
        {page("/h4"), "H", ok},
        {page("/h5"), "H", ok}},
       {page("/h1"), page("/h2"), page("/h3"), page("/h4")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = results_page(c.blocks);
    reply = [html](httplib::Response& res) { res.set_content(html, "text/html"); };
    auto result = run("solar");
    EXPECT_EQ(urls(result), c.urls);
  }
}

TEST_F(WebSearchTest, TitlesAndSnippetsAreTrimmedText) {
  const std::string html = results_page({{page("/p1"), " \n ", "  <b>Solar</b> &amp; wind\n power.  "},
                                         {page("/p2"), " <i>Solar</i>  news ", "Snippet five."}});
  reply = [html](httplib::Response& res) { res.set_content(html, "text/html"); };
  auto result = run("solar");
  EXPECT_EQ(result.sources, (std::vector<WebSource>{{"Search Result", page("/p1"), "Solar & wind\n power.", "duckduckgo"},
                                                    {"Solar  news", page("/p2"), "Snippet five.", "duckduckgo"}}));
}

TEST_F(WebSearchTest, SixUsableResultsGiveFiveSourcesAndFourPageFetches) {
  std::vector<Block> blocks;
  for (int i = 1; i <= 6; ++i) blocks.push_back({page("/p" + std::to_string(i)), "P", "Snippet " + std::to_string(i) + "."});
  const std::string html = results_page(blocks);
  reply = [html](httplib::Response& res) { res.set_content(html, "text/html"); };

  auto result = run("solar");
  EXPECT_EQ(urls(result), (std::vector<std::string>{page("/p1"), page("/p2"), page("/p3"), page("/p4"), page("/p5")}));
  auto fetched = pages.targets();
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"/p1", "/p2", "/p3", "/p4"}));
  EXPECT_EQ(result.context,
            "<context>\nPage 1 is about solar power and more. Page 2 is about solar power and more. "
            "Page 3 is about solar power and more. Page 4 is about solar power and more.\n</context>");
}

TEST_F(WebSearchTest, PagesThatCannotBeReadLeaveTheirSnippets) {
  SilentPort silent;
  const std::string html = results_page({{silent.base() + "/", "S", "Silent server about solar one."},
                                         {page("/huge"), "H", "Huge page about solar two."},
                                         {page("/binary"), "B", "Binary page about solar three."},
                                         {page("/loop"), "L", "Looping page about solar four."},
                                         {page("/gone"), "G", "Gone page with nothing relevant."}});
  reply = [html](httplib::Response& res) { res.set_content(html, "text/html"); };
  auto result = run("solar");
  EXPECT_EQ(result.context,
            "<context>\nSilent server about solar one. Huge page about solar two. Binary page about solar three. "
            "Looping page about solar four.\n</context>");
  EXPECT_EQ(result.sources.size(), 5u);
}

TEST_F(WebSearchTest, NothingScoredGivesTheEmptyContextBlock) {
  const std::string html = results_page({{page("/gone"), "G", "Nothing relevant in this one."}});
  reply = [html](httplib::Response& res) { res.set_content(html, "text/html"); };
  auto result = run("solar");
  EXPECT_EQ(result.context, "<context>\nNo additional context extracted.\n</context>");
  EXPECT_EQ(urls(result), std::vector<std::string>{page("/gone")});
}

TEST_F(WebSearchTest, AnUnusableResultsPageGivesNoResults) {
  SilentPort silent;
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<div><table>";
  struct Case {
    std::string name;
    std::function<void(httplib::Response&)> reply;
    std::string host;
  } cases[] = {
      {"server error", [](httplib::Response& res) { res.status = 500; }, ""},
      {"empty page", [](httplib::Response& res) { res.set_content("", "text/html"); }, ""},
      {"no result elements", [](httplib::Response& res) { res.set_content("<p class=results>none</p>", "text/html"); }, ""},
      {"JSON", [](httplib::Response& res) { res.set_content(R"({"result":[1]})", "application/json"); }, ""},
      {"binary", [](httplib::Response& res) { res.set_content(std::string("\0\xff\xfe<div class=\"result", 21), "x/y"); }, ""},
      {"20 MB", [](httplib::Response& res) { testing::serve_large(res, 20 << 20, '<'); }, ""},
      {"deeply nested", [deep](httplib::Response& res) { res.set_content(deep, "text/html"); }, ""},
      {"redirect loop", [](httplib::Response& res) { res.set_redirect("/html/"); }, ""},
      {"never answers", nullptr, silent.base()},
      {"refused", nullptr, "http://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) reply = c.reply;
    addresses.search_host = c.host.empty() ? search.base() : c.host;
    auto result = run("solar");
    EXPECT_EQ(result.context, kNoResultsNotice);
    EXPECT_TRUE(result.sources.empty());
  }
  EXPECT_TRUE(proxy1.targets().empty());  // the results page has no fallback
}

TEST_F(WebSearchTest, AMalformedRedirectLinkIsAnError) {
  const std::string html = results_page({{"/l/?kh=-1&uddg=http%3A%2F%2Fa%E0%A4%A&rut=1", "A", "A long enough summary."}});
  reply = [html](httplib::Response& res) { res.set_content(html, "text/html"); };
  auto result = run("solar");
  EXPECT_EQ(result.context, kSearchErrorNotice);
  EXPECT_TRUE(result.sources.empty());
}

}  // namespace
}  // namespace zentaro
