#include "base/http.hpp"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

namespace zentaro {

namespace {

constexpr long kBufferSize = 256 * 1024;
constexpr long kMaxRedirects = 20;
constexpr char kUserAgent[] = "ZentaroGPT/0.1";
constexpr char kCancelledReason[] = "the transfer was cancelled";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The length the body will have, as curl will read it: a transfer coding
// makes any Content-Length meaningless.
std::optional<std::uint64_t> announced_length(const HttpHead& head) {
  if (head.header("Transfer-Encoding")) return std::nullopt;
  auto value = head.header("Content-Length");
  if (!value) return std::nullopt;
  return parse_length(*value);
}

struct Transfer {
  CURL* curl;
  const HttpRequest& request;
  const HttpHeadHandler& on_head;
  const HttpChunkHandler& on_chunk;
  HttpHead head;  // the response being received
  bool head_delivered = false;
  bool cancelled = false;
  bool aborted = false;

  bool cancel_requested() {
    if (request.cancel && request.cancel->load()) cancelled = true;
    if (request.cancel_signal && request.cancel_signal->cancelled()) cancelled = true;
    return cancelled;
  }

  // Hands the head over unless curl is about to move past this response.
  // False ends the transfer.
  bool end_of_head() {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    auto location = head.header("Location");
    bool followed = request.follow_redirects && code >= 300 && code < 400 && location && !location->empty();
    if (code < 200 || followed) {
      head = HttpHead{};
      return true;
    }
    return deliver_head(code);
  }

  bool deliver_head(long code) {
    head.status = code;
    head.content_length = announced_length(head);
    head_delivered = true;
    if (cancel_requested()) return false;
    if (!on_head(head)) {
      aborted = true;
      return false;
    }
    return true;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.head_delivered) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.head = HttpHead{};
  } else if (trim_blanks(line).empty()) {
    if (!t.end_of_head()) return 0;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.head.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                std::string(trim_blanks(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.cancel_requested()) return 0;
  if (!t.head_delivered) {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (!t.deliver_head(code)) return 0;
  }
  if (!t.on_chunk(std::string_view(data, n))) {
    t.aborted = true;
    return 0;
  }
  return n;
}

// The transfer's sockets are known to its cancel signal while they are open.
int on_socket_open(void* signal, curl_socket_t fd, curlsocktype) {
  static_cast<CancelSignal*>(signal)->attach_socket(fd);
  return CURL_SOCKOPT_OK;
}

int on_socket_close(void* signal, curl_socket_t fd) {
  static_cast<CancelSignal*>(signal)->detach_socket(fd);
  return ::close(fd);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancel_requested() ? 1 : 0;
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  std::string_view extra = trim_blanks(detail);
  if (!extra.empty() && extra != text) text += ": " + std::string(extra);
  return text;
}

HttpFailure failure_kind(CURLcode code, bool head_delivered) {
  if (head_delivered) return HttpFailure::other;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::unreachable;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return HttpFailure::tls;
    default:
      return HttpFailure::other;
  }
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string_view> HttpHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return std::string_view(value);
  return std::nullopt;
}

HttpResult http_stream(const HttpRequest& request, const HttpHeadHandler& on_head,
                       const HttpChunkHandler& on_chunk) {
  if ((request.cancel && request.cancel->load()) || (request.cancel_signal && request.cancel_signal->cancelled()))
    return {HttpOutcome::Cancelled, kCancelledReason};
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {HttpOutcome::FailedBeforeHead, "Failed to initialise libcurl"};
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  auto add_header = [&](const std::string& h) {
    if (curl_slist* l = curl_slist_append(headers.get(), h.c_str())) {
      headers.release();
      headers.reset(l);
    }
  };
  for (const auto& h : request.headers) add_header(h);
  // No "Expect: 100-continue" round trip before a large body.
  if (request.body) add_header("Expect:");

  Transfer t{c, request, on_head, on_chunk};
  char error_detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_detail);
  if (request.stall_seconds > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stall_seconds);
  }
  if (request.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  if (request.connect_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());

  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    }
    if (request.method != (request.body ? "POST" : "GET"))
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (request.cancel_signal) {
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, on_socket_open);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, request.cancel_signal.get());
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, on_socket_close);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, request.cancel_signal.get());
  }

  CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) {
    // A response with no body at all still has its head reported.
    if (!t.head_delivered) {
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      if (!t.deliver_head(status))
        return {t.cancelled ? HttpOutcome::Cancelled : HttpOutcome::Aborted,
                t.cancelled ? kCancelledReason : "the response was refused"};
    }
    return {};
  }
  if (t.cancelled) return {HttpOutcome::Cancelled, kCancelledReason};
  std::string reason = describe(code, error_detail);
  if (t.aborted) return {HttpOutcome::Aborted, std::move(reason)};
  return {t.head_delivered ? HttpOutcome::FailedInBody : HttpOutcome::FailedBeforeHead, std::move(reason),
          failure_kind(code, t.head_delivered)};
}

std::string UrlOrigin::display() const {
  const bool own_port = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return own_port ? shown : shown + ":" + std::to_string(port);
}

bool UrlOrigin::loopback() const {
  if (host == "localhost" || host == "::1" || host.ends_with(".localhost")) return true;
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 && c < 256 &&
         d < 256;
}

std::optional<UrlOrigin> url_origin(std::string_view address) {
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<UrlOrigin> out;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(url, CURLUPART_URL, std::string(address).c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    out = UrlOrigin{scheme, std::move(h), std::atoi(port)};
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(url);
  return out;
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<std::string> resolve_location(std::string_view from, std::string_view location) {
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  if (curl_url_set(url, CURLUPART_URL, std::string(from).c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, std::string(location).c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    out = text;
  }
  curl_free(text);
  curl_url_cleanup(url);
  return out;
}

}  // namespace zentaro
