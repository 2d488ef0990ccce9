#include "base/log.hpp"

#include <spdlog/spdlog.h>

namespace zentaro {

std::shared_ptr<spdlog::logger> app_log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("app_lib");
    l->set_level(spdlog::level::info);
    return l;
  }();
  return logger;
}

}  // namespace zentaro
