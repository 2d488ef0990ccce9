#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zentaro {

// $XDG_DATA_HOME (else ~/.local/share) joined with the application identifier.
std::filesystem::path local_data_dir();

// The folder holding the running executable, if it can be determined.
std::optional<std::filesystem::path> executable_dir();

}  // namespace zentaro
