#pragma once
// Events from the core to the page. A shell implements the sink and delivers
// events on its own thread, in the order they were emitted.

#include <string_view>

#include <nlohmann/json.hpp>

namespace zentaro {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // May be called from the core loop or a worker; must not block for long.
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

}  // namespace zentaro
