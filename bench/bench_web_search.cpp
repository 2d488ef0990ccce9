// Web search figures: condensing four fetched pages into sentences, and a
// whole search against loopback servers that answer at once.
// Prints tab-separated rows: name, value, unit, target.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <httplib.h>

#include "base/event_loop.hpp"
#include "base/online.hpp"
#include "web/sentence_extraction.hpp"
#include "web/web_search.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kQuery = "solar panel efficiency in cold climates";

// A page of about `size` bytes: markup, a script, a style sheet, and
// paragraphs in which one sentence in twelve mentions the query's words.
std::string make_page(std::size_t size, std::uint32_t seed) {
  static const char* kWords[] = {"the",   "river", "market", "stone", "light", "winter", "garden", "quickly",
                                 "under", "paper", "signal", "orange", "metal", "forest", "simple", "harbor"};
  static const char* kTopical[] = {"solar", "panel", "efficiency", "cold", "climates", "panels"};
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;  // the low bits of this generator repeat quickly
  };
  std::string page = "<!DOCTYPE html><html><head><title>Page</title><style>body{margin:0} .a{color:red}</style>"
                     "<script>var data = [" + std::string(20000, '1') + "];</script></head><body>";
  while (page.size() < size) {
    page += "<div class=\"block\"><p>";
    for (int s = 0; s < 6; ++s) {
      int words = 6 + static_cast<int>(next() % 20);
      bool topical = next() % 12 == 0;
      for (int w = 0; w < words; ++w) {
        std::string word = topical && w % 3 == 0 ? kTopical[next() % 6] : kWords[next() % 16];
        if (w == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        page += word;
        page += w + 1 < words ? " " : ". ";
      }
      if (next() % 7 == 0) page += "<a href=\"/x\">link &amp; more</a> ";
    }
    page += "</p></div>\n";
  }
  return page + "</body></html>";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double extraction_ms(const std::vector<std::string>& pages) {
  std::vector<double> runs;
  for (int r = 0; r < 15; ++r) {
    auto start = Clock::now();
    std::vector<std::string> texts;
    for (const auto& p : pages) texts.push_back(zentaro::clean_page_text(p));
    std::string out = zentaro::extract_relevant_sentences(texts, kQuery);
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (out.empty()) std::fprintf(stderr, "web search: nothing extracted\n");
  }
  return median(runs);
}

double whole_search_ms(const std::vector<std::string>& pages) {
  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string results = "<html><body>";
  for (int i = 0; i < 5; ++i) {
    results += "<div class=\"result\"><a class=\"result__a\" href=\"" + base + "/page/" + std::to_string(i) +
               "\">Result " + std::to_string(i) + "</a><a class=\"result__snippet\">Solar panel efficiency drops "
               "slowly in cold climates, number " + std::to_string(i) + ".</a></div>";
  }
  results += "</body></html>";
  server.Get("/html/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(results, "text/html"); });
  server.Get(R"(/page/(\d))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(pages[std::stoul(req.matches[1].str()) % pages.size()], "text/html");
  });
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  zentaro::WorkerPool pool(8);
  zentaro::CoreLoop loop;
  zentaro::WebAddresses addresses;
  addresses.search_host = base;
  addresses.proxy1_host = addresses.proxy2_host = base;
  zentaro::WebSearchService service(addresses, zentaro::WebLimits{},
                                    std::make_shared<zentaro::FixedOnlineIndicator>(true), pool.executor());
  std::vector<double> runs;
  for (int r = 0; r < 15; ++r) {
    auto start = Clock::now();
    auto result = asio::co_spawn(loop.executor(), service.web_search(kQuery), asio::use_future).get();
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (result.sources.size() != 5) std::fprintf(stderr, "web search: %s\n", result.context.c_str());
  }
  server.stop();
  thread.join();
  return median(runs);
}

}  // namespace

int main() {
  std::vector<std::string> pages;
  for (std::uint32_t i = 0; i < 4; ++i) pages.push_back(make_page(200 * 1024, 7 + i));
  std::printf("web search: clean and extract sentences from four 200 KB pages\t%.1f\tms\t<= 30\n", extraction_ms(pages));
  std::printf("web search: whole search, loopback servers answering at once\t%.1f\tms\t<= 100\n", whole_search_ms(pages));
  return 0;
}
