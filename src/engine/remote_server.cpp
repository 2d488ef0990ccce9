/*
 * Builds the HTTP requests to a remote inference server, runs them, and turns what goes wrong into
 * text for the user. Requests are made from a RemoteServer whose address is a base without "/v1",
 * and pass through one streaming call that follows redirects itself, so that the key stays with
 * the server's own origin. The model list and the context size are read through the same path with
 * a time and size limit. The calls block until the answer is in, and no state is kept between
 * them.
 */
#include "engine/remote_server.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace zentaro {

namespace {

constexpr int kMaxRedirects = 3;
constexpr long kQueryTimeoutMs = 15000;
constexpr long kConnectTimeoutMs = 10000;
constexpr std::size_t kMaxAnswer = std::size_t{4} << 20;

bool success(long status) { return status >= 200 && status <= 299; }

// The server's own words from an error answer: error.message (OpenAI and
// llama-server), detail (vLLM's validation errors) or message, else the body.
std::string server_words(std::string_view body) {
  // A body that is not JSON parses to a discarded value, which is not an object, so it falls
  // through to the raw text below.
  const auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    if (parsed.contains("error")) {
      const auto& error = parsed["error"];
      if (error.is_object() && error.contains("message") && error["message"].is_string())
        return error["message"].get<std::string>();
      if (error.is_string()) return error.get<std::string>();
    }
    for (const char* key : {"message", "detail"})
      if (parsed.contains(key) && parsed[key].is_string()) return parsed[key].get<std::string>();
  }
  // The cut at 300 bytes can split a multibyte character, so the text is made valid UTF-8 after
  // it, not before.
  return std::string(trim(to_valid_utf8(body.substr(0, 300))));
}

// Both "model" and one of the phrases must occur: "The model x does not exist" matches, "model is
// overloaded" does not.
bool names_a_missing_model(std::string_view words) {
  const std::string lower = unicode_lower(std::string(words));
  return lower.find("model") != std::string::npos &&
         (lower.find("not found") != std::string::npos || lower.find("does not exist") != std::string::npos ||
          lower.find("not exist") != std::string::npos || lower.find("unknown") != std::string::npos ||
          lower.find("no such") != std::string::npos);
}

// A small answer of the server to a GET: its status (0 when none came) and body.
struct SmallAnswer {
  RemoteTransfer transfer;
  long status = 0;
  std::string body;
};
SmallAnswer get_small(const RemoteServer& server, std::string_view path) {
  HttpRequest request = remote_request(server, path, std::nullopt);
  // remote_request sets only the connect limit; the limit on the whole transfer is added here, for
  // short queries alone.
  request.timeout_ms = kQueryTimeoutMs;
  SmallAnswer answer;
  answer.transfer = remote_stream(
      server, std::move(request),
      [&](const HttpHead& head) {
        answer.status = head.status;
        return true;
      },
      [&](std::string_view bytes) {
        answer.body.append(bytes);
        // Checked after the append, so the chunk that reaches 4 MiB is still kept whole and the
        // body can end slightly above the limit.
        return answer.body.size() < kMaxAnswer;
      });
  return answer;
}

// A small JSON answer of the server; null on any failure.
nlohmann::json get_json(const RemoteServer& server, std::string_view path) {
  const SmallAnswer answer = get_small(server, path);
  if (!answer.transfer.result.ok() || !success(answer.status)) return nullptr;
  auto parsed = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

// The field as a count above zero. Negative numbers, fractions such as 4096.0, strings and 0 all
// give nullopt, so a caller can go on to its next source.
std::optional<std::uint64_t> positive(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number_unsigned()) return std::nullopt;
  const auto n = j[key].get<std::uint64_t>();
  return n > 0 ? std::optional(n) : std::nullopt;
}

}  // namespace

Result<std::string> remote_base_url(std::string_view typed) {
  std::string url(trim(typed));
  while (url.ends_with('/')) url.pop_back();
  if (url.ends_with("/v1")) url.resize(url.size() - 3);
  while (url.ends_with('/')) url.pop_back();
  const auto origin = url_origin(url);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https") || origin->host.empty() ||
      !(url.starts_with("http://") || url.starts_with("https://")))
    return make_error("The address " + json_quoted(url) + " is not an http or https address of a server");
  return url;
}

std::string remote_host(const RemoteServer& server) {
  const auto origin = url_origin(server.url);
  return origin ? origin->display() : server.url;
}

// A body makes the request a JSON POST; without one the method is left at its default. An empty
// key sends no Authorization header.
HttpRequest remote_request(const RemoteServer& server, std::string_view path, std::optional<std::string> json_body) {
  HttpRequest request;
  request.url = server.url + std::string(path);
  // remote_stream has to see each redirect to compare origins before anything is sent on.
  request.follow_redirects = false;
  request.connect_timeout_ms = kConnectTimeoutMs;
  request.ca_file = server.ca_file;
  if (json_body) {
    request.method = "POST";
    request.body = std::move(json_body);
    request.headers.push_back("Content-Type: application/json");
  }
  if (!server.api_key.empty()) request.headers.push_back("Authorization: Bearer " + server.api_key);
  return request;
}

RemoteTransfer remote_stream(const RemoteServer& server, HttpRequest request, const HttpHeadHandler& on_head,
                             const HttpChunkHandler& on_chunk) {
  const auto home = url_origin(server.url);
  for (int redirects = 0;; ++redirects) {
    std::optional<std::string> location;
    auto head = [&](const HttpHead& h) {
      // A redirect's head is kept from on_head, so the caller sees only the final answer's status.
      // A 3xx without Location cannot be followed and is handed on like any other answer.
      if (h.status >= 300 && h.status <= 399 && h.header("Location")) {
        location = std::string(*h.header("Location"));
        return false;
      }
      return on_head(h);
    };
    RemoteTransfer transfer{http_stream(request, head, on_chunk), std::nullopt};
    if (!location) return transfer;
    const auto next = resolve_location(request.url, *location);
    const auto there = next ? url_origin(*next) : std::nullopt;
    // Each hop is compared with the configured server, not with the previous hop. Hops 0, 1 and 2
    // are followed and the next is refused, so at most four requests go out.
    if (!there || !home || !(*there == *home) || redirects >= kMaxRedirects) {
      transfer.redirect_failure = "The remote server at " + remote_host(server) + " sent the request on to " +
                                  (there ? there->display() : json_quoted(*location)) +
                                  ", where ZentaroGPT does not follow it";
      return transfer;
    }
    // Only the address changes; method, body and headers, the key among them, are sent again as
    // they were, which is why the origin must match.
    request.url = *next;
  }
}

std::string remote_status_text(const RemoteServer& server, long status, std::string_view body) {
  if (status == 401 || status == 403) return std::string(kRemoteKeyRefusedText);
  const std::string words = server_words(body);
  // A 404 counts as a missing model whatever its words, but 400 and 422 also cover other bad
  // requests, so there the words decide.
  if (!server.model.empty() && (status == 404 || ((status == 400 || status == 422) && names_a_missing_model(words))))
    return "The remote server has no model named " + json_quoted(server.model) + (words.empty() ? "" : ": " + words);
  std::string text = "The remote server answered with status " + std::to_string(status);
  if (!words.empty()) text += ": " + words;
  return text;
}

std::string remote_transfer_text(const RemoteServer& server, const RemoteTransfer& transfer) {
  // Comes first because the head handler cut this transfer itself, so its result does not tell the
  // reason.
  if (transfer.redirect_failure) return *transfer.redirect_failure;
  const HttpResult& r = transfer.result;
  switch (r.failure) {
    case HttpFailure::unreachable:
      return "The remote server at " + remote_host(server) + " cannot be reached: " + r.reason;
    case HttpFailure::tls:
      return "The secure connection to the remote server at " + remote_host(server) + " failed: " + r.reason;
    default: break;
  }
  if (r.outcome == HttpOutcome::FailedInBody) return "The remote server's reply broke off: " + r.reason;
  return "The request to the remote server at " + remote_host(server) + " failed: " + r.reason;
}

Result<std::vector<std::string>> remote_models_blocking(const RemoteServer& server) {
  const SmallAnswer answer = get_small(server, "/v1/models");
  if (!answer.transfer.result.ok()) return make_error(remote_transfer_text(server, answer.transfer));
  if (!success(answer.status)) {
    // With the model name kept, a 404 here would be reported as a missing model.
    RemoteServer no_model = server;
    no_model.model.clear();  // listing has no model to miss
    return make_error(remote_status_text(no_model, answer.status, answer.body));
  }
  const auto parsed = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  // Points into parsed, which must outlive it. "data" wins over "models" when both are present.
  const nlohmann::json* list = parsed.is_object() && parsed.contains("data") ? &parsed["data"]
                               : parsed.is_object() && parsed.contains("models") ? &parsed["models"]
                                                                                  : nullptr;
  if (!list || !list->is_array())
    return make_error("The remote server at " + remote_host(server) + " did not answer with a list of models");
  std::vector<std::string> models;
  for (const auto& m : *list) {
    const nlohmann::json* id = m.is_object() && m.contains("id") ? &m["id"]
                               : m.is_object() && m.contains("name") ? &m["name"]
                                                                      : nullptr;
    // The type test must precede get_ref, which throws on a non-string. Entries without a usable
    // name are skipped, so an empty list is still a success.
    if (id && id->is_string() && !id->get_ref<const std::string&>().empty()) models.push_back(id->get<std::string>());
  }
  return models;
}

// Tries the model's own entry in the list first, then the server-wide settings; nullopt means
// neither gave a positive number.
std::optional<std::uint64_t> remote_context_blocking(const RemoteServer& server) {
  const auto models = get_json(server, "/v1/models");
  if (models.is_object() && models.contains("data") && models["data"].is_array()) {
    for (const auto& m : models["data"])
      if (m.is_object() && m.value("id", std::string()) == server.model)
        if (auto n = positive(m, "max_model_len")) return n;
  }
  const auto props = get_json(server, "/props");
  if (props.is_object()) {
    if (props.contains("default_generation_settings"))
      if (auto n = positive(props["default_generation_settings"], "n_ctx")) return n;
    if (auto n = positive(props, "n_ctx")) return n;
  }
  return std::nullopt;
}

}  // namespace zentaro
