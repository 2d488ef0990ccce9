#include "app/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/base_address.hpp"
#include "conversation/prompt.hpp"

namespace zentaro {

namespace {

std::optional<int> port_from(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// A base address from the environment; a bare host name means https.
void override_from(const char* name, std::string& setting) {
  const char* value = std::getenv(name);
  if (!value || !*value) return;
  setting = base_address(value);
}

}  // namespace

WebAddresses web_addresses_from_environment() {
  WebAddresses addresses;
  override_from("ZENTAROGPT_SEARCH_HOST", addresses.search_host);
  override_from("ZENTAROGPT_ANSWERS_HOST", addresses.answers_host);
  override_from("ZENTAROGPT_IMAGES_HOST", addresses.images_host);
  override_from("ZENTAROGPT_SEARCH_HOME", addresses.search_home);
  override_from("ZENTAROGPT_PROXY1_HOST", addresses.proxy1_host);
  override_from("ZENTAROGPT_PROXY2_HOST", addresses.proxy2_host);
  override_from("ZENTAROGPT_ICONS_HOST", addresses.icons_host);
  return addresses;
}

CoreOptions core_options_from_environment() {
  CoreOptions options;
  if (auto port = port_from("ZENTAROGPT_SERVER_PORT")) options.server_port = *port;
  if (const char* host = std::getenv("ZENTAROGPT_MODEL_HOST"); host && *host) options.model_host = host;
  options.web_addresses = web_addresses_from_environment();
  options.date_locale = date_locale_from_environment();
  // As OpenSSL's own programs read it: the certificates to trust instead of the system's.
  if (const char* certificates = std::getenv("SSL_CERT_FILE"); certificates && *certificates)
    options.remote_ca_file = certificates;
  return options;
}

}  // namespace zentaro
