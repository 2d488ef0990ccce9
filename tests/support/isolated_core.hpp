#pragma once
// Core options that keep a test away from the user's folders and the
// network: data and the embedding cache in a fresh temporary folder, every
// outside address on a closed loopback port, the machine offline.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "app/core.hpp"

namespace zentaro::testing {

inline std::filesystem::path fresh_temp_dir(const std::string& what) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("zentaro-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline CoreOptions isolated_core(const std::filesystem::path& data_dir) {
  CoreOptions options;
  options.data_dir = [data_dir]() -> Result<std::filesystem::path> { return data_dir; };
  options.model_host = "http://127.0.0.1:1";
  options.embedding_model_dir = data_dir / "embedding";
  options.upload_dir = [data_dir]() -> Result<std::filesystem::path> { return data_dir / "uploads"; };
  const std::string closed = "http://127.0.0.1:1";
  options.web_addresses = {closed, closed, closed, closed, closed, closed, closed};
  options.online = std::make_shared<FixedOnlineIndicator>(false);
  options.use_keyring = false;
  return options;
}

}  // namespace zentaro::testing
