#include "knowledge/web_search.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <unordered_set>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/event_loop.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "knowledge/html_document.hpp"
#include "knowledge/sentence_extraction.hpp"

namespace zentaro {

using nlohmann::json;

struct WebSearchService::State {
  WebAddresses addresses;
  WebLimits limits;
  std::shared_ptr<const OnlineIndicator> online;
  asio::thread_pool::executor_type pool;
};

namespace {

constexpr std::string_view kRedirectPrefix = "/l/?kh=-1&uddg=";
constexpr std::size_t kMinSnippetLength = 5;
constexpr std::size_t kMaxTopicTitleLength = 80;

// Runs every job on the worker pool at once and resumes the awaiting
// coroutine on its own executor when all have finished, with their results
// in job order. Jobs must not throw.
template <class T>
asio::awaitable<std::vector<T>> run_all_blocking(asio::thread_pool::executor_type pool,
                                                 std::vector<std::function<T()>> jobs) {
  if (jobs.empty()) co_return std::vector<T>{};
  struct Shared {
    std::vector<std::optional<T>> out;
    std::atomic<std::size_t> remaining;
  };
  auto shared = std::make_shared<Shared>();
  shared->out.resize(jobs.size());
  shared->remaining = jobs.size();
  auto initiation = [pool, shared, jobs = std::move(jobs)](auto handler) mutable {
    using Handler = decltype(handler);
    auto held = std::make_shared<Handler>(std::move(handler));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      asio::post(pool, [shared, held, i, job = std::move(jobs[i])]() mutable {
        shared->out[i].emplace(job());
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
  for (auto& r : shared->out) results.push_back(std::move(*r));
  co_return results;
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

// A result link's address as the page should open it.
std::string rewrite_result_link(std::string_view href) {
  if (href.starts_with("//")) return "https:" + std::string(href);
  if (href.starts_with(kRedirectPrefix)) {
    std::string_view target = href.substr(kRedirectPrefix.size());
    target = target.substr(0, target.find('&'));
    auto decoded = percent_decode(target);
    if (!decoded) throw std::runtime_error("URI malformed: " + std::string(target));
    return std::move(*decoded);
  }
  return std::string(href);
}

// "//" addresses get "https:"; nullopt for an unusable address.
std::optional<std::string> usable_image_address(std::string_view address) {
  std::string fixed = address.starts_with("//") ? "https:" + std::string(address) : std::string(address);
  if (fixed.empty() || fixed == "https:") return std::nullopt;
  return fixed;
}

std::string string_field(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<long long> number_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  return std::nullopt;
}

// The text cut to at most `units` UTF-16 units, never inside a character.
std::string cut_to_utf16(std::string_view text, std::size_t units) {
  std::size_t used = 0, i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::size_t cost = len == 4 ? 2 : 1;
    if (used + cost > units) break;
    used += cost;
    i += len;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

void to_json(json& out, const WebSource& s) {
  out = json{{"title", s.title}, {"url", s.url}, {"snippet", s.snippet}, {"source", s.source}};
}

void to_json(json& out, const WebImage& image) {
  out = json{{"title", image.title}, {"url", image.url}, {"image", image.image}, {"thumbnail", image.thumbnail}};
  if (image.width) out["width"] = *image.width;
  if (image.height) out["height"] = *image.height;
  out["source"] = image.source;
}

void to_json(json& out, const WebSearchResult& result) {
  out = json{{"context", result.context}, {"sources", result.sources}};
}

std::vector<WebSource> parse_results_page(std::string_view html) {
  HtmlDocument page(html);
  std::vector<WebSource> results;
  for (const HtmlElement& result : page.elements_with_class("result")) {
    if (results.size() == kMaxWebSources) break;
    auto link = result.first_descendant_with_class("result__a");
    auto snippet = result.first_descendant_with_class("result__snippet");
    if (!link || !snippet) continue;
    WebSource source;
    source.title = trimmed(link->text());
    if (source.title.empty()) source.title = kDefaultResultTitle;
    source.url = rewrite_result_link(link->attribute("href").value_or(""));
    source.snippet = trimmed(snippet->text());
    results.push_back(std::move(source));
  }
  return results;
}

std::vector<WebSource> filter_sources(std::vector<WebSource> results) {
  std::vector<WebSource> kept;
  std::unordered_set<std::string> kept_urls;
  for (auto& r : results) {
    if (kept.size() == kMaxWebSources) break;
    if (unicode_lower(r.url).find(kWikipediaDomain) != std::string::npos) continue;
    if (kept_urls.contains(r.url)) continue;
    if (utf16_length(r.snippet) < kMinSnippetLength) continue;
    kept_urls.insert(r.url);
    kept.push_back(std::move(r));
  }
  return kept;
}

std::vector<WebImage> parse_image_page(std::string_view html, std::string_view query) {
  HtmlDocument page(html);
  std::vector<WebImage> images;
  for (const HtmlElement& tile : page.elements_with_class("iusc")) {
    if (images.size() == kMaxBingImages) break;
    auto meta = tile.attribute("m");
    if (!meta) meta = tile.attribute("data-m");
    if (!meta) continue;
    json m = json::parse(meta->begin(), meta->end(), nullptr, false);
    if (!m.is_object()) continue;
    std::string murl = string_field(m, "murl"), turl = string_field(m, "turl");
    if (murl.empty() || turl.empty()) continue;
    WebImage image;
    image.title = string_field(m, "t");
    if (image.title.empty()) image.title = query;
    image.url = string_field(m, "purl");
    if (image.url.empty()) image.url = murl;
    image.image = murl;
    image.thumbnail = turl;
    image.width = number_field(m, "imgw");
    image.height = number_field(m, "imgh");
    image.source = "Bing Images";
    images.push_back(std::move(image));
  }
  if (!images.empty()) return images;

  auto shares_image = [](const HtmlElement& e) {
    return e.tag() == "meta" && (e.attribute("property") == "og:image" || e.attribute("name") == "twitter:image");
  };
  for (const HtmlElement& meta : page.elements(shares_image)) {
    if (images.size() == kMaxBingImages) break;
    std::string content(meta.attribute("content").value_or(""));
    if (!content.starts_with("http")) continue;
    images.push_back({.title = std::string(query), .url = content, .image = content, .thumbnail = content,
                      .source = "Bing"});
  }
  return images;
}

std::vector<WebImage> parse_instant_answer(std::string_view json_text, std::string_view query,
                                           std::string_view home_address) {
  const json answer = json::parse(json_text.begin(), json_text.end());
  std::vector<WebImage> images;
  const std::string main_image = string_field(answer, "Image");
  if (auto image = usable_image_address(main_image); image && !main_image.empty()) {
    WebImage main;
    main.title = string_field(answer, "Heading");
    if (main.title.empty()) main.title = query;
    main.url = string_field(answer, "AbstractURL");
    if (main.url.empty()) main.url = home_address;
    main.image = main.thumbnail = *image;
    main.source = string_field(answer, "AbstractSource");
    if (main.source.empty()) main.source = "DuckDuckGo";
    images.push_back(std::move(main));
  }
  if (answer.is_object() && answer.contains("RelatedTopics") && answer["RelatedTopics"].is_array()) {
    for (const json& topic : answer["RelatedTopics"]) {
      if (images.size() >= kMaxInstantImages) break;
      if (!topic.is_object() || !topic.contains("Icon")) continue;
      std::string icon_url = string_field(topic["Icon"], "URL");
      std::string first_url = string_field(topic, "FirstURL");
      if (icon_url.empty() || first_url.empty()) continue;
      auto icon = usable_image_address(icon_url);
      if (!icon) continue;
      std::string text = string_field(topic, "Text");
      if (text.empty()) text = query;
      WebImage image;
      image.title = cut_to_utf16(std::string_view(text).substr(0, text.find('\n')), kMaxTopicTitleLength);
      image.url = first_url;
      image.image = image.thumbnail = *icon;
      image.source = "DuckDuckGo";
      images.push_back(std::move(image));
    }
  }
  return images;
}

WebSearchService::WebSearchService(WebAddresses addresses, WebLimits limits,
                                   std::shared_ptr<const OnlineIndicator> online,
                                   asio::thread_pool::executor_type pool)
    : state_(std::make_shared<State>(State{std::move(addresses), limits, std::move(online), pool})) {}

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

asio::awaitable<Result<std::string>> WebSearchService::fetchText(std::string address, milliseconds limit) const {
  auto state = state_;
  auto job = [state, address = std::move(address), limit]() -> Result<std::string> {
    try {
      return zentaro::fetch_text(state->addresses, state->limits, address, limit);
    } catch (const std::exception& e) {
      return make_error(e.what());
    }
  };
  auto op = run_blocking(state->pool, std::move(job));
  co_return co_await std::move(op);
}

asio::awaitable<WebSearchResult> WebSearchService::webSearch(std::string query) const {
  auto state = state_;
  query = to_valid_utf8(query);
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
    if (sources.empty()) co_return WebSearchResult{std::string(kNoResultsNotice), {}};

    // The first pages at once; each gives its cleaned text, or nothing.
    std::vector<std::function<std::optional<std::string>()>> jobs;
    for (std::size_t i = 0; i < sources.size() && i < kMaxFetchedPages; ++i) {
      jobs.emplace_back([state, address = sources[i].url]() -> std::optional<std::string> {
        try {
          auto body = zentaro::fetch_text(state->addresses, state->limits, address, state->limits.page);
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
    for (const auto& source : sources) texts.push_back(source.snippet);
    auto extract = [texts = std::move(texts), query]() { return extract_relevant_sentences(texts, query); };
    auto extracting = run_blocking(state->pool, std::move(extract));
    std::string sentences = co_await std::move(extracting);
    if (sentences.empty()) sentences = kNoContextNotice;
    co_return WebSearchResult{"<context>\n" + sentences + "\n</context>", std::move(sources)};
  } catch (const std::exception& e) {
    app_log()->error("RAG Search aggregation error: {}", e.what());
  }
  co_return WebSearchResult{std::string(kSearchErrorNotice), {}};
}

asio::awaitable<std::vector<WebImage>> WebSearchService::searchBingImages(std::string query) const {
  auto state = state_;
  query = to_valid_utf8(query);
  auto job = [state, query, address = image_page_address(query)]() -> std::vector<WebImage> {
    try {
      auto page = zentaro::fetch_text(state->addresses, state->limits, address, state->limits.images);
      if (!page) {
        app_log()->warn("Bing image search failed: {}", page.error());
        return {};
      }
      if (page->empty()) return {};
      return parse_image_page(*page, query);
    } catch (const std::exception& e) {
      app_log()->warn("Bing image search failed: {}", e.what());
      return {};
    }
  };
  auto op = run_blocking(state->pool, std::move(job));
  co_return co_await std::move(op);
}

asio::awaitable<std::vector<WebImage>> WebSearchService::searchDuckDuckGoImages(std::string query) const {
  auto state = state_;
  query = to_valid_utf8(query);
  auto job = [state, query, address = instant_answer_address(query)]() -> std::vector<WebImage> {
    try {
      auto answer = zentaro::fetch_text(state->addresses, state->limits, address, state->limits.answers);
      if (!answer) {
        app_log()->warn("DDG instant image search failed: {}", answer.error());
        return {};
      }
      return parse_instant_answer(*answer, query, state->addresses.search_home);
    } catch (const std::exception& e) {
      app_log()->warn("DDG instant image search failed: {}", e.what());
      return {};
    }
  };
  auto op = run_blocking(state->pool, std::move(job));
  co_return co_await std::move(op);
}

}  // namespace zentaro
