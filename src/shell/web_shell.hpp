#pragma once
// Browser mode: the page and the bridge served over loopback HTTP. Only
// 127.0.0.1 is bound; every API call must carry the per-run token, and a
// foreign Host or a cross-site Origin is refused.
//
// One event loop serves every connection: an idle, slow or streaming
// connection holds no thread. Bridge calls run on the core and answer the
// connection when they end; requests on one connection are answered in order.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "app/core.hpp"
#include "app/embedded_files.hpp"
#include "base/events.hpp"

namespace zentaro {

struct WebShellOptions {
  // The largest bridge call body, whatever its transfer encoding.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  std::string token;  // empty: a fresh random token
  // A request's headers must arrive within this, counted from the connection's
  // start or the end of the answer before; else the connection is closed.
  std::chrono::milliseconds header_deadline = std::chrono::seconds(10);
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

  // Any thread.
  void emit(std::string_view name, const nlohmann::json& payload) override;

  class Server;

 private:
  Core& core_;
  std::string token_;
  int port_ = -1;
  std::shared_ptr<Server> server_;
};

}  // namespace zentaro
