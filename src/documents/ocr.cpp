#include "documents/ocr.hpp"

#include <cstring>

#include <omp.h>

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
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

Result<std::string> too_large(int width, int height) {
  return make_error("the image is too large for text recognition (" + std::to_string(width) + " x " +
                    std::to_string(height) + " pixels)");
}

}  // namespace

struct TextRecogniser::Engine {
  tesseract::TessBaseAPI api;

  ~Engine() { api.End(); }

  Result<std::string> read(Pix* pix, const StatusCallback& status) {
    // The recogniser asks for fixed team sizes (4 threads and more) inside
    // regions that may nest; on a machine with fewer cores the waiting threads
    // spin against the working ones and a page takes ten times as long. Let the
    // runtime fit the teams to the cores, one level deep.
    omp_set_dynamic(1);
    omp_set_max_active_levels(1);
    api.SetImage(pix);
    Monitor monitor;
    monitor.status = &status;
    monitor.progress_callback2 = on_progress;
    if (api.Recognize(&monitor) != 0) return make_error("text recognition failed");
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    std::string out(text ? text.get() : "");
    api.Clear();  // the picture's results go; the language data stays
    return out;
  }
};

TextRecogniser::TextRecogniser() = default;
TextRecogniser::~TextRecogniser() = default;

Result<TextRecogniser::Engine*> TextRecogniser::engine(const StatusCallback& status) {
  auto report = [&](const char* text) {
    if (status) status(text);
  };
  if (engine_) return engine_.get();
  report("Loading OCR engine...");
  auto engine = std::make_unique<Engine>();
  report("Initializing OCR...");
  engine->api.SetVariable("debug_file", "/dev/null");
  report("Loading language model...");
  if (engine->api.Init(nullptr, "eng") != 0) return make_error("the English OCR data could not be loaded");
  // Fully automatic page segmentation: blocks, columns and table cells are
  // found and read in turn.
  engine->api.SetPageSegMode(tesseract::PSM_AUTO);
  engine_ = std::move(engine);
  return engine_.get();
}

Result<std::string> TextRecogniser::read_image(std::string_view image_bytes, const StatusCallback& status) {
  const auto* data = reinterpret_cast<const l_uint8*>(image_bytes.data());
  l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
  if (image_bytes.empty() ||
      pixReadHeaderMem(data, image_bytes.size(), &format, &width, &height, &bps, &spp, &colormap) != 0)
    return make_error("the image could not be read");
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kOcrMaxPixels)
    return too_large(width, height);

  auto engine = this->engine(status);
  if (!engine) return Error{engine.error()};
  PixPtr pix(pixReadMem(data, image_bytes.size()));
  if (!pix) return make_error("the image could not be decoded");
  return (*engine)->read(pix.get(), status);
}

Result<std::string> TextRecogniser::read_picture(const GrayPicture& picture) {
  if (picture.width <= 0 || picture.height <= 0 || picture.bytes_per_row < picture.width || !picture.pixels)
    return make_error("the picture is empty");
  if (static_cast<std::uint64_t>(picture.width) * static_cast<std::uint64_t>(picture.height) > kOcrMaxPixels)
    return too_large(picture.width, picture.height);
  auto engine = this->engine(nullptr);
  if (!engine) return Error{engine.error()};
  PixPtr pix(pixCreate(picture.width, picture.height, 8));
  if (!pix) return make_error("out of memory for the picture");
  if (picture.dpi > 0) pixSetResolution(pix.get(), picture.dpi, picture.dpi);
  l_uint32* rows = pixGetData(pix.get());
  const l_int32 words_per_row = pixGetWpl(pix.get());
  for (int y = 0; y < picture.height; ++y) {
    const unsigned char* from = picture.pixels + static_cast<std::size_t>(y) * picture.bytes_per_row;
    l_uint32* to = rows + static_cast<std::size_t>(y) * words_per_row;
    for (int x = 0; x < picture.width; ++x) SET_DATA_BYTE(to, x, from[x]);
  }
  return (*engine)->read(pix.get(), nullptr);
}

Result<std::string> recognise_image_text(std::string_view image_bytes, const StatusCallback& status) {
  TextRecogniser recogniser;
  return recogniser.read_image(image_bytes, status);
}

}  // namespace zentaro
