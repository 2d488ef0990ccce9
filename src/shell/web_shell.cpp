#include "shell/web_shell.hpp"

#include <algorithm>
#include <chrono>
#include <future>

#include <httplib.h>

#include "app/bridge_protocol.hpp"
#include "base/uuid.hpp"

namespace zentaro {

namespace {

using namespace std::chrono_literals;

constexpr auto kKeepAliveEvery = 15s;

void json_reply(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(dump_json(body), "application/json");
}

void error_reply(httplib::Response& res, int status, std::string text) {
  json_reply(res, status, {{"error", std::move(text)}});
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string limit_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string event_frame(std::string_view name, const nlohmann::json& payload) {
  std::string frame = "event: ";
  frame.append(name);
  frame += "\ndata: ";
  frame += dump_json(payload);
  frame += "\n\n";
  return frame;
}

}  // namespace

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  auto s = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  s->closed = closed_;
  subscribers_.push_back(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, s);
}

void EventHub::publish(std::string frame) {
  {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) {
      // A reader that stopped reading is cut off rather than growing without bound.
      if (s->queue.size() >= kMaxQueued) s->closed = true;
      if (!s->closed) s->queue.push_back(frame);
    }
  }
  cv_.notify_all();
}

std::string EventHub::next(Subscriber& s, bool& closed) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, kKeepAliveEvery, [&] { return s.closed || !s.queue.empty(); });
  closed = s.closed;
  if (closed) return {};
  if (s.queue.empty()) return ": keep-alive\n\n";
  std::string frame = std::move(s.queue.front());
  s.queue.pop_front();
  return frame;
}

void EventHub::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& s : subscribers_) s->closed = true;
  }
  cv_.notify_all();
}

WebShell::WebShell(Core& core, std::span<const EmbeddedFile> files, WebShellOptions options)
    : core_(core),
      files_(files),
      options_(std::move(options)),
      token_(options_.token.empty() ? random_secret() : options_.token),
      server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_payload_max_length(options_.max_body_bytes);
  // Small request/reply pairs: without this, Nagle's algorithm and delayed
  // acknowledgements add tens of milliseconds to every call on a kept-alive
  // connection.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000);
  install_routes();
  core_.attach_events(this);
}

WebShell::~WebShell() {
  core_.attach_events(nullptr);
  stop();
}

Result<int> WebShell::bind() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return make_error("cannot listen on 127.0.0.1");
  return port_;
}

std::string WebShell::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

void WebShell::run() { server_->listen_after_bind(); }

void WebShell::stop() {
  hub_.close();
  server_->stop();
}

void WebShell::emit(std::string_view name, const nlohmann::json& payload) {
  hub_.publish(event_frame(name, payload));
}

bool WebShell::authorised(const httplib::Request& req) const {
  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  return auth.rfind(kBearer, 0) == 0 && same_secret(std::string_view(auth).substr(kBearer.size()), token_);
}

void WebShell::install_routes() {
  // Every request must name the bound address as its Host, and a browser
  // request from another site is refused; this shuts out DNS rebinding and
  // cross-site pages before the token is even looked at.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string origin = "127.0.0.1:" + std::to_string(port_);
    if (req.get_header_value("Host") != origin) {
      error_reply(res, 403, "Forbidden: unexpected Host header");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + origin) {
      error_reply(res, 403, "Forbidden: cross-site request");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_->Post("/api/invoke", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) return error_reply(res, 401, "Unauthorized: missing or wrong token");

    auto call = parse_bridge_call(req.body, /*with_id=*/false);
    if (!call) return error_reply(res, 400, call.error());

    auto done = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto reply = done->get_future();
    core_.invoke(std::move(call->cmd), std::move(call->args),
                 [done](Result<nlohmann::json> r) { done->set_value(std::move(r)); });
    while (reply.wait_for(100ms) != std::future_status::ready) {
      if (core_.stopping()) return error_reply(res, 503, std::string(kShuttingDownText));
    }
    json_reply(res, 200, reply_json(reply.get()));
  });

  // The raw bytes of an accepted file, written to disk as they come.
  server_->Post(std::string(kUploadPathPrefix) + "[0-9a-f]+",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
                  if (!authorised(req)) return error_reply(res, 401, "Unauthorized: missing or wrong token");
                  std::optional<std::uint64_t> offset;
                  if (req.has_param("offset")) {
                    offset = upload_offset(req.get_param_value("offset"));
                    if (!offset) return error_reply(res, 400, "Bad offset");
                  }
                  auto receiver = core_.uploads().receive(req.path, offset);
                  if (!receiver) return error_reply(res, 404, "Not found");
                  read([&](const char* data, std::size_t length) { return receiver->write({data, length}); });
                  const auto [status, body] = upload_reply(receiver->finish());
                  json_reply(res, status, body);
                });

  server_->Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    if (!same_secret(req.get_param_value("token"), token_))
      return error_reply(res, 401, "Unauthorized: missing or wrong token");
    auto subscriber = hub_.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, subscriber, first = true](std::size_t, httplib::DataSink& sink) mutable {
          // The first frame tells the page it is subscribed.
          std::string frame = ": connected\n\n";
          bool closed = false;
          if (!first) frame = hub_.next(*subscriber, closed);
          first = false;
          if (closed) {
            sink.done();
            return true;
          }
          return sink.write(frame.data(), frame.size());
        },
        [this, subscriber](bool) { hub_.unsubscribe(subscriber); });
  });

  server_->Get("/api/.*", [](const httplib::Request&, httplib::Response& res) {
    error_reply(res, 404, "Not found");
  });

  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    auto file = files_.serve(req.path);
    if (!file) return error_reply(res, 500, file.error());
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(file->body), file->content_type);
  });

  server_->set_error_handler([max_body = options_.max_body_bytes](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413)
      return error_reply(res, 413, "Request body too large: the limit is " + limit_text(max_body));
    error_reply(res, res.status, "HTTP error " + std::to_string(res.status));
  });
}

}  // namespace zentaro
