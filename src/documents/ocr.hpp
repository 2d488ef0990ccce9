#pragma once
// Text in pictures through Tesseract with its English data. Pages are
// segmented automatically, so columns and table cells are read one after
// another rather than line by line across the page.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentaro {

// Larger images are not recognised (time and memory stay bounded).
inline constexpr std::uint64_t kOcrMaxPixels = 64ull * 1000 * 1000;

using StatusCallback = std::function<void(const std::string& status)>;

// Eight-bit grey pixels, row by row; borrowed, not owned.
struct GrayPicture {
  int width = 0;
  int height = 0;
  int bytes_per_row = 0;
  const unsigned char* pixels = nullptr;
  int dpi = 0;
};

// One engine, loaded on first use and kept for the pictures that follow (the
// pages of one document). Used from one thread.
class TextRecogniser {
 public:
  TextRecogniser();
  ~TextRecogniser();
  TextRecogniser(const TextRecogniser&) = delete;
  TextRecogniser& operator=(const TextRecogniser&) = delete;

  // An image file (PNG, JPEG, WebP, ...), reporting the engine's loading and
  // the recognition's progress.
  Result<std::string> read_image(std::string_view image_bytes, const StatusCallback& status);
  // A rendered page, without status texts.
  Result<std::string> read_picture(const GrayPicture& picture);

 private:
  struct Engine;
  Result<Engine*> engine(const StatusCallback& status);
  std::unique_ptr<Engine> engine_;
};

// An image file read by a fresh engine.
Result<std::string> recognise_image_text(std::string_view image_bytes, const StatusCallback& status);

}  // namespace zentaro
