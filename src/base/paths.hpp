#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentaro {

// $XDG_DATA_HOME (else ~/.local/share) joined with the application identifier.
Result<std::filesystem::path> local_data_dir();

// $XDG_CACHE_HOME (else ~/.cache) joined with the application identifier.
Result<std::filesystem::path> user_cache_dir();

// The folder holding the running executable.
Result<std::filesystem::path> executable_dir();

// The folder that holds the program's own file `name` (a helper program or a
// library): for an installed executable in PREFIX/bin, PREFIX/<kind>/zentarogpt
// when the file is there (`kind` is "libexec" for programs, "lib" for
// libraries); otherwise the executable's own folder, as in the build folder.
std::filesystem::path private_files_dir(const std::filesystem::path& executable_dir, std::string_view kind,
                                        std::string_view name);

// A name a file of the user's own folders can take, from a name the page or a
// model chose: '/' and control characters become '_', the name is cut to at
// most 200 bytes (keeping the extension and whole UTF-8 characters), and "",
// "." and ".." become "download".
std::string safe_file_name(std::string_view wanted);

// `folder / safe_file_name(wanted)`, or, when that exists, the first free of
// "stem (1).ext", "stem (2).ext", ...: a download never replaces a file.
std::filesystem::path free_file_path(const std::filesystem::path& folder, std::string_view wanted);

}  // namespace zentaro
