#pragma once
// Text in images through Tesseract with its English data, reporting its
// phases and progress as status texts.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentaro {

// Larger images are not recognised (time and memory stay bounded).
inline constexpr std::uint64_t kOcrMaxPixels = 64ull * 1000 * 1000;

using StatusCallback = std::function<void(const std::string& status)>;

Result<std::string> recognise_image_text(std::string_view image_bytes, const StatusCallback& status);

}  // namespace zentaro
