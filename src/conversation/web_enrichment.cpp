/*
 * Runs the web part of a reply: a text search puts context and sources on the run, then a detached
 * picture search adds to them. The caller of enrich_with_web does not wait for the pictures, so
 * the sources block is first built with sources alone and rebuilt with both once pictures arrive.
 * Both coroutines hold the run by shared pointer, which keeps it alive for the later one. A failed
 * search is logged and the reply goes on without its results.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "conversation/reply_run.hpp"
#include "conversation/request_kinds.hpp"
#include "web/address_rules.hpp"

namespace zentaro {

namespace {

constexpr std::size_t kMaxImages = 10;

nlohmann::ordered_json source_json(const WebSource& s) {
  return {{"title", s.title}, {"url", s.url}, {"snippet", s.snippet}, {"source", s.source}};
}

nlohmann::ordered_json image_json(const WebImage& i) {
  nlohmann::ordered_json j{{"title", i.title}, {"url", i.url}, {"image", i.image}, {"thumbnail", i.thumbnail}};
  // A missing width or height leaves its key out instead of writing null.
  if (i.width) j["width"] = *i.width;
  if (i.height) j["height"] = *i.height;
  j["source"] = i.source;
  return j;
}

// Bing's results, then DuckDuckGo's, each picture address once, ten at most.
// A picture the page may not load by itself (not a web address, or on a local
// host while the search services are not) is left out; such a thumbnail is
// dropped and the full picture stands in.
asio::awaitable<std::vector<WebImage>> search_images(const WebSearchService& web, std::string query) {
  using namespace asio::experimental::awaitable_operators;
  // Both searches run at once and the wait ends when both are done. If either throws, the other is
  // cancelled and the exception goes on to deliver_images, which logs it.
  auto both = web.search_bing_images(query) && web.search_duckduckgo_images(query);
  auto [bing, duckduckgo] = co_await std::move(both);
  const bool local = web.local_pictures_allowed();
  std::vector<WebImage> merged;
  for (auto* list : {&bing, &duckduckgo}) {
    for (auto& image : *list) {
      // Checked before each picture, so the limit spans both lists: with seven kept from the
      // first, at most three come from the second.
      if (merged.size() == kMaxImages) co_return merged;
      if (image.image.empty() || !picture_address_allowed(image.image, local)) continue;
      if (!image.thumbnail.empty() && !picture_address_allowed(image.thumbnail, local)) image.thumbnail.clear();
      if (std::any_of(merged.begin(), merged.end(), [&](const WebImage& m) { return m.image == image.image; }))
        continue;
      merged.push_back(std::move(image));
    }
  }
  co_return merged;
}

// A long plain question searches pictures for its first result's title.
std::string image_query_for(const std::string& query, bool image_request, const std::vector<WebSource>& sources) {
  if (image_request || sources.empty()) return query;
  // Counts spaces plus one. "how tall is mount everest" has five parts, so a first title "Mount
  // Everest - Facts | Site" gives the query "Mount Everest"; a query of three parts is used as
  // typed.
  std::size_t parts = 1;
  for (char c : query) parts += c == ' ';
  if (parts <= 3) return query;
  std::string_view title = sources.front().title;
  title = title.substr(0, title.find('-'));
  title = title.substr(0, title.find('|'));
  return std::string(script_trim(title));
}

asio::awaitable<void> deliver_images(FlowServices s, std::shared_ptr<ReplyRun> run, std::string query) {
  try {
    auto searching = search_images(s.web, std::move(query));
    auto images = co_await std::move(searching);
    if (images.empty()) co_return;
    // The new block replaces the earlier one and so repeats the sources, which must already be on
    // the run.
    run->image_count = images.size();
    run->sources_block = sources_block(run->sources, images);
    show_and_store(s, run, co_await asio::this_coro::executor);
  } catch (const std::exception& e) {
    app_log()->warn("Async image search failed: {}", e.what());
  }
}

}  // namespace

// Both keys are present even when a list is empty. Invalid UTF-8 in a result becomes the
// replacement character; the default error handler would throw and lose the whole block.
std::string sources_block(const std::vector<WebSource>& sources, const std::vector<WebImage>& images) {
  nlohmann::ordered_json block{{"sources", nlohmann::ordered_json::array()},
                               {"images", nlohmann::ordered_json::array()}};
  for (const auto& source : sources) block["sources"].push_back(source_json(source));
  for (const auto& image : images) block["images"].push_back(image_json(image));
  // What the search returned never spells a marker inside the block.
  return std::string(kSourcesStart) +
         escape_json_brackets(block.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) +
         std::string(kSourcesEnd);
}

asio::awaitable<void> enrich_with_web(FlowServices s, std::shared_ptr<ReplyRun> run, std::string question,
                                      bool image_request, std::vector<Message> earlier) {
  s.state.dispatch(action::SetSearching{true});
  try {
    const std::string query = image_request ? extract_image_query(question, earlier) : question;
    auto searching = s.web.web_search(query);
    auto found = co_await std::move(searching);
    run->web_context = std::move(found.context);
    run->sources = std::move(found.sources);
    if (!run->sources.empty()) run->sources_block = sources_block(run->sources, {});
    // Started only after the sources are on the run, because the picture query and the rebuilt
    // block both read them.
    asio::co_spawn(co_await asio::this_coro::executor,
                   deliver_images(s, run, image_query_for(query, image_request, run->sources)), asio::detached);
  } catch (const std::exception& e) {
    app_log()->warn("RAG web search failed: {}", e.what());
  }
  // Reached after a failed search too, since the handler above swallows the exception. Pictures
  // may still be on their way.
  s.state.dispatch(action::SetSearching{false});
}

}  // namespace zentaro
