#pragma once
// Browser mode: the page and the bridge served over loopback HTTP. Only
// 127.0.0.1 is bound; every API call must carry the per-run token, and a
// foreign Host or a cross-site Origin is refused.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "app/embedded_files.hpp"
#include "base/events.hpp"

namespace httplib {
class Server;
struct Request;
}

namespace zentaro {

struct WebShellOptions {
  std::size_t max_body_bytes = std::size_t{64} << 20;
  std::string token;  // empty: a fresh random token
};

// Fans events out to the open event streams.
class EventHub {
 public:
  struct Subscriber {
    std::deque<std::string> queue;
    bool closed = false;
  };

  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& s);
  void publish(std::string frame);
  // Waits for the next frame; an empty result with `closed` set means end.
  std::string next(Subscriber& s, bool& closed);
  void close();

 private:
  static constexpr std::size_t kMaxQueued = 100000;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  bool closed_ = false;
};

class WebShell final : public EventSink {
 public:
  WebShell(Core& core, std::span<const EmbeddedFile> files, WebShellOptions options = {});
  ~WebShell() override;

  // Binds 127.0.0.1 on a free port. Fails with the reason.
  Result<int> bind();
  std::string url() const;
  const std::string& token() const { return token_; }
  int port() const { return port_; }

  // Serves until stop(). Call after bind().
  void run();
  // Any thread, also from a signal-handling thread.
  void stop();

  void emit(std::string_view name, const nlohmann::json& payload) override;

 private:
  void install_routes();
  bool authorised(const httplib::Request& req) const;

  Core& core_;
  EmbeddedFiles files_;
  WebShellOptions options_;
  std::string token_;
  int port_ = -1;
  EventHub hub_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace zentaro
