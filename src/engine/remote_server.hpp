#pragma once
// An OpenAI-compatible inference server elsewhere (llama.cpp's llama-server
// on a bigger machine, vLLM, ...) that takes the questions instead of the
// local one: how its requests are made, and what its failures are called.
// Requests go only to its own address; its API key travels only in the
// Authorization header and appears in no text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "base/result.hpp"

namespace zentaro {

inline constexpr std::string_view kRemoteKeyRefusedText = "The remote server refused the API key";

struct RemoteServer {
  std::string url;      // base address, http or https, without a trailing "/" or "/v1"
  std::string model;    // empty when only the models are asked for
  std::string api_key;  // empty: none
  std::optional<std::string> ca_file;  // trusted instead of the system's certificates
  bool operator==(const RemoteServer&) const = default;
};

// The base address as typed made plain: blanks and trailing "/" go, and so
// does a trailing "/v1" (addresses of such servers are often given so).
// None, with the reason, when it is not an http or https address with a host.
Result<std::string> remote_base_url(std::string_view typed);

// "gpu.example:8000": the host a text names.
std::string remote_host(const RemoteServer& server);

// A request to `path` ("/v1/models") of the server, with its key.
HttpRequest remote_request(const RemoteServer& server, std::string_view path, std::optional<std::string> json_body);

// One transfer to the server. A redirect is followed only within the
// server's own scheme, host and port (a few times at most); any other one
// ends the transfer with `redirect_failure` set.
struct RemoteTransfer {
  HttpResult result;
  std::optional<std::string> redirect_failure;
};
RemoteTransfer remote_stream(const RemoteServer& server, HttpRequest request, const HttpHeadHandler& on_head,
                             const HttpChunkHandler& on_chunk);

// What a failure is called, said once here for every request to the server.
std::string remote_status_text(const RemoteServer& server, long status, std::string_view body);
std::string remote_transfer_text(const RemoteServer& server, const RemoteTransfer& transfer);

// The models the server offers (GET /v1/models), by id, in its order.
Result<std::vector<std::string>> remote_models_blocking(const RemoteServer& server);

// The context the server gives a request: the model's max_model_len from
// /v1/models, or n_ctx from llama-server's /props; none when neither says.
std::optional<std::uint64_t> remote_context_blocking(const RemoteServer& server);

}  // namespace zentaro
