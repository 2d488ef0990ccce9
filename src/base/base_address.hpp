#pragma once
// Outside services are configured by base address: scheme, host and optional
// port, such as "https://example.org" or "http://127.0.0.1:9000". Fixed paths
// and queries are appended to it.

#include <string>
#include <string_view>

namespace zentaro {

// The address with "https://" in front when it names no scheme, and without
// trailing slashes.
inline std::string base_address(std::string_view address) {
  std::string out(address);
  if (out.find("://") == std::string::npos) out.insert(0, "https://");
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace zentaro
