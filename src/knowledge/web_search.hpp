#pragma once
// The web search services: a text search that condenses the top result pages
// into a context block, and two image searches. None of them fails toward its
// caller; each failure becomes a fixed notice or an empty list, and a line in
// the log. They run as coroutines on the caller's executor (the core loop);
// every blocking step (HTTP, parsing, extraction) runs on the worker pool.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/online_indicator.hpp"
#include "base/result.hpp"
#include "knowledge/fetch_text.hpp"
#include "knowledge/web_addresses.hpp"

namespace zentaro {

inline constexpr std::string_view kOfflineNotice = "Offline: Internet search enabled but device is currently offline.";
inline constexpr std::string_view kNoResultsNotice = "No search results found for the query.";
inline constexpr std::string_view kNoContextNotice = "No additional context extracted.";
inline constexpr std::string_view kSearchErrorNotice = "Error executing search.";
inline constexpr std::string_view kDefaultResultTitle = "Search Result";
inline constexpr std::string_view kWikipediaDomain = "wikipedia.org";

inline constexpr std::size_t kMaxWebSources = 5;
inline constexpr std::size_t kMaxFetchedPages = 4;
inline constexpr std::size_t kMaxBingImages = 8;
inline constexpr std::size_t kMaxInstantImages = 5;

struct WebSource {
  std::string title;
  std::string url;
  std::string snippet;
  std::string source = "duckduckgo";
  bool operator==(const WebSource&) const = default;
};

struct WebImage {
  std::string title;
  std::string url;        // the page the image belongs to
  std::string image;      // the full image
  std::string thumbnail;
  std::optional<long long> width;   // Bing results that give it
  std::optional<long long> height;
  std::string source;
  bool operator==(const WebImage&) const = default;
};

struct WebSearchResult {
  std::string context;
  std::vector<WebSource> sources;
};

void to_json(nlohmann::json& out, const WebSource& source);
void to_json(nlohmann::json& out, const WebImage& image);
void to_json(nlohmann::json& out, const WebSearchResult& result);

// The pieces of the services, for the benchmark and for callers that hold a
// page already. Each may throw on a malformed result link.
std::vector<WebSource> parse_results_page(std::string_view html);      // the first 5, unfiltered
std::vector<WebSource> filter_sources(std::vector<WebSource> results);  // the sources to show
std::vector<WebImage> parse_image_page(std::string_view html, std::string_view query);
std::vector<WebImage> parse_instant_answer(std::string_view json_text, std::string_view query,
                                           std::string_view home_address);  // throws on unreadable JSON

class WebSearchService {
 public:
  WebSearchService(WebAddresses addresses, WebLimits limits, std::shared_ptr<const OnlineIndicator> online,
                   asio::thread_pool::executor_type pool);

  // Each call is independent; the service may be destroyed while calls run.
  asio::awaitable<WebSearchResult> webSearch(std::string query) const;
  asio::awaitable<std::vector<WebImage>> searchBingImages(std::string query) const;
  asio::awaitable<std::vector<WebImage>> searchDuckDuckGoImages(std::string query) const;
  asio::awaitable<Result<std::string>> fetchText(std::string address, milliseconds limit) const;

  // The addresses the searches request, exposed for logs and tests.
  std::string results_page_address(std::string_view query) const;
  std::string image_page_address(std::string_view query) const;
  std::string instant_answer_address(std::string_view query) const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

}  // namespace zentaro
