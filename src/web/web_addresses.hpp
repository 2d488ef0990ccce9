#pragma once
// The outside addresses of the web services, with their defaults in one
// place. Each is a base address (scheme, host, optional port); the services
// append their fixed paths and queries. The programs may override each one
// through an environment variable (see app/settings.hpp); tests point them at
// loopback servers they start.

#include <string>
#include <string_view>

namespace zentaro {

inline constexpr std::string_view kDefaultSearchHost = "https://html.duckduckgo.com";
inline constexpr std::string_view kDefaultAnswersHost = "https://api.duckduckgo.com";
inline constexpr std::string_view kDefaultImagesHost = "https://www.bing.com";
inline constexpr std::string_view kDefaultSearchHome = "https://duckduckgo.com";
inline constexpr std::string_view kDefaultProxy1Host = "https://api.allorigins.win";
inline constexpr std::string_view kDefaultProxy2Host = "https://corsproxy.io";
inline constexpr std::string_view kDefaultIconsHost = "https://icons.duckduckgo.com";

struct WebAddresses {
  std::string search_host = std::string(kDefaultSearchHost);    // the HTML results page, "/html/"
  std::string answers_host = std::string(kDefaultAnswersHost);  // the Instant Answer API, "/"
  std::string images_host = std::string(kDefaultImagesHost);    // the image search page, "/images/search"
  std::string search_home = std::string(kDefaultSearchHome);    // fallback address of an instant answer
  std::string proxy1_host = std::string(kDefaultProxy1Host);    // fetch-through proxy, "/raw?url=..."
  std::string proxy2_host = std::string(kDefaultProxy2Host);    // fetch-through proxy, "/?..."
  std::string icons_host = std::string(kDefaultIconsHost);      // site icons, "/ip3/" + domain + ".ico"
};

// A base address joined with a path that begins with "/": a trailing "/" of
// the base is not doubled.
inline std::string join_address(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

// The site icon of a domain, as the source cards show it.
inline std::string site_icon_address(const WebAddresses& addresses, std::string_view domain) {
  return join_address(addresses.icons_host, "/ip3/" + std::string(domain) + ".ico");
}

}  // namespace zentaro
