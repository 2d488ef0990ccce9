#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace zentaro {

// $XDG_DATA_HOME (else ~/.local/share) joined with the application identifier.
Result<std::filesystem::path> local_data_dir();

// $XDG_CACHE_HOME (else ~/.cache) joined with the application identifier.
Result<std::filesystem::path> user_cache_dir();

// The folder holding the running executable.
Result<std::filesystem::path> executable_dir();

}  // namespace zentaro
