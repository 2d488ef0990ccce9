#include "knowledge/ocr.hpp"

#include <memory>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

namespace zentaro {

namespace {

// Tesseract's progress monitor, carrying where to report.
struct Monitor : tesseract::ETEXT_DESC {
  const StatusCallback* status = nullptr;
  int last = -1;
};

bool on_progress(tesseract::ETEXT_DESC* desc, int, int, int, int) {
  auto* monitor = static_cast<Monitor*>(desc);
  const int percent = monitor->progress;
  if (percent != monitor->last && monitor->status && *monitor->status) {
    monitor->last = percent;
    (*monitor->status)("OCR Progress: " + std::to_string(percent) + "%");
  }
  return false;  // never cancel
}

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};

}  // namespace

Result<std::string> recognise_image_text(std::string_view image_bytes, const StatusCallback& status) {
  auto report = [&](const char* text) {
    if (status) status(text);
  };
  const auto* data = reinterpret_cast<const l_uint8*>(image_bytes.data());

  l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
  if (image_bytes.empty() ||
      pixReadHeaderMem(data, image_bytes.size(), &format, &width, &height, &bps, &spp, &colormap) != 0)
    return make_error("the image could not be read");
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kOcrMaxPixels)
    return make_error("the image is too large for text recognition (" + std::to_string(width) + " x " +
                      std::to_string(height) + " pixels)");

  report("Loading OCR engine...");
  tesseract::TessBaseAPI api;
  report("Initializing OCR...");
  api.SetVariable("debug_file", "/dev/null");
  report("Loading language model...");
  if (api.Init(nullptr, "eng") != 0) return make_error("the English OCR data could not be loaded");

  std::unique_ptr<Pix, PixDeleter> pix(pixReadMem(data, image_bytes.size()));
  if (!pix) return make_error("the image could not be decoded");
  api.SetImage(pix.get());
  Monitor monitor;
  monitor.status = &status;
  monitor.progress_callback2 = on_progress;
  if (api.Recognize(&monitor) != 0) return make_error("text recognition failed");
  std::unique_ptr<char[]> text(api.GetUTF8Text());
  api.End();
  return std::string(text ? text.get() : "");
}

}  // namespace zentaro
