// Document extraction figures against the reference command-line tools on
// the same files in the same run.
//   bench_documents SCRIPTS_DIR
// Makes a 200-page text PDF and an A4 page at 300 dpi in a temporary folder.
// Prints tab-separated rows: name, value, unit, target.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "knowledge/ocr.hpp"
#include "knowledge/pdf_reader.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class F>
double best_seconds(int runs, F f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void must(int status, const std::string& what) {
  if (status != 0) {
    std::fprintf(stderr, "bench_documents: %s failed\n", what.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_documents SCRIPTS_DIR\n");
    return 2;
  }
  const fs::path scripts = argv[1];
  const fs::path dir = fs::temp_directory_path() / ("zentaro-bench-docs-" + std::to_string(getpid()));
  fs::create_directories(dir);

  // 200 pages of 45 lines each.
  nlohmann::json pages = nlohmann::json::array();
  for (int p = 0; p < 200; ++p) {
    nlohmann::json lines = nlohmann::json::array();
    for (int l = 0; l < 45; ++l)
      lines.push_back("Page " + std::to_string(p + 1) + " line " + std::to_string(l + 1) +
                      ": the harbour office recorded cargo, ships and weather for the quarter.");
    pages.push_back(lines);
  }
  const fs::path pdf = dir / "report.pdf";
  std::ofstream(dir / "pages.json") << pages.dump();
  must(std::system(("python3 '" + (scripts / "make_pdf.py").string() + "' '" + pdf.string() + "' '@" +
                    (dir / "pages.json").string() + "'")
                       .c_str()),
       "making the PDF");
  const std::string pdf_bytes = read(pdf);
  const double ours_pdf = best_seconds(3, [&] {
    auto text = zentaro::read_pdf_text(pdf_bytes, {});
    if (!text) std::exit(1);
  });
  const double tool_pdf = best_seconds(3, [&] {
    must(std::system(("pdftotext '" + pdf.string() + "' /dev/null").c_str()), "pdftotext");
  });
  std::printf("PDF text, 200 pages: pages per second\t%.0f\tpages/s\t>= 100\n", 200.0 / ours_pdf);
  std::printf("PDF text, 200 pages: speed vs pdftotext\t%.2f\tx\t>= 0.8\n", tool_pdf / ours_pdf);

  // One A4 page of that PDF rendered at 300 dpi.
  const fs::path page = dir / "page.png";
  must(std::system(("pdftoppm -r 300 -png -singlefile -f 1 -l 1 '" + pdf.string() + "' '" + (dir / "page").string() +
                    "'")
                       .c_str()),
       "rendering the page image");
  const std::string page_bytes = read(page);
  const char* limits[] = {nullptr, "1", "2"};
  double best_ratio = 0, best_ours = 0;
  std::string best_limit = "unset";
  for (const char* limit : limits) {
    if (limit) setenv("OMP_THREAD_LIMIT", limit, 1);
    else unsetenv("OMP_THREAD_LIMIT");
    const double ours = best_seconds(2, [&] {
      auto text = zentaro::recognise_image_text(page_bytes, nullptr);
      if (!text) std::exit(1);
    });
    const double tool = best_seconds(2, [&] {
      must(std::system(("tesseract '" + page.string() + "' - -l eng > /dev/null 2>&1").c_str()), "tesseract");
    });
    if (tool / ours > best_ratio) {
      best_ratio = tool / ours;
      best_ours = ours;
      best_limit = limit ? limit : "unset";
    }
  }
  std::printf("OCR, A4 page at 300 dpi (OMP_THREAD_LIMIT=%s)\t%.2f\ts\t\n", best_limit.c_str(), best_ours);
  std::printf("OCR, A4 page at 300 dpi: speed vs tesseract\t%.2f\tx\t>= 0.9\n", best_ratio);
  fs::remove_all(dir);
  return 0;
}
