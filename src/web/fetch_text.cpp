/*
 * Gets the text of an outside address with up to three GET requests in a row: the address itself,
 * then two proxies that receive it percent-encoded in their query. Each attempt uses the same
 * streaming request, which gathers the body up to a cap and hands it on as valid UTF-8. The first
 * success ends the chain, and the caller sees only the last error.
 */
#include "web/fetch_text.hpp"

#include <algorithm>

#include "base/http.hpp"
#include "base/text.hpp"

namespace zentaro {

namespace {

bool unreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')':
      return true;
    default:
      return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size() * 3);
  // The unsigned byte keeps both table indexes within 0 to 15: a space (0x20) gives %20, and é (C3
  // A9) gives %C3%A9.
  for (unsigned char c : valid) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked only once all is decoded, as one character may span several escapes: %C3%A9 passes,
  // %C3 alone fails.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

Result<std::string> get_text(const TextRequest& request) {
  HttpRequest http;
  http.url = request.url;
  http.headers = request.headers;
  http.timeout_ms = static_cast<long>(request.timeout.count());
  if (request.stall.count() > 0) {
    http.stall_seconds = static_cast<long>(request.stall.count());
    http.connect_timeout_ms = static_cast<long>(std::chrono::milliseconds(request.stall).count());
  }
  http.cancel_signal = request.cancel;

  long status = 0;
  std::string body;
  bool cut = false;
  auto on_head = [&](const HttpHead& head) {
    status = head.status;
    return status >= 200 && status <= 299;  // another status: no need for its body
  };
  auto on_chunk = [&](std::string_view chunk) {
    std::size_t room = request.max_body_bytes - body.size();
    body.append(chunk.substr(0, std::min(room, chunk.size())));
    if (body.size() >= request.max_body_bytes) {
      cut = true;
      return false;
    }
    return true;
  };
  HttpResult result = http_stream(http, on_head, on_chunk);
  // Tested before the transfer result: refusing the head in on_head also stops the transfer, and
  // the status tells the caller more than that stop. A status of 0 means no head came.
  if (status != 0 && (status < 200 || status > 299)) return make_error("HTTP " + std::to_string(status));
  // An abort counts as success only when on_chunk asked for it at the cap.
  if (!result.ok() && !(cut && result.outcome == HttpOutcome::Aborted)) return make_error(result.reason);
  // The cap may fall inside a multi-byte character, so the cut body needs this too.
  return to_valid_utf8(body);
}

// The requests run one after another, so the waits add up: a limit of 8000 ms with the default
// direct cap allows 5000 + 8000 + 8000 = 21000 ms.
Result<std::string> fetch_text_blocking(const WebAddresses& addresses, const WebLimits& limits, const std::string& address,
                               milliseconds limit, CancelHandle cancel) {
  const std::string encoded = percent_encode(address);
  TextRequest direct{.url = address,
                     .headers = {user_agent_header(), accept_header()},
                     .timeout = std::min(limit, limits.direct_cap),
                     .max_body_bytes = limits.max_body_bytes,
                     .cancel = cancel};
  if (auto body = get_text(direct)) return body;

  TextRequest first{.url = join_address(addresses.proxy1_host, "/raw?url=" + encoded),
                    .timeout = limit,
                    .max_body_bytes = limits.max_body_bytes,
                    .cancel = cancel};
  if (auto body = get_text(first)) return body;

  TextRequest second{.url = join_address(addresses.proxy2_host, "/?" + encoded),
                     .timeout = limit,
                     .max_body_bytes = limits.max_body_bytes,
                     .cancel = cancel};
  return get_text(second);
}

}  // namespace zentaro
