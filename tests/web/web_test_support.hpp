#pragma once
// Loopback servers for the web services' tests: each records the raw
// request targets ("/path?query") and headers it receives, in order.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace zentaro::testing {

struct SeenRequest {
  std::string target;
  httplib::Headers headers;
};

class LoopbackServer {
 public:
  LoopbackServer() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.target, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~LoopbackServer() { stop(); }

  // Starts serving the routes added so far.
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  void stop() {
    if (thread_.joinable()) {
      server.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : seen_) out.push_back(r.target);
    return out;
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  httplib::Server server;

 private:
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
  int port_ = 0;
};

// A port that accepts connections (the kernel completes them) and never
// answers: nobody calls accept.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { close(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES_DIR) + "/web/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Serves `size` bytes of `fill`, in pieces, to a client that may leave early.
inline void serve_large(httplib::Response& res, std::size_t size, char fill, const char* type = "text/html") {
  res.set_content_provider(size, type, [fill](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    (void)offset;
    std::string piece(std::min<std::size_t>(length, 64 * 1024), fill);
    return sink.write(piece.data(), piece.size());
  });
}

}  // namespace zentaro::testing
