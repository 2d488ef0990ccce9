#include "app/dispatcher.hpp"

#include <stdexcept>

#include "base/event_loop.hpp"

namespace zentaro {

namespace {

const CommandSpec& declared(std::string_view name, CommandKind kind) {
  const CommandSpec* decl = find_command(name);
  if (!decl || decl->kind != kind) throw std::logic_error("handler for undeclared command " + std::string(name));
  return *decl;
}

Error internal_error(std::string_view name, std::string_view what) {
  return make_error("Command " + std::string(name) + " failed unexpectedly: " + std::string(what));
}

}  // namespace

void Dispatcher::on_host(std::string_view name, HostHandler handler) {
  handlers_[std::string(declared(name, CommandKind::Host).name)].host = std::move(handler);
}

void Dispatcher::on_core(std::string_view name, CoreHandler handler) {
  handlers_[std::string(declared(name, CommandKind::Core).name)].core = std::move(handler);
}

asio::awaitable<Result<json>> Dispatcher::call(std::string_view name, json args) {
  const CommandSpec* decl = find_command(name);
  if (!decl) co_return make_error("Unknown command: " + std::string(name));
  auto decoded = decode_args(*decl, args);
  if (!decoded) co_return make_error(decoded.error());
  auto it = handlers_.find(name);
  if (it == handlers_.end() || !(it->second.host || it->second.core))
    co_return make_error("Command " + std::string(name) + " is not available in this build");

  try {
    if (decl->kind == CommandKind::Host) {
      auto job = [handler = it->second.host, args = std::move(decoded).value()] { return handler(args); };
      auto result = co_await run_blocking(pool_, std::move(job));
      co_return result;
    }
    auto result = co_await it->second.core(decoded.value());
    co_return result;
  } catch (const std::exception& e) {
    co_return internal_error(name, e.what());
  } catch (...) {
    co_return internal_error(name, "unknown exception");
  }
}

}  // namespace zentaro
