#include "shell/web_shell.hpp"

#include <malloc.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "app/bridge_protocol.hpp"
#include "app/page_policy.hpp"
#include "base/uuid.hpp"
#include "shell/http_request_rules.hpp"

namespace zentaro {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A body must keep coming: each read of it, and each write of an answer, ends within this.
constexpr auto kTransferDeadline = 60s;
// After an answer that ends the connection, what the client still sends is
// read and dropped for this long, so the answer is not lost to a reset.
constexpr auto kLingerDeadline = 2s;
constexpr auto kKeepAliveEvery = 15s;
constexpr auto kAcceptRetry = 100ms;
constexpr std::size_t kHeaderLimit = std::size_t{16} << 10;
constexpr std::size_t kUploadPiece = std::size_t{64} << 10;
// A reader that stopped reading is cut off rather than growing without bound.
constexpr std::size_t kMaxQueuedFrames = 100000;
// Requests at least this large give their memory back to the system once answered.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

// Answers still being written when the server stops get this long to go out.
constexpr auto kLastWordsDeadline = 1s;

struct Answer {
  http::status status = http::status::ok;
  std::string content_type = "application/json";
  std::string body;
  std::string_view cache_control;
  bool close = false;      // the connection ends after it
  bool last_word = false;  // given while the server stops
};

Answer json_answer(http::status status, const nlohmann::json& body) {
  return {.status = status, .body = dump_json(body)};
}

Answer error_answer(http::status status, std::string text, bool close = false) {
  Answer a = json_answer(status, {{"error", std::move(text)}});
  a.close = close;
  return a;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// "Bearer <token>" with the run's token.
bool bears_token(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kBearer = "Bearer ";
  return authorization.starts_with(kBearer) && same_secret(authorization.substr(kBearer.size()), token);
}

Answer unauthorised(bool close = false) {
  return error_answer(http::status::unauthorized, "Unauthorized: missing or wrong token", close);
}

std::string limit_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The answer to a bridge call that the end of the program cuts off.
Answer shutting_down() {
  Answer a = error_answer(http::status::service_unavailable, std::string(kShuttingDownText), true);
  a.last_word = true;
  return a;
}

Answer too_large(std::size_t limit) {
  return error_answer(http::status::payload_too_large, "Request body too large: the limit is " + limit_text(limit),
                      true);
}

std::string event_frame(std::string_view name, const nlohmann::json& payload) {
  std::string frame = "event: ";
  frame.append(name);
  frame += "\ndata: ";
  frame += dump_json(payload);
  frame += "\n\n";
  return frame;
}

std::string chunk(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string size;
  for (std::size_t n = data.size(); n > 0 || size.empty(); n >>= 4) size.insert(size.begin(), kHex[n & 15]);
  std::string out;
  out.reserve(size.size() + data.size() + 4);
  out.append(size).append("\r\n").append(data).append("\r\n");
  return out;
}

bool ended_quietly(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset || ec == net::error::broken_pipe;
}

}  // namespace

class Connection;

// Owns the event loop, the listening socket, the bridge calls waiting on the
// core and the open event streams. Everything here runs on the loop's thread
// except post_reply() and publish().
class WebShell::Server {
 public:
  Server(Core& core, std::span<const EmbeddedFile> files, WebShellOptions options, std::string token)
      : core(core), files(files), options(std::move(options)), token(std::move(token)) {}

  Result<int> bind();
  void run() { io.run(); }
  // Any thread: calls still waiting on the core are answered 503, then the
  // loop ends (at the latest after kLastWordsDeadline).
  void stop();
  bool stopping() const { return stopping_; }
  // A last-word answer has been written (or failed).
  void last_word_sent();

  // Any thread.
  void publish(std::string frame);
  // Any thread: the answer to the call `id` is ready.
  void post_reply(std::uint64_t id, Result<nlohmann::json> result);

  std::uint64_t wait_for_core(std::shared_ptr<Connection> connection) {
    const auto id = ++last_call;
    waiting.emplace(id, std::move(connection));
    return id;
  }

  Core& core;
  EmbeddedFiles files;
  WebShellOptions options;
  std::string token;
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"
  std::weak_ptr<Server> self;

  net::io_context io{1};
  std::unordered_set<std::shared_ptr<Connection>> streams;

 private:
  void accept();

  void begin_stop();

  tcp::acceptor acceptor{io};
  net::steady_timer accept_retry{io};
  net::steady_timer stop_deadline{io};
  bool stopping_ = false;
  std::size_t last_words_ = 0;
  std::uint64_t last_call = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> waiting;
};

// One client connection: reads a request, answers it, reads the next. An
// event stream keeps its connection and writes frames as they come.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(WebShell::Server& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

  void start() { read_header(); }
  void answer(Answer a);
  void send_frame(std::shared_ptr<const std::string> frame);
  void close_stream() { end_stream(); }

 private:
  void read_header();
  void on_header(beast::error_code ec);
  void route();
  void then_body(void (Connection::*next)());
  void read_invoke();
  void on_invoke(beast::error_code ec);
  void read_upload();
  void read_upload_piece();
  void end_upload(bool body_done);
  void open_stream();
  void write_frames();
  void write_stream(std::string bytes);
  void watch_stream_end();
  void keep_stream_alive();
  void end_stream();
  void linger();
  void drain();

  http::request_parser<http::empty_body>::value_type& request() { return header_->get(); }

  WebShell::Server& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::string_body>> invoke_;
  std::optional<http::request_parser<http::buffer_body>> upload_;
  std::unique_ptr<UploadReceiver> receiver_;
  std::vector<char> piece_;
  std::unique_ptr<http::response<http::string_body>> out_;
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  std::size_t request_bytes_ = 0;

  // An event stream.
  bool streaming_ = false;
  bool writing_ = false;
  std::deque<std::shared_ptr<const std::string>> frames_;
  std::string current_;
  std::optional<net::steady_timer> keep_alive_timer_;
  std::array<char, 512> discard_{};
};

Result<int> WebShell::Server::bind() {
  beast::error_code ec;
  const tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  // The kernel caps the backlog at the system's maximum (net.core.somaxconn).
  if (!ec) acceptor.listen(INT_MAX, ec);
  if (ec) return make_error("cannot listen on 127.0.0.1: " + ec.message());
  const int port = acceptor.local_endpoint().port();
  host = "127.0.0.1:" + std::to_string(port);
  origin = "http://" + host;
  accept();
  return port;
}

void WebShell::Server::stop() {
  net::post(io, [weak = self] {
    if (auto server = weak.lock()) server->begin_stop();
  });
}

void WebShell::Server::begin_stop() {
  if (stopping_) return;
  stopping_ = true;
  beast::error_code ec;
  acceptor.close(ec);
  accept_retry.cancel();
  auto calls = std::move(waiting);
  waiting.clear();
  const std::vector<std::shared_ptr<Connection>> open(streams.begin(), streams.end());
  for (const auto& s : open) s->close_stream();
  last_words_ = calls.size();
  for (auto& [id, connection] : calls) connection->answer(shutting_down());
  if (last_words_ == 0) return io.stop();
  stop_deadline.expires_after(kLastWordsDeadline);
  stop_deadline.async_wait([this](beast::error_code) { io.stop(); });
}

void WebShell::Server::last_word_sent() {
  if (last_words_ > 0 && --last_words_ == 0) io.stop();
}

void WebShell::Server::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, say: try again shortly rather than spinning.
      accept_retry.expires_after(kAcceptRetry);
      accept_retry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    // Small request/answer pairs: without this, Nagle's algorithm and delayed
    // acknowledgements add tens of milliseconds to every call on a kept-alive connection.
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Connection>(*this, std::move(socket))->start();
    accept();
  });
}

void WebShell::Server::publish(std::string frame) {
  auto shared = std::make_shared<const std::string>(std::move(frame));
  net::post(io, [this, shared] {
    // Copied: a stream that fails while being sent to leaves the set.
    const std::vector<std::shared_ptr<Connection>> open(streams.begin(), streams.end());
    for (const auto& s : open) s->send_frame(shared);
  });
}

void WebShell::Server::post_reply(std::uint64_t id, Result<nlohmann::json> result) {
  net::post(io, [this, id, result = std::move(result)] {
    auto it = waiting.find(id);
    if (it == waiting.end()) return;
    auto connection = std::move(it->second);
    waiting.erase(it);
    connection->answer(json_answer(http::status::ok, reply_json(result)));
  });
}

void Connection::read_header() {
  keep_alive_ = false;
  head_ = false;
  version_ = 11;
  header_.emplace();
  header_->header_limit(kHeaderLimit);
  // Each route sets its own body limit.
  header_->body_limit(boost::none);
  request_bytes_ = 0;
  stream_.expires_after(server_.options.header_deadline);
  http::async_read_header(stream_, buffer_, *header_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

void Connection::on_header(beast::error_code ec) {
  if (ec) {
    if (ended_quietly(ec)) return stream_.close();
    if (ec == http::error::header_limit)
      return answer(error_answer(http::status::request_header_fields_too_large, "Request headers too large", true));
    return answer(error_answer(http::status::bad_request, "Bad request: " + ec.message(), true));
  }
  keep_alive_ = request().keep_alive();
  head_ = request().method() == http::verb::head;
  version_ = request().version();
  std::vector<HeaderField> fields;
  for (const auto& f : request()) fields.push_back({f.name_string(), f.value()});
  if (auto fault = header_fault(fields)) return answer(error_answer(http::status::bad_request, *fault, true));
  // Every request must name the bound address as its Host, and a browser
  // request from another site is refused; this shuts out DNS rebinding and
  // cross-site pages before the token is even looked at.
  if (request()[http::field::host] != server_.host)
    return answer(error_answer(http::status::forbidden, "Forbidden: unexpected Host header", true));
  if (request().count(http::field::origin) && request()[http::field::origin] != server_.origin)
    return answer(error_answer(http::status::forbidden, "Forbidden: cross-site request", true));
  route();
}

void Connection::route() {
  const auto& req = request();
  const RequestTarget target = split_target(req.target());
  const bool api = target.path.rfind("/api/", 0) == 0;
  const auto length = header_->content_length();  // none when chunked or absent
  const bool has_body = req.chunked() || (length && *length > 0);

  if (req.method() == http::verb::post && target.path == "/api/invoke") {
    if (length && *length > server_.options.max_body_bytes)
      return answer(too_large(server_.options.max_body_bytes));
    return then_body(&Connection::read_invoke);
  }

  if (req.method() == http::verb::post && is_upload_path(target.path)) {
    if (!bears_token(req[http::field::authorization], server_.token)) return answer(unauthorised(true));
    std::optional<std::uint64_t> offset;
    if (auto text = query_value(target.query, "offset")) {
      offset = upload_offset(*text);
      if (!offset) return answer(error_answer(http::status::bad_request, "Bad offset", true));
    }
    receiver_ = server_.core.uploads().receive(target.path, offset);
    if (!receiver_) return answer(error_answer(http::status::not_found, "Not found", true));
    return then_body(&Connection::read_upload);
  }

  // Everything else carries no body; one that comes anyway ends the connection.
  if (has_body)
    return answer(error_answer(http::status::not_found, "Not found", true));
  const bool get = req.method() == http::verb::get || req.method() == http::verb::head;

  if (get && target.path == "/api/events") {
    if (!same_secret(query_value(target.query, "token").value_or(""), server_.token))
      return answer(unauthorised());
    return open_stream();
  }
  if (!get || api) return answer(error_answer(http::status::not_found, "Not found"));

  auto file = server_.files.serve(target.path);
  if (!file) return answer(error_answer(http::status::internal_server_error, file.error()));
  Answer a{.content_type = std::move(file->content_type), .body = std::move(file->body), .cache_control = "no-cache"};
  answer(std::move(a));
}

// A client that sent "Expect: 100-continue" waits for the go-ahead before the body.
void Connection::then_body(void (Connection::*next)()) {
  if (!beast::iequals(request()[http::field::expect], "100-continue")) return (this->*next)();
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  stream_.expires_after(kTransferDeadline);
  net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                   [self = shared_from_this(), next](beast::error_code ec, std::size_t) {
                     if (ec) return self->stream_.close();
                     ((*self).*next)();
                   });
}

void Connection::read_invoke() {
  invoke_.emplace(std::move(*header_));
  header_.reset();
  // Also the limit for a chunked body, whose size is known only as it comes.
  invoke_->body_limit(server_.options.max_body_bytes);
  stream_.expires_after(kTransferDeadline);
  http::async_read(stream_, buffer_, *invoke_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_invoke(ec); });
}

void Connection::on_invoke(beast::error_code ec) {
  if (ec == http::error::body_limit)
    return answer(too_large(server_.options.max_body_bytes));
  if (ec) {
    if (ended_quietly(ec)) return stream_.close();
    return answer(error_answer(http::status::bad_request, "Bad request: " + ec.message(), true));
  }
  auto& req = invoke_->get();
  const bool authorised = bears_token(req[http::field::authorization], server_.token);
  std::string body = std::move(req.body());
  invoke_.reset();
  request_bytes_ = body.size();
  if (!authorised) return answer(unauthorised());

  auto call = parse_bridge_call(body, /*with_id=*/false);
  std::string().swap(body);
  if (!call) return answer(error_answer(http::status::bad_request, call.error()));
  if (server_.stopping()) return answer(shutting_down());

  const auto id = server_.wait_for_core(shared_from_this());
  server_.core.invoke(std::move(call->cmd), std::move(call->args),
                      [server = server_.self, id](Result<nlohmann::json> result) {
                        if (auto s = server.lock()) s->post_reply(id, std::move(result));
                      });
}

void Connection::read_upload() {
  upload_.emplace(std::move(*header_));
  header_.reset();
  upload_->body_limit(boost::none);  // the receiver knows the file's size
  piece_.resize(kUploadPiece);
  read_upload_piece();
}

void Connection::read_upload_piece() {
  auto& body = upload_->get().body();
  body.data = piece_.data();
  body.size = piece_.size();
  stream_.expires_after(kTransferDeadline);
  http::async_read(stream_, buffer_, *upload_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      self->receiver_.reset();  // the upload broke off
      if (ended_quietly(ec)) return self->stream_.close();
      return self->answer(error_answer(http::status::bad_request, "Bad request: " + ec.message(), true));
    }
    const std::size_t got = self->piece_.size() - self->upload_->get().body().size;
    const bool done = self->upload_->is_done();
    // The bytes are written on the worker pool; when the disk lags, reading
    // waits for it.
    const UploadFlow flow = got == 0 ? UploadFlow::more
                                     : self->receiver_->write({self->piece_.data(), got}, [self] {
                                         // The connection waits for this call: it holds it.
                                         net::post(self->stream_.get_executor(),
                                                   [self] { self->read_upload_piece(); });
                                       });
    if (flow == UploadFlow::more && !done) return self->read_upload_piece();
    if (flow == UploadFlow::later && !done) return;
    self->end_upload(done);
  });
}

void Connection::end_upload(bool body_done) {
  auto receiver = std::move(receiver_);
  upload_.reset();
  std::vector<char>().swap(piece_);
  // The connection waits for the answer: the call holds it.
  receiver->finish([connection = shared_from_this(), body_done](UploadEnd end) {
    net::post(connection->stream_.get_executor(), [connection, end, body_done] {
      const auto [status, body] = upload_reply(end);
      Answer a = json_answer(static_cast<http::status>(status), body);
      a.close = !body_done;
      connection->answer(std::move(a));
    });
  });
}

void Connection::answer(Answer a) {
  header_.reset();
  const bool close = a.close || !keep_alive_;
  const bool last_word = a.last_word;
  out_ = std::make_unique<http::response<http::string_body>>(a.status, version_);
  out_->set(http::field::content_type, a.content_type);
  out_->set("Content-Security-Policy", kContentSecurityPolicy);
  out_->set("X-Content-Type-Options", "nosniff");
  if (!a.cache_control.empty()) out_->set(http::field::cache_control, a.cache_control);
  out_->body() = std::move(a.body);
  out_->keep_alive(!close);
  out_->prepare_payload();
  if (head_) {
    const auto size = out_->body().size();
    out_->body().clear();
    out_->content_length(size);
  }
  stream_.expires_after(kTransferDeadline);
  http::async_write(stream_, *out_, [self = shared_from_this(), close, last_word](beast::error_code ec, std::size_t) {
    self->out_.reset();
    if (self->request_bytes_ >= kTrimAfterBytes) malloc_trim(0);
    if (last_word) {
      self->stream_.close();
      return self->server_.last_word_sent();
    }
    if (ec) return self->stream_.close();
    if (close) return self->linger();
    self->read_header();
  });
}

void Connection::linger() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  // One deadline for all of it: a client that keeps sending does not keep the connection.
  stream_.expires_after(kLingerDeadline);
  drain();
}

void Connection::drain() {
  stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code e, std::size_t) {
    if (e) return self->stream_.close();
    self->drain();
  });
}

void Connection::open_stream() {
  header_.reset();
  streaming_ = true;
  server_.streams.insert(shared_from_this());
  // The answer's head, then the first frame: the page learns it is subscribed.
  write_stream(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Content-Security-Policy: " + std::string(kContentSecurityPolicy) +
      "\r\nX-Content-Type-Options: nosniff\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunk(": connected\n\n"));
  watch_stream_end();
  keep_stream_alive();
}

void Connection::send_frame(std::shared_ptr<const std::string> frame) {
  if (!streaming_) return;
  if (frames_.size() >= kMaxQueuedFrames) return end_stream();
  frames_.push_back(std::move(frame));
  write_frames();
}

void Connection::write_frames() {
  if (writing_ || !streaming_ || frames_.empty()) return;
  // What has queued up goes out in one write.
  std::string bytes;
  while (!frames_.empty() && bytes.size() < (std::size_t{1} << 20)) {
    bytes += chunk(*frames_.front());
    frames_.pop_front();
  }
  write_stream(std::move(bytes));
}

void Connection::write_stream(std::string bytes) {
  current_ = std::move(bytes);
  writing_ = true;
  stream_.expires_after(kTransferDeadline);
  net::async_write(stream_, net::buffer(current_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    // A client that has gone is noticed here, and its stream freed.
    if (ec) return self->end_stream();
    self->write_frames();
  });
}

// The client sends nothing on a stream; its end is seen as the end of reading.
void Connection::watch_stream_end() {
  stream_.socket().async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->end_stream();
    self->watch_stream_end();
  });
}

void Connection::keep_stream_alive() {
  if (!keep_alive_timer_) keep_alive_timer_.emplace(stream_.get_executor());
  keep_alive_timer_->expires_after(kKeepAliveEvery);
  keep_alive_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->streaming_) return;
    if (!self->writing_ && self->frames_.empty())
      self->send_frame(std::make_shared<const std::string>(": keep-alive\n\n"));
    self->keep_stream_alive();
  });
}

void Connection::end_stream() {
  if (!streaming_) return;
  streaming_ = false;
  frames_.clear();
  if (keep_alive_timer_) keep_alive_timer_->cancel();
  beast::error_code ec;
  stream_.socket().close(ec);
  server_.streams.erase(shared_from_this());
}

WebShell::WebShell(Core& core, std::span<const EmbeddedFile> files, WebShellOptions options)
    : core_(core), token_(options.token.empty() ? random_secret() : options.token) {
  server_ = std::make_shared<Server>(core, files, std::move(options), token_);
  server_->self = server_;
  core_.attach_events(this);
  // Quitting from the page ends the program as Ctrl-C does.
  core_.on_quit([this] { stop(); });
}

WebShell::~WebShell() {
  core_.on_quit(nullptr);
  core_.attach_events(nullptr);
  stop();
}

Result<int> WebShell::bind() {
  auto port = server_->bind();
  if (port) port_ = *port;
  return port;
}

std::string WebShell::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_; }

void WebShell::run() { server_->run(); }

void WebShell::stop() { server_->stop(); }

void WebShell::emit(std::string_view name, const nlohmann::json& payload) {
  server_->publish(event_frame(name, payload));
}

}  // namespace zentaro
