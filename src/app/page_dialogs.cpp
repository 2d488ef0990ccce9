#include "app/page_dialogs.hpp"

#include <memory>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zentaro {

asio::awaitable<bool> PageDialogs::ask(DialogKind kind, std::string text) {
  const auto id = ++next_id_;
  auto initiation = [this, id, kind, text = std::move(text)](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    waiting_[id] = [shared](bool ok) {
      auto home = asio::get_associated_executor(*shared);
      asio::post(home, [shared, ok] { std::move(*shared)(ok); });
    };
    events_.emit("dialog", {{"id", id}, {"kind", kind == DialogKind::alert ? "alert" : "confirm"}, {"text", text}});
  };
  // Named rather than a temporary inside co_await: GCC 12 may destroy such
  // temporaries twice.
  auto answered = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiation),
                                                                                  asio::use_awaitable);
  bool ok = co_await std::move(answered);
  co_return ok;
}

Result<void> PageDialogs::answer(std::uint64_t id, bool ok) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return make_error("No dialog " + std::to_string(id) + " is waiting for an answer");
  auto resume = std::move(it->second);
  waiting_.erase(it);
  resume(ok);
  return {};
}

}  // namespace zentaro
