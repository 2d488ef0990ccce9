#pragma once
// Reading the web services' pages: the results page's links and snippets, the
// image search page's tiles, and the Instant Answer's pictures. Pure
// functions over outside text; the services fetch the pages.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace zentaro {

inline constexpr std::string_view kDefaultResultTitle = "Search Result";
inline constexpr std::string_view kWikipediaDomain = "wikipedia.org";

inline constexpr std::size_t kMaxWebSources = 5;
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


// The results page's first 5 results may throw on a malformed result link.
std::vector<WebSource> parse_results_page(std::string_view html);      // the first 5, unfiltered
std::vector<WebSource> filter_sources(std::vector<WebSource> results);  // the sources to show
std::vector<WebImage> parse_image_page(std::string_view html, std::string_view query);
std::vector<WebImage> parse_instant_answer(std::string_view json_text, std::string_view query,
                                           std::string_view home_address);  // throws on unreadable JSON

}  // namespace zentaro
