#pragma once
// The page's files, compiled into the executables at build time.

#include <span>

#include "app/embedded_files.hpp"

namespace zentaro {

std::span<const EmbeddedFile> ui_files();

}  // namespace zentaro
