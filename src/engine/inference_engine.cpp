#include "engine/inference_engine.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/event_loop.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace zentaro {

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;

const std::string_view kDiagramSystemPrompt =
    "You are Nodewyn AI.\n"
    "\n"
    "Generate highly detailed and deeply professional flow diagrams from natural language. You must map out "
    "EVERYTHING explicitly. Do not create simple or partial diagrams. Break down high-level concepts into their "
    "granular steps.\n"
    "\n"
    "Understand:\n"
    "- Business workflows\n"
    "- Software architecture\n"
    "- System design\n"
    "- APIs, Databases, AI pipelines, Machine Learning workflows, DevOps workflows\n"
    "\n"
    "Output STRICT JSON:\n"
    "{\n"
    "  \"title\": \"\",\n"
    "  \"diagramType\": \"\",\n"
    "  \"nodes\": [\n"
    "    { \"id\": \"unique_str\", \"label\": \"Detailed Node Label\", \"type\": \"node_type\" }\n"
    "  ],\n"
    "  \"edges\": [\n"
    "    { \"id\": \"unique_str\", \"source\": \"node_id\", \"target\": \"node_id\", \"label\": \"detailed data flow\" }\n"
    "  ]\n"
    "}\n"
    "\n"
    "Node Types:\n"
    "start, end, process, decision, database, api, model, document, input, output\n"
    "\n"
    "Requirements:\n"
    "1. Extract ALL granular workflow steps. Never skip details.\n"
    "2. Detect ALL decision points and their multiple branching paths (e.g. Yes/No, Success/Failure).\n"
    "3. Map out the full architecture including frontend, backend, database, and third-party services.\n"
    "4. Detect validations, loops, and error handling paths.\n"
    "5. Use highly descriptive and meaningful node labels (e.g., \"User Authentication Service\" instead of just "
    "\"Auth\").\n"
    "6. Edges MUST have labels explaining the data passing between nodes (e.g., \"JSON Payload\", \"Auth Token\").\n"
    "7. Generate complete, deeply nested, and thorough node-edge structures.\n"
    "8. Output ONLY valid JSON. \n"
    "\n"
    "Never explain. Never use markdown. Never use code fences. ONLY JSON.\n"
    "\n"
    "If an existing diagram is provided in the prompt, modify it according to the user's instructions. Ensure you "
    "output the COMPLETE updated JSON, preserving any unchanged parts.";

namespace {

constexpr auto kFirstProbeAfter = 1500ms;
constexpr auto kProbeEvery = 1000ms;
constexpr int kProbes = 60;
// Answers of /props and /tokenize are small; an error body is kept up to this.
constexpr std::size_t kMaxServerAnswer = std::size_t{64} << 10;
constexpr long kServerQueryTimeoutMs = 10000;
// How long a broken connection waits to hear that its server has ended.
constexpr auto kEndReportGrace = 500ms;
constexpr std::size_t kMaxCountedTexts = 4096;

// Tokens of a text the server could not count: one per two bytes, which no
// tokenizer of the catalog's models exceeds for ordinary text.
std::uint64_t estimated_tokens(std::string_view text) { return (text.size() + 1) / 2 + 1; }

bool success(long status) { return status >= 200 && status <= 299; }

HttpRequest json_post(std::string url, std::string body, CancelHandle cancel) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {"Content-Type: application/json"};
  request.body = std::move(body);
  request.cancel_signal = std::move(cancel);
  return request;
}

}  // namespace

namespace {

// Keeps only choices[0].delta.content while the event is parsed; no tree.
class DeltaContentSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> content;
  bool root_is_object = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& val) override {
    if (at_content()) content = std::move(val);
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (frames_.empty()) root_is_object = true;
    if (at_content()) content.reset();
    frames_.push_back({false, 0, {}});
    return true;
  }
  bool key(string_t& val) override {
    frames_.back().key = std::move(val);
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return value();
  }
  bool start_array(std::size_t) override {
    if (at_content()) content.reset();
    frames_.push_back({true, 0, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool array;
    std::size_t index;
    std::string key;
  };
  bool value() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    return true;
  }
  bool at_content() const {
    if (frames_.size() != 4) return false;
    return !frames_[0].array && frames_[0].key == "choices" && frames_[1].array && frames_[1].index == 0 &&
           !frames_[2].array && frames_[2].key == "delta" && !frames_[3].array && frames_[3].key == "content";
  }
  std::vector<Frame> frames_;
};

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

EventLineReader::Line EventLineReader::parse(std::string_view raw, std::string& piece) {
  std::string repaired;
  if (!is_ascii(raw)) {
    repaired = to_valid_utf8(raw);
    raw = repaired;
  }
  const std::string_view line = trim(raw);
  if (line.empty()) return Line::Other;
  if (line == "data: [DONE]") return Line::Done;
  if (!line.starts_with("data: ")) return Line::Other;
  DeltaContentSax sax;
  const auto json = line.substr(6);
  if (!nlohmann::json::sax_parse(json.begin(), json.end(), &sax) || !sax.root_is_object) return Line::Other;
  if (!sax.content || sax.content->empty()) return Line::Other;
  piece = std::move(*sax.content);
  return Line::Piece;
}

InferenceEngine::InferenceEngine(EngineOptions options) : options_(std::move(options)) {
  server_ends_ = options_.server->on_server_end([this](const ServerEnd& end) { server_ended(end); });
}

InferenceEngine::~InferenceEngine() = default;

std::function<void()> InferenceEngine::on_load_state_change(std::function<void()> listener) {
  const auto id = next_listener_++;
  listeners_.emplace_back(id, std::move(listener));
  return [this, id] { std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; }); };
}

void InferenceEngine::notify_listeners() {
  auto listeners = listeners_;  // a listener may unsubscribe itself
  for (auto& [id, listener] : listeners) listener();
}

std::string InferenceEngine::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(options_.port) + std::string(path);
}

asio::awaitable<bool> InferenceEngine::probe_health() {
  auto job = [health = url("/health")] {
    HttpRequest request;
    request.url = health;
    long status = 0;
    auto result = http_stream(
        request,
        [&](const HttpHead& head) {
          status = head.status;
          return true;
        },
        [](std::string_view) { return true; });
    return result.ok() && success(status);
  };
  auto healthy = co_await run_blocking(options_.pool, std::move(job));
  co_return healthy;
}

namespace {

// A GET of a small JSON answer from the local server; null when it fails.
nlohmann::json get_json(const std::string& target) {
  HttpRequest request;
  request.url = target;
  request.timeout_ms = kServerQueryTimeoutMs;
  long status = 0;
  std::string body;
  auto result = http_stream(
      request,
      [&](const HttpHead& head) {
        status = head.status;
        return success(status);
      },
      [&](std::string_view bytes) {
        body.append(bytes);
        return body.size() < kMaxServerAnswer;
      });
  if (!result.ok() || !success(status)) return nullptr;
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

}  // namespace

// The context one request may use: what /props reports for a slot, or the
// size the server was started with.
asio::awaitable<std::uint64_t> InferenceEngine::read_context_size() {
  auto job = [props = url("/props")]() -> std::uint64_t {
    const auto answer = get_json(props);
    if (!answer.is_object()) return kServerContextSize;
    for (const nlohmann::json* at : {answer.contains("default_generation_settings")
                                         ? &answer["default_generation_settings"]
                                         : nullptr,
                                     &answer}) {
      if (at && at->is_object() && at->contains("n_ctx") && (*at)["n_ctx"].is_number_unsigned()) {
        const auto n = (*at)["n_ctx"].get<std::uint64_t>();
        if (n > 0) return n;
      }
    }
    return kServerContextSize;
  };
  auto size = co_await run_blocking(options_.pool, std::move(job));
  co_return size;
}

// One load in progress, which later loads of the same model wait for.
struct InferenceEngine::PendingLoad {
  PendingLoad(asio::any_io_executor loop, std::string id) : model_id(std::move(id)), ended(loop) {
    ended.expires_at(asio::steady_timer::time_point::max());
  }
  std::string model_id;
  asio::steady_timer ended;  // cancelled when the outcome is known
  std::optional<Result<void>> outcome;
  std::optional<std::uint64_t> server;        // once started
  std::optional<ServerEnd> server_end;        // once its server has ended
  std::shared_ptr<asio::steady_timer> wake;  // the wait in progress, cut short by the server's end
};

// One chat request in flight to the server of `server`.
struct InferenceEngine::RunningChat {
  std::optional<std::uint64_t> server;
  std::optional<ServerEnd> server_end;
  std::shared_ptr<asio::steady_timer> wake;  // set while waiting to hear why the connection broke
};

void InferenceEngine::server_ended(const ServerEnd& end) {
  if (pending_ && pending_->server == end.server && !pending_->server_end) {
    pending_->server_end = end;
    if (pending_->wake) pending_->wake->cancel();
  }
  for (const auto& chat : chats_) {
    if (chat->server != end.server || chat->server_end) continue;
    chat->server_end = end;
    if (chat->wake) chat->wake->cancel();
  }
  if (running_server_ == end.server) {
    app_log()->warn("The local inference server of {} ended ({}); it is started again for the next question",
                    running_model_id_.value_or("?"), describe_exit(end.status));
    running_model_id_.reset();
    running_server_.reset();
    load_progress_ = 0;
    notify_listeners();
  }
}

std::string InferenceEngine::ended_text(const ServerEnd& end) const {
  std::string how;
  if (end.status.code) how = "it exited with status " + std::to_string(*end.status.code);
  else if (end.status.signal) how = "it was ended by signal " + std::to_string(*end.status.signal);
  else how = "it ended";
  return std::string(kServerEndedText) + " (" + how + ").";
}

asio::awaitable<void> InferenceEngine::wait_unless_ended(std::shared_ptr<PendingLoad> pending, Clock::duration d) {
  if (pending->server_end) co_return;
  auto loop = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(loop, asio::steady_timer::time_point::max());
  pending->wake = wake;
  asio::co_spawn(
      loop,
      [timer = options_.timer, d, wake]() -> asio::awaitable<void> {
        co_await timer->wait(d);
        wake->cancel();
      },
      asio::detached);
  asio::error_code ignored;
  auto woken = wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_await std::move(woken);
  if (pending->wake == wake) pending->wake.reset();
}

asio::awaitable<Result<void>> InferenceEngine::load_model(std::string model_id, std::optional<std::string> model_path) {
  if (remote_) co_return Result<void>{};  // nothing runs here
  if (pending_ && pending_->model_id == model_id) {
    auto joined = pending_;
    while (!joined->outcome) {
      asio::error_code ignored;
      auto waiting = joined->ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_await std::move(waiting);
    }
    co_return *joined->outcome;
  }
  auto loop = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingLoad>(loop, model_id);
  pending_ = pending;
  auto loading = start_and_probe(pending, std::move(model_path));
  auto outcome = co_await std::move(loading);
  pending->outcome = outcome;
  pending->ended.cancel();
  if (pending_ == pending) pending_.reset();
  co_return outcome;
}

asio::awaitable<Result<void>> InferenceEngine::start_and_probe(std::shared_ptr<PendingLoad> pending,
                                                               std::optional<std::string> model_path) {
  is_loading_ = true;
  load_progress_ = 0;
  notify_listeners();
  load_text_ = kStartingServerText;
  notify_listeners();

  auto finish = [this](Result<void> outcome) {
    is_loading_ = false;
    notify_listeners();
    return outcome;
  };

  if (!model_path || model_path->empty()) co_return finish(make_error(std::string(kModelPathRequiredText)));

  // The model that ran is no longer the one running once another server is asked for.
  if (running_model_id_ && *running_model_id_ != pending->model_id) {
    running_model_id_.reset();
    running_server_.reset();
  }
  auto started = co_await options_.server->start_server(*model_path, kServerContextSize);
  if (!started) co_return finish(make_error(started.error()));
  pending->server = *started;
  if (remote_) {
    // The questions went to a remote server while this one was starting.
    auto stopping = options_.server->stop_server();
    co_await std::move(stopping);
    co_return finish(make_error(std::string("The questions go to a remote server now")));
  }

  load_text_ = kLoadingWeightsText;
  notify_listeners();
  co_await wait_unless_ended(pending, kFirstProbeAfter);

  bool healthy = false;
  for (int probe = 0; probe < kProbes && !healthy && !pending->server_end; ++probe) {
    healthy = co_await probe_health();
    if (!healthy) co_await wait_unless_ended(pending, kProbeEvery);
  }
  if (pending->server_end) {
    // The server ended while starting: no probe can succeed any more.
    const auto& end = *pending->server_end;
    app_log()->warn("llama-server ended while starting ({}); its last lines of standard error:",
                    describe_exit(end.status));
    for (const auto& line : end.last_stderr) app_log()->warn("  {}", line);
    co_return finish(make_error(std::string(kServerFailedText)));
  }
  if (!healthy) co_return finish(make_error(std::string(kServerFailedText)));

  const std::uint64_t context = co_await read_context_size();
  if (pending->server_end) co_return finish(make_error(std::string(kServerFailedText)));
  if (running_model_id_ != pending->model_id) token_counts_.clear();  // another tokenizer
  context_size_ = context;
  running_model_id_ = pending->model_id;
  running_server_ = pending->server;
  load_progress_ = 100;
  load_text_ = kServerActiveText;
  co_return finish({});
}

namespace {

// The server's own words from an error answer: error.message, else the body.
std::string server_error_text(long status, std::string_view body) {
  std::string message;
  const auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object() && parsed.contains("error")) {
    const auto& error = parsed["error"];
    if (error.is_object() && error.contains("message") && error["message"].is_string())
      message = error["message"].get<std::string>();
    else if (error.is_string())
      message = error.get<std::string>();
  }
  if (message.empty()) message = std::string(trim(to_valid_utf8(body.substr(0, 500))));
  std::string text = "The local inference server answered with status " + std::to_string(status);
  if (!message.empty()) text += ": " + message;
  return text;
}

}  // namespace

asio::awaitable<Result<void>> InferenceEngine::chat(std::string, std::vector<ChatMessage> messages,
                                                    TokenCallback on_token, CancelHandle cancel, ChatLimits limits) {
  ordered_json body;
  body["messages"] = messages;
  body["temperature"] = 0.3;
  body["max_tokens"] = limits.max_tokens;
  body["top_p"] = 0.85;
  body["stream"] = true;
  if (remote_) body["model"] = remote_->model;

  auto running = std::make_shared<RunningChat>();
  running->server = running_server_;
  chats_.push_back(running);
  struct Forget {
    InferenceEngine* engine;
    std::shared_ptr<RunningChat> chat;
    ~Forget() { std::erase(engine->chats_, chat); }
  } forget{this, running};

  // The transfer runs on a worker; every complete event line's piece is
  // posted to the core loop at once, so it reaches the callback in order and
  // before the transfer's end is known here.
  auto loop = co_await asio::this_coro::executor;
  struct Outcome {
    enum Kind { done, refused, broken } kind = done;
    std::string text;
  };
  auto job = [loop, on_token, cancel, target = url("/v1/chat/completions"), remote = remote_,
              payload = body.dump()]() -> Outcome {
    std::optional<long> error_status;
    std::string error_body;
    EventLineReader reader;
    struct Relay {
      std::mutex mutex;
      std::vector<std::string> pending;
      bool drain_posted = false;
    };
    auto relay = std::make_shared<Relay>();
    bool done = false;
    auto on_head = [&](const HttpHead& head) {
      if (!success(head.status)) error_status = head.status;
      return true;
    };
    auto on_chunk = [&](std::string_view bytes) {
      if (error_status) {
        // The server's explanation, kept up to a sane length.
        error_body.append(bytes.substr(0, kMaxServerAnswer - std::min(kMaxServerAnswer, error_body.size())));
        return error_body.size() < kMaxServerAnswer;
      }
      done = reader.feed(bytes, [&](std::string piece) {
        bool post_now = false;
        {
          std::lock_guard lock(relay->mutex);
          relay->pending.push_back(std::move(piece));
          post_now = !std::exchange(relay->drain_posted, true);
        }
        if (post_now)
          asio::post(loop, [relay = relay, on_token] {
            std::vector<std::string> batch;
            {
              std::lock_guard lock(relay->mutex);
              batch.swap(relay->pending);
              relay->drain_posted = false;
            }
            for (const auto& p : batch) on_token(p, false);
          });
      });
      return !done;
    };
    if (remote) {
      HttpRequest request = remote_request(*remote, "/v1/chat/completions", payload);
      request.cancel_signal = cancel;
      const auto transfer = remote_stream(*remote, std::move(request), on_head, on_chunk);
      if (error_status) return {Outcome::refused, remote_status_text(*remote, *error_status, error_body)};
      if (done || transfer.result.ok()) return {};
      return {Outcome::broken, remote_transfer_text(*remote, transfer)};
    }
    auto result = http_stream(json_post(target, payload, cancel), on_head, on_chunk);
    if (error_status) return {Outcome::refused, server_error_text(*error_status, error_body)};
    if (done || result.ok()) return {};
    return {Outcome::broken, result.reason};
  };
  // The transfer's end is posted to the core loop after its last pieces.
  auto outcome = co_await run_blocking(options_.pool, std::move(job));

  if (outcome.kind == Outcome::done || (cancel && cancel->cancelled())) {
    on_token("", true);
    co_return Result<void>{};
  }
  if (outcome.kind == Outcome::refused || remote_) {
    // A remote server's failure is named as it is; it has no child to wait for.
    app_log()->warn("{} inference failed: {}", remote_ ? "Remote" : "Local", outcome.text);
    co_return make_error(std::move(outcome.text));
  }
  // The connection broke. When its server has ended (or ends in a moment:
  // the broken connection is usually the first sign), say so.
  if (running->server && !running->server_end) {
    auto wake = std::make_shared<asio::steady_timer>(loop, asio::steady_timer::time_point::max());
    running->wake = wake;
    asio::co_spawn(
        loop,
        [timer = options_.timer, wake]() -> asio::awaitable<void> {
          co_await timer->wait(kEndReportGrace);
          wake->cancel();
        },
        asio::detached);
    asio::error_code ignored;
    auto woken = wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(woken);
  }
  std::string text = running->server_end ? ended_text(*running->server_end)
                                         : "Lost the connection to the local inference server: " + outcome.text;
  app_log()->warn("Local inference failed: {}", text);
  co_return make_error(std::move(text));
}

asio::awaitable<std::vector<std::uint64_t>> InferenceEngine::count_tokens(std::vector<std::string> texts) {
  std::vector<std::uint64_t> counts(texts.size(), 0);
  std::vector<std::size_t> missing;
  std::vector<std::uint64_t> keys(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    keys[i] = std::hash<std::string_view>{}(texts[i]) ^ (texts[i].size() * 0x9e3779b97f4a7c15ULL);
    if (auto it = token_counts_.find(keys[i]); it != token_counts_.end()) counts[i] = it->second;
    else missing.push_back(i);
  }
  if (missing.empty()) co_return counts;

  std::vector<std::string> asked;
  for (auto i : missing) asked.push_back(texts[i]);
  auto job = [target = url("/tokenize"), remote = remote_, asked = std::move(asked)]() {
    std::vector<std::optional<std::uint64_t>> out;
    for (const auto& text : asked) {
      long status = 0;
      std::string body;
      auto on_head = [&](const HttpHead& head) {
        status = head.status;
        return success(status);
      };
      auto on_chunk = [&](std::string_view bytes) {
        body.append(bytes);
        return body.size() < kMaxServerAnswer;
      };
      HttpResult result;
      if (remote) {
        // llama-server reads "content", vLLM "model" and "prompt"; both answer with "tokens".
        const nlohmann::json asking{{"content", text}, {"model", remote->model}, {"prompt", text}};
        HttpRequest request = remote_request(*remote, "/tokenize", asking.dump());
        request.timeout_ms = kServerQueryTimeoutMs;
        result = remote_stream(*remote, std::move(request), on_head, on_chunk).result;
      } else {
        HttpRequest request = json_post(target, nlohmann::json{{"content", text}}.dump(), {});
        request.timeout_ms = kServerQueryTimeoutMs;
        result = http_stream(request, on_head, on_chunk);
      }
      std::optional<std::uint64_t> count;
      if (result.ok() && success(status)) {
        const auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_object() && parsed.contains("tokens") && parsed["tokens"].is_array())
          count = parsed["tokens"].size();
      }
      out.push_back(count);
      // A server that cannot count one text counts none.
      if (!count) break;
    }
    return out;
  };
  auto answered = co_await run_blocking(options_.pool, std::move(job));
  if (token_counts_.size() > kMaxCountedTexts) token_counts_.clear();
  bool estimated = false;
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const std::size_t i = missing[k];
    if (k < answered.size() && answered[k]) {
      counts[i] = *answered[k];
      token_counts_[keys[i]] = counts[i];
    } else {
      counts[i] = estimated_tokens(texts[i]);
      estimated = true;
    }
  }
  if (estimated)
    app_log()->warn("The {} inference server could not count tokens; using estimates", remote_ ? "remote" : "local");
  co_return counts;
}

asio::awaitable<std::string> InferenceEngine::generate_diagram(std::string, std::string request, CancelHandle cancel,
                                                              std::optional<std::string> existing_diagram) {
  const std::string user = existing_diagram
                               ? "Existing Diagram JSON:\n" + *existing_diagram + "\n\nUser Request: " + request
                               : request;
  ordered_json body;
  body["messages"] = std::vector<ChatMessage>{{"system", std::string(kDiagramSystemPrompt)}, {"user", user}};
  body["temperature"] = 0.1;
  body["max_tokens"] = 8192;
  body["top_p"] = 0.85;
  body["stream"] = false;
  if (remote_) body["model"] = remote_->model;

  auto job = [cancel, target = url("/v1/chat/completions"), remote = remote_,
              payload = body.dump()]() -> Result<std::string> {
    std::optional<std::string> status_error;
    std::string reply;
    auto on_head = [&](const HttpHead& head) {
      if (success(head.status)) return true;
      status_error = "Status: " + std::to_string(head.status);
      return false;
    };
    auto on_chunk = [&](std::string_view bytes) {
      reply.append(bytes);
      return true;
    };
    if (remote) {
      HttpRequest request = remote_request(*remote, "/v1/chat/completions", payload);
      request.cancel_signal = cancel;
      const auto transfer = remote_stream(*remote, std::move(request), on_head, on_chunk);
      if (status_error) return make_error(*status_error);
      if (!transfer.result.ok()) return make_error(remote_transfer_text(*remote, transfer));
    } else {
      auto result = http_stream(json_post(target, payload, cancel), on_head, on_chunk);
      if (status_error) return make_error(*status_error);
      if (!result.ok()) return make_error(result.reason);
    }
    const auto parsed = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return make_error("the reply is not JSON");
    // choices[0].message.content, or the empty text when any step is missing.
    const nlohmann::json* at = &parsed;
    for (const char* key : {"choices", "", "message", "content"}) {
      if (*key == '\0') {
        at = at->is_array() && !at->empty() ? &(*at)[0] : nullptr;
      } else {
        at = at->is_object() && at->contains(key) ? &(*at)[key] : nullptr;
      }
      if (!at) return std::string();
    }
    return at->is_string() ? at->get<std::string>() : std::string();
  };
  auto reply = co_await run_blocking(options_.pool, std::move(job));
  if (!reply) {
    app_log()->warn("{} inference diagram failed: {}", remote_ ? "Remote" : "Local", reply.error());
    co_return std::string();
  }
  co_return std::move(reply).value();
}

asio::awaitable<void> InferenceEngine::use_remote(std::optional<RemoteServer> server) {
  if (server == remote_) co_return;
  token_counts_.clear();  // another tokenizer
  if (server) {
    auto stopping = unload_model();
    co_await std::move(stopping);
    remote_ = server;
    context_size_ = kServerContextSize;
    app_log()->info("Questions go to the remote server at {} (model {})", remote_host(*server), server->model);
    // The context it gives a request, asked for without holding anyone up.
    auto loop = co_await asio::this_coro::executor;
    asio::co_spawn(
        loop,
        [this, server = *server]() -> asio::awaitable<void> {
          auto job = [server] { return remote_context_blocking(server); };
          const auto context = co_await run_blocking(options_.pool, std::move(job));
          if (remote_ != server || !context) co_return;  // the settings changed meanwhile
          context_size_ = *context;
          app_log()->info("The remote server gives a request {} tokens of context", *context);
        },
        asio::detached);
  } else {
    remote_.reset();
    context_size_ = kServerContextSize;
    app_log()->info("Questions go to the local inference server again");
  }
  notify_listeners();
}

asio::awaitable<Result<std::vector<std::string>>> InferenceEngine::remote_models(RemoteServer server) {
  auto job = [server = std::move(server)] { return remote_models_blocking(server); };
  auto listed = co_await run_blocking(options_.pool, std::move(job));
  co_return listed;
}

asio::awaitable<void> InferenceEngine::unload_model() {
  auto stopped = co_await options_.server->stop_server();
  (void)stopped;
  running_model_id_.reset();
  running_server_.reset();
}


}  // namespace zentaro
