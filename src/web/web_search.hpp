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

#include "base/online.hpp"
#include "base/result.hpp"
#include "web/fetch_text.hpp"
#include "web/web_addresses.hpp"
#include "web/web_pages.hpp"

namespace zentaro {

inline constexpr std::string_view kOfflineNotice = "Offline: Internet search enabled but device is currently offline.";
inline constexpr std::string_view kNoResultsNotice = "No search results found for the query.";
inline constexpr std::string_view kNoContextNotice = "No additional context extracted.";
inline constexpr std::string_view kSearchErrorNotice = "Error executing search.";
inline constexpr std::size_t kMaxFetchedPages = 4;
struct WebSearchResult {
  std::string context;
  std::vector<WebSource> sources;
};


class WebSearchService {
 public:
  WebSearchService(WebAddresses addresses, WebLimits limits, std::shared_ptr<const OnlineIndicator> online,
                   asio::thread_pool::executor_type pool);

  // Each call is independent; the service may be destroyed while calls run.
  asio::awaitable<WebSearchResult> web_search(std::string query) const;
  asio::awaitable<std::vector<WebImage>> search_bing_images(std::string query) const;
  asio::awaitable<std::vector<WebImage>> search_duckduckgo_images(std::string query) const;
  asio::awaitable<Result<std::string>> fetch_text(std::string address, milliseconds limit) const;

  // Whether the search services live on local hosts (as in tests): then the
  // pictures they return may be on local hosts too.
  bool local_pictures_allowed() const;

  // The addresses the searches request, exposed for logs and tests.
  std::string results_page_address(std::string_view query) const;
  std::string image_page_address(std::string_view query) const;
  std::string instant_answer_address(std::string_view query) const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

}  // namespace zentaro
