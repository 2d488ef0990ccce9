#pragma once
// Where the remote inference server's API key is kept: the desktop keyring,
// through libsecret's Secret Service, when one answers; else a file of its
// own in the local data folder that only the user may read (mode 0600).
// The key is kept in one place at a time and is never logged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentaro {

enum class KeyPlace { keyring, file };

inline constexpr std::string_view kApiKeyFileName = "remote-server-key";

struct StoredKey {
  std::string key;
  KeyPlace place = KeyPlace::file;
};

class ApiKeyStore {
 public:
  // `use_keyring` false: the file only (tests that must not reach the
  // user's own keyring).
  explicit ApiKeyStore(std::filesystem::path file, bool use_keyring = true);

  // Each blocks (D-Bus, the disk): worker pool only.
  Result<std::optional<StoredKey>> read_blocking();
  // Where it went.
  Result<KeyPlace> write_blocking(const std::string& key);
  Result<void> clear_blocking();

 private:
  std::filesystem::path file_;
  bool use_keyring_;
};

std::string_view key_place_name(KeyPlace place);  // "keyring" or "file"

}  // namespace zentaro
