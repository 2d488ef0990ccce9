#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace zentaro {

std::shared_ptr<spdlog::logger> app_log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    // On standard error: browser mode's standard output carries only its address line.
    auto l = std::make_shared<spdlog::logger>("app_lib", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_level(spdlog::level::info);
    return l;
  }();
  return logger;
}

}  // namespace zentaro
