/*
 * Turns raw text from the web services into plain records: text results from the results page,
 * pictures from the image search page or the Instant Answer JSON. Text results take two steps,
 * parse_results_page and then filter_sources, while each picture reader finishes in one. No state
 * outlives a call, and an entry that lacks a required part is skipped while the rest are still
 * read. Two inputs throw instead: a redirect link whose target cannot be percent-decoded, and an
 * Instant Answer that is not JSON.
 */
#include "web/web_pages.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "web/fetch_text.hpp"
#include "web/html_document.hpp"

namespace zentaro {

using nlohmann::json;

namespace {

constexpr std::string_view kRedirectPrefix = "/l/?kh=-1&uddg=";
constexpr std::size_t kMinSnippetLength = 5;
constexpr std::size_t kMaxTopicTitleLength = 80;

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

// A result link's address as the page should open it.
std::string rewrite_result_link(std::string_view href) {
  if (href.starts_with("//")) return "https:" + std::string(href);
  if (href.starts_with(kRedirectPrefix)) {
    std::string_view target = href.substr(kRedirectPrefix.size());
    // Other parameters may follow the target: "a%2Fb&rut=1" is cut to "a%2Fb" and then decoded to
    // "a/b". Cutting before decoding keeps an encoded "&" that belongs to the target. Without any
    // "&" the whole rest is taken.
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

// A missing key, a value that is not text and a parent that is not an object all give the empty
// string, so callers need just one emptiness test.
std::string string_field(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Unlike string_field, this needs an object, which parse_image_page has checked by then. A float
// loses its fraction, 640.9 giving 640; a number sent as text gives nullopt.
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
    // The lead byte alone tells the character's length. A four-byte character is a surrogate pair
    // in UTF-16 and costs 2 units: with 79 of 80 used it no longer fits, and the text ends at 79.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::size_t cost = len == 4 ? 2 : 1;
    if (used + cost > units) break;
    used += cost;
    i += len;
  }
  // A character truncated at the end of the text can carry i past its size, hence the min.
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

std::vector<WebSource> parse_results_page(std::string_view html) {
  HtmlDocument page(html);
  std::vector<WebSource> results;
  for (const HtmlElement& result : page.elements_with_class("result")) {
    // This counts results taken, so entries skipped for lacking a link or a snippet do not use up
    // the limit.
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
    // The whole address is searched, so a link that merely carries the domain in its path or query
    // is dropped too.
    if (unicode_lower(r.url).find(kWikipediaDomain) != std::string::npos) continue;
    if (kept_urls.contains(r.url)) continue;
    if (utf16_length(r.snippet) < kMinSnippetLength) continue;
    // Only kept addresses are remembered: a result dropped for its short snippet does not block a
    // later one with the same address.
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
    // With exceptions off, unreadable JSON comes back as a discarded value, which is not an
    // object, so the next line skips the tile.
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
  // The page's own share pictures are read only when no tile gave an image.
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
  // On a const json, operator[] must not be given a missing key, so contains has to come first.
  if (answer.is_object() && answer.contains("RelatedTopics") && answer["RelatedTopics"].is_array()) {
    for (const json& topic : answer["RelatedTopics"]) {
      // The main picture counts toward the limit: with it at most 4 topics follow, without it 5.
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
      // Only the first line serves as the title; without a line break find gives npos and the
      // whole text goes to the cut.
      image.title = cut_to_utf16(std::string_view(text).substr(0, text.find('\n')), kMaxTopicTitleLength);
      image.url = first_url;
      image.image = image.thumbnail = *icon;
      image.source = "DuckDuckGo";
      images.push_back(std::move(image));
    }
  }
  return images;
}

}  // namespace zentaro
