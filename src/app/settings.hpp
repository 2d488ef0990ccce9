#pragma once
// Settings with their defaults in one place. The programs may override them
// through ZENTAROGPT_* environment variables (for mirrors and black-box
// tests); the core itself reads no environment and takes them as options.

#include "app/core.hpp"

namespace zentaro {

// ZENTAROGPT_SERVER_PORT: the inference server's port (default 8080).
// ZENTAROGPT_MODEL_HOST: the host serving the catalog's model files.
CoreOptions core_options_from_environment();

}  // namespace zentaro
