/*
 * Runs web lookups as coroutines: a text search that builds a context block for a query, two
 * picture searches and a plain page fetch. web_search waits on the pool three times: to find and
 * filter the sources, to fetch several of their pages side by side, and to extract sentences from
 * those pages and the snippets. The picture searches differ in address, time limit and reader, and
 * share image_search for the rest. Code between the waits runs on the caller's executor, so new
 * blocking work belongs inside a job.
 */
#include "web/web_search.hpp"

#include <algorithm>
#include <atomic>
#include <functional>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/event_loop.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "web/address_rules.hpp"
#include "web/sentence_extraction.hpp"

namespace zentaro {

using nlohmann::json;

// What a job needs from the service. Jobs hold it by shared pointer and so do not touch the
// service object, which may be gone before they finish.
struct WebSearchService::State {
  WebAddresses addresses;
  WebLimits limits;
  std::shared_ptr<const OnlineIndicator> online;
  asio::thread_pool::executor_type pool;
};

namespace {

// Runs every job on the worker pool at once and resumes the awaiting
// coroutine on its own executor when all have finished, with their results
// in job order. Jobs must not throw.
template <class T>
asio::awaitable<std::vector<T>> run_all_blocking(asio::thread_pool::executor_type pool,
                                                 std::vector<std::function<T()>> jobs) {
  // With no jobs, no task would ever count down to zero and the coroutine would wait forever.
  if (jobs.empty()) co_return std::vector<T>{};
  struct Shared {
    // One slot per job, sized before any job starts, so each thread writes its own element and no
    // lock is needed. The optional spares T a default constructor.
    std::vector<std::optional<T>> out;
    std::atomic<std::size_t> remaining;
  };
  auto shared = std::make_shared<Shared>();
  shared->out.resize(jobs.size());
  // The count must be complete before the first post, since a quick job may finish while later
  // ones are still being posted.
  shared->remaining = jobs.size();
  auto initiation = [pool, shared, jobs = std::move(jobs)](auto handler) mutable {
    using Handler = decltype(handler);
    // The completion handler can only be moved, yet every task must be able to reach it, so the
    // tasks share one holder.
    auto held = std::make_shared<Handler>(std::move(handler));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      asio::post(pool, [shared, held, i, job = std::move(jobs[i])]() mutable {
        shared->out[i].emplace(job());
        // The atomic decrement makes exactly one task, the last to finish, see zero and resume the
        // coroutine. Its executor is read before the handler is moved away.
        if (--shared->remaining == 0) {
          auto home = asio::get_associated_executor(*held);
          asio::post(home, std::move(*held));
        }
      });
    }
  };
  auto resumed = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  co_await std::move(resumed);
  std::vector<T> results;
  results.reserve(shared->out.size());
  // Each slot is filled before the count reaches zero, so no check is needed here.
  for (auto& r : shared->out) results.push_back(std::move(*r));
  co_return results;
}

}  // namespace

WebSearchService::WebSearchService(WebAddresses addresses, WebLimits limits,
                                   std::shared_ptr<const OnlineIndicator> online,
                                   asio::thread_pool::executor_type pool)
    : state_(std::make_shared<State>(State{std::move(addresses), limits, std::move(online), pool})) {}

bool WebSearchService::local_pictures_allowed() const { return search_hosts_are_local(state_->addresses); }

std::string WebSearchService::results_page_address(std::string_view query) const {
  return join_address(state_->addresses.search_host, "/html/?q=" + percent_encode(query));
}

std::string WebSearchService::image_page_address(std::string_view query) const {
  return join_address(state_->addresses.images_host,
                      "/images/search?q=" + percent_encode(query) + "&form=HDRSC2&first=1&tsc=ImageHoverTitle");
}

std::string WebSearchService::instant_answer_address(std::string_view query) const {
  return join_address(state_->addresses.answers_host,
                      "/?q=" + percent_encode(query) + "&format=json&t=ZentaroGPT&no_html=1");
}

asio::awaitable<Result<std::string>> WebSearchService::fetch_text(std::string address, milliseconds limit) const {
  // Copied before the first wait; from then on the coroutine works from its locals and the job's
  // captures, not from this.
  auto state = state_;
  auto job = [state, address = std::move(address), limit]() -> Result<std::string> {
    try {
      return fetch_text_blocking(state->addresses, state->limits, address, limit);
    } catch (const std::exception& e) {
      return make_error(e.what());
    }
  };
  auto op = run_blocking(state->pool, std::move(job));
  co_return co_await std::move(op);
}

asio::awaitable<WebSearchResult> WebSearchService::web_search(std::string query) const {
  auto state = state_;
  query = to_valid_utf8(query);
  // A null indicator counts as online.
  if (state->online && !state->online->online()) co_return WebSearchResult{std::string(kOfflineNotice), {}};
  try {
    // The results page, fetched directly: no overall limit, no fallback.
    auto find_sources = [state, address = results_page_address(query)]() -> std::vector<WebSource> {
      TextRequest request{.url = address,
                          .headers = {user_agent_header()},
                          .stall = state->limits.results_stall,
                          .max_body_bytes = state->limits.max_body_bytes};
      auto page = get_text(request);
      if (!page) {
        app_log()->warn("DDG Web Search failed: {}", page.error());
        return {};
      }
      if (page->empty()) return {};
      return filter_sources(parse_results_page(*page));
    };
    auto finding = run_blocking(state->pool, std::move(find_sources));
    std::vector<WebSource> sources = co_await std::move(finding);
    // A failed request, an empty page and a page whose results were all filtered out end in the
    // same notice; only the first is logged.
    if (sources.empty()) co_return WebSearchResult{std::string(kNoResultsNotice), {}};

    // The first pages at once; each gives its cleaned text, or nothing.
    std::vector<std::function<std::optional<std::string>()>> jobs;
    // Up to 5 sources can arrive but 4 pages are fetched, so a fifth source contributes its
    // snippet alone.
    for (std::size_t i = 0; i < sources.size() && i < kMaxFetchedPages; ++i) {
      jobs.emplace_back([state, address = sources[i].url]() -> std::optional<std::string> {
        // Catching here keeps the rule of run_all_blocking that jobs must not throw, and lets one
        // bad page drop out without losing the others.
        try {
          auto body = fetch_text_blocking(state->addresses, state->limits, address, state->limits.page);
          if (!body) {
            app_log()->warn("Scraping failed for {}: {}", address, body.error());
            return std::nullopt;
          }
          if (body->empty()) return std::nullopt;
          return clean_page_text(*body);
        } catch (const std::exception& e) {
          app_log()->warn("Scraping failed for {}: {}", address, e.what());
          return std::nullopt;
        }
      });
    }
    auto fetching = run_all_blocking(state->pool, std::move(jobs));
    std::vector<std::optional<std::string>> pages = co_await std::move(fetching);

    std::vector<std::string> texts;
    for (auto& page : pages)
      if (page) texts.push_back(std::move(*page));
    // The snippets of all sources join the page texts, so there is something to extract from even
    // when every page fetch failed.
    for (const auto& source : sources) texts.push_back(source.snippet);
    auto extract = [texts = std::move(texts), query]() { return extract_relevant_sentences(texts, query); };
    auto extracting = run_blocking(state->pool, std::move(extract));
    std::string sentences = co_await std::move(extracting);
    // The notice goes inside the context block and the sources are still returned, unlike the
    // other notices, which come with no sources.
    if (sentences.empty()) sentences = kNoContextNotice;
    co_return WebSearchResult{"<context>\n" + sentences + "\n</context>", std::move(sources)};
  } catch (const std::exception& e) {
    app_log()->error("RAG Search aggregation error: {}", e.what());
  }
  co_return WebSearchResult{std::string(kSearchErrorNotice), {}};
}

namespace {

// One image search: fetches `address` on the pool and reads the body with
// `read`; every failure is logged after `failure` and gives the empty list.
asio::awaitable<std::vector<WebImage>> image_search(
    std::shared_ptr<const WebSearchService::State> state, std::string address, milliseconds limit,
    std::string_view failure, std::function<std::vector<WebImage>(const std::string& body)> read) {
  // The job keeps failure as a view, so callers must pass text that outlives it; both pass string
  // literals. The reader runs inside the try as well, so a parse error ends like a failed fetch.
  auto job = [state, address = std::move(address), limit, failure, read = std::move(read)]() -> std::vector<WebImage> {
    try {
      auto body = fetch_text_blocking(state->addresses, state->limits, address, limit);
      if (!body) {
        app_log()->warn("{} {}", failure, body.error());
        return {};
      }
      return read(*body);
    } catch (const std::exception& e) {
      app_log()->warn("{} {}", failure, e.what());
      return {};
    }
  };
  auto op = run_blocking(state->pool, std::move(job));
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<std::vector<WebImage>> WebSearchService::search_bing_images(std::string query) const {
  query = to_valid_utf8(query);
  // The reader owns a copy of the query, because it runs later on a pool thread.
  auto read = [query](const std::string& page) {
    return page.empty() ? std::vector<WebImage>{} : parse_image_page(page, query);
  };
  auto search = image_search(state_, image_page_address(query), state_->limits.images, "Bing image search failed:",
                             std::move(read));
  co_return co_await std::move(search);
}

asio::awaitable<std::vector<WebImage>> WebSearchService::search_duckduckgo_images(std::string query) const {
  query = to_valid_utf8(query);
  // An empty body is not tested for here: parsing it as JSON throws, and image_search logs that
  // and returns no images.
  auto read = [query, home = state_->addresses.search_home](const std::string& answer) {
    return parse_instant_answer(answer, query, home);
  };
  auto search = image_search(state_, instant_answer_address(query), state_->limits.answers,
                             "DDG instant image search failed:", std::move(read));
  co_return co_await std::move(search);
}

}  // namespace zentaro
