#pragma once
// Diagnostic records go to the logger "app_lib". The program installs no sink,
// so records are discarded unless a developer or a test adds one.

#include <memory>

#include <spdlog/logger.h>

namespace zentaro {

std::shared_ptr<spdlog::logger> app_log();

}  // namespace zentaro
