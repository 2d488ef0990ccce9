#pragma once
// Fetching outside text: a direct request first, then the two fetch-through
// proxies. Blocking; the web search service runs these on the worker pool.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "web/web_addresses.hpp"

namespace zentaro {

using std::chrono::milliseconds;

// The time limits and the body cap of the web services.
struct WebLimits {
  milliseconds direct_cap{5000};   // the direct request of fetch_text: at most this
  milliseconds answers{5000};      // the Instant Answer API
  milliseconds page{5000};         // each result page
  milliseconds images{8000};       // the image search page
  // The results page has no overall limit; it fails when no byte arrives
  // for this long (and when connecting takes this long).
  std::chrono::seconds results_stall{30};
  // Longer bodies are cut here; what arrived is used.
  std::size_t max_body_bytes = 5 * 1024 * 1024;
};

inline constexpr std::string_view kBrowserUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
inline constexpr std::string_view kAcceptAny = "application/json, text/html, */*";

// Encodes every byte except ASCII letters, digits and - _ . ! ~ * ' ( ).
// Invalid UTF-8 is first made valid (U+FFFD).
std::string percent_encode(std::string_view text);
// Decodes %XX escapes; nullopt when an escape is malformed or the decoded
// bytes are not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

struct TextRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  milliseconds timeout{0};        // 0: none
  std::chrono::seconds stall{0};  // 0: none
  std::size_t max_body_bytes = 5 * 1024 * 1024;
  CancelHandle cancel;
};

// One GET. A success status gives the body (cut at the cap, made valid
// UTF-8); another status fails with "HTTP " + status; a transfer error fails
// with its reason.
Result<std::string> get_text(const TextRequest& request);

inline std::string user_agent_header() { return "User-Agent: " + std::string(kBrowserUserAgent); }
inline std::string accept_header() { return "Accept: " + std::string(kAcceptAny); }

// The direct request (User-Agent and Accept above, at most limits.direct_cap), then the
// first proxy ("/raw?url=" + encoded address) and the second proxy ("/?" +
// encoded address), each with `limit`. Fails only when the last one fails.
Result<std::string> fetch_text_blocking(const WebAddresses& addresses, const WebLimits& limits, const std::string& address,
                               milliseconds limit, CancelHandle cancel = {});

}  // namespace zentaro
