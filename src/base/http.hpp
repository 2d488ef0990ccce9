#pragma once
// One blocking HTTP transfer over libcurl that hands the response to the
// caller as it arrives: first the final response's head, then the body chunk
// by chunk. Nothing is buffered beyond one chunk.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"

namespace zentaro {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  bool follow_redirects = true;
  // A transfer that receives no byte for this many seconds fails; 0: no limit.
  long stall_seconds = 0;
  // The whole transfer fails after this many milliseconds; 0: no limit.
  long timeout_ms = 0;
  // Connecting fails after this many milliseconds; 0: libcurl's default.
  long connect_timeout_ms = 0;
  // Checked while the transfer runs; setting it ends the transfer at once.
  const std::atomic<bool>* cancel = nullptr;
  // The caller's cancel signal: cancelling it shuts the transfer's socket.
  CancelHandle cancel_signal;
  // The certificates https trusts instead of the system's store (a PEM file).
  std::optional<std::string> ca_file;
};

// The head of the final response: informational (1xx) responses and
// redirects that were followed are never reported.
struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // when announced
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // The first header of that name (any case), if present.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpOutcome {
  Done,
  FailedBeforeHead,  // no final head arrived: bad URL, connect, DNS, TLS...
  FailedInBody,      // the final head arrived, then the transfer broke
  Cancelled,         // the request's cancel flag was set
  Aborted,           // a callback returned false
};

// What kind of failure a transfer that failed met, where it can be told.
enum class HttpFailure {
  none,
  unreachable,  // the host's name did not resolve, or nothing answered at its port in time
  tls,          // the secure connection could not be made or its certificate was refused
  other,
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::Done;
  std::string reason;  // curl's reason; empty when Done
  HttpFailure failure = HttpFailure::none;

  bool ok() const { return outcome == HttpOutcome::Done; }
};

// The scheme, host and port of an address ("https", "gpu.example", 443);
// none when it cannot be read.
struct UrlOrigin {
  std::string scheme;
  std::string host;  // without brackets for IPv6
  int port = 0;
  bool operator==(const UrlOrigin&) const = default;
  // "gpu.example:8000"; the port only when it is not the scheme's own.
  std::string display() const;
  // 127.0.0.0/8, ::1 or "localhost".
  bool loopback() const;
};
std::optional<UrlOrigin> url_origin(std::string_view url);

// Called once with the final head; returning false ends the transfer.
using HttpHeadHandler = std::function<bool(const HttpHead&)>;
// Called for each piece of the body; returning false ends the transfer.
using HttpChunkHandler = std::function<bool(std::string_view)>;

// A byte count as a header gives it (Content-Length, X-Linked-Size): decimal
// digits only.
std::optional<std::uint64_t> parse_length(std::string_view text);

// A redirect's Location, relative or not, as an absolute address from the
// address that gave it; none when either cannot be read.
std::optional<std::string> resolve_location(std::string_view from, std::string_view location);

// Blocks until the response has been delivered in full or the transfer ends.
HttpResult http_stream(const HttpRequest& request, const HttpHeadHandler& on_head,
                       const HttpChunkHandler& on_chunk);

}  // namespace zentaro
