#pragma once
// The fixed, ordered catalog of the nine models the assistant offers.

#include <string>
#include <string_view>
#include <vector>

namespace zentaro {

// The public model host serving "/owner/repository/resolve/main/file", as a
// base address (a bare host name means https).
inline constexpr std::string_view kDefaultModelHost = "https://huggingface.co";

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string size;
  std::string url;
  bool operator==(const ModelInfo&) const = default;
};

// The catalog with its download addresses on `model_host`.
std::vector<ModelInfo> model_catalog(std::string_view model_host = kDefaultModelHost);

}  // namespace zentaro
