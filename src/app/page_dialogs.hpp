#pragma once
// Dialogs asked of the page: the core emits "dialog" {id, kind, text}; the
// page shows the box and answers with answerDialog {id, ok}. Only the flow
// that asked waits.

#include <cstdint>
#include <functional>
#include <map>

#include "base/events.hpp"
#include "conversation/flow_services.hpp"

namespace zentaro {

class PageDialogs final : public Dialogs {
 public:
  explicit PageDialogs(EventSink& events) : events_(events) {}

  // Core loop only.
  asio::awaitable<bool> ask(DialogKind kind, std::string text) override;
  Result<void> answer(std::uint64_t id, bool ok);

 private:
  EventSink& events_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void(bool)>> waiting_;
};

}  // namespace zentaro
