#pragma once
// Settings with their defaults in one place. The programs may override them
// through ZENTAROGPT_* environment variables (for mirrors and black-box
// tests); the core itself reads no environment and takes them as options.

#include "app/core.hpp"
#include "web/web_addresses.hpp"

namespace zentaro {

// ZENTAROGPT_SERVER_PORT: the inference server's port (default 8080).
// ZENTAROGPT_MODEL_HOST: the host serving the catalog's model files and the
// embedding model. The web addresses as below.
CoreOptions core_options_from_environment();

// The web services' addresses (defaults in web/web_addresses.hpp),
// each a base address such as "http://127.0.0.1:9000":
// ZENTAROGPT_SEARCH_HOST: the HTML results page ("/html/").
// ZENTAROGPT_ANSWERS_HOST: the Instant Answer API ("/").
// ZENTAROGPT_IMAGES_HOST: the image search page ("/images/search").
// ZENTAROGPT_SEARCH_HOME: the search home page, the fallback address of an answer.
// ZENTAROGPT_PROXY1_HOST: the first fetch-through proxy ("/raw?url=").
// ZENTAROGPT_PROXY2_HOST: the second fetch-through proxy ("/?").
// ZENTAROGPT_ICONS_HOST: site icons ("/ip3/").
WebAddresses web_addresses_from_environment();

}  // namespace zentaro
