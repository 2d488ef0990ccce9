#pragma once
// A small file of text settings (a JSON object of texts) in the local data
// folder. Read once when opened; every write replaces the file through a
// temporary file and a rename, so a crash leaves the old or the new file.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace zentaro {

inline constexpr std::string_view kSettingsFileName = "settings.json";

class SettingsFile {
 public:
  // Blocking. A missing file reads as empty; one that does not parse as an
  // object of texts reads as empty too (logged) and is replaced by the next write.
  explicit SettingsFile(std::filesystem::path file);

  std::optional<std::string> get(const std::string& key) const;
  // Blocking; calls must not overlap.
  Result<void> set_blocking(const std::string& key, std::string value);

 private:
  std::filesystem::path file_;
  std::map<std::string, std::string> values_;
};

}  // namespace zentaro
