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
#include <string_view>

#include <nlohmann/json.hpp>

#include "documents/document_processor.hpp"
#include "documents/ocr.hpp"
#include "documents/pdf_reader.hpp"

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

// A figure from /proc/self/status, in MiB.
double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
  return 0;
}

// Extracts `file` in a fresh process of this program (so no memory or threads
// of earlier measurements count): seconds, peak resident memory and its growth
// over the start, in MiB.
struct Extraction {
  double seconds = 0, peak = 0, growth = 0;
};

Extraction extract_in_child(const fs::path& file) {
  const std::string command = "'" + fs::read_symlink("/proc/self/exe").string() + "' --extract '" + file.string() + "'";
  FILE* out = popen(command.c_str(), "r");
  Extraction e;
  if (!out || std::fscanf(out, "%lf %lf %lf", &e.seconds, &e.peak, &e.growth) != 3 || pclose(out) != 0) {
    std::fprintf(stderr, "bench_documents: extracting %s failed\n", file.c_str());
    std::exit(1);
  }
  return e;
}

int extract_and_report(const fs::path& file) {
  const double start = status_mib("VmRSS:");
  const auto t0 = Clock::now();
  auto doc = zentaro::process_document_file_blocking(file.filename().string(), file, nullptr);
  if (!doc) return 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%f %f %f\n", seconds, status_mib("VmHWM:"), status_mib("VmHWM:") - start);
  return 0;
}

void must(int status, const std::string& what) {
  if (status != 0) {
    std::fprintf(stderr, "bench_documents: %s failed\n", what.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--extract") return extract_and_report(argv[2]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rows appear as they are measured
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

  // A two-column A4 page at 300 dpi.
  nlohmann::json columns = nlohmann::json::array();
  for (int c = 0; c < 2; ++c) {
    nlohmann::json lines = nlohmann::json::array();
    for (int l = 0; l < 60; ++l)
      lines.push_back("Column " + std::to_string(c + 1) + " line " + std::to_string(l + 1) +
                      ": cargo, ships and the weather.");
    columns.push_back(lines);
  }
  const fs::path two_pdf = dir / "two-columns.pdf";
  must(std::system(("python3 '" + (scripts / "make_pdf.py").string() + "' '" + two_pdf.string() + "' '" +
                    nlohmann::json::array({{{"columns", columns}}}).dump() + "'")
                       .c_str()),
       "making the two-column PDF");
  const fs::path two_png = dir / "two-columns.png";
  must(std::system(("pdftoppm -r 300 -png -singlefile '" + two_pdf.string() + "' '" + (dir / "two-columns").string() +
                    "'")
                       .c_str()),
       "rendering the two-column page");

  // Ours in this process as the program runs it; the command as it comes and
  // with each OpenMP thread limit, its fastest taken for the comparison.
  for (const auto& [name, picture] : {std::pair<std::string, fs::path>{"A4 page", page}, {"two-column A4 page", two_png}}) {
    const std::string bytes = read(picture);
    const double ours = best_seconds(2, [&] {
      auto text = zentaro::recognise_image_text(bytes, nullptr);
      if (!text) std::exit(1);
    });
    double as_it_comes = 0, fastest = 1e9;
    for (const char* limit : {static_cast<const char*>(nullptr), "1", "2"}) {
      const std::string env = limit ? std::string("OMP_THREAD_LIMIT=") + limit + " " : "";
      const double tool = best_seconds(2, [&] {
        must(std::system((env + "tesseract '" + picture.string() + "' - -l eng > /dev/null 2>&1").c_str()), "tesseract");
      });
      if (!limit) as_it_comes = tool;
      fastest = std::min(fastest, tool);
    }
    std::printf("OCR, %s at 300 dpi\t%.2f\ts\t\n", name.c_str(), ours);
    std::printf("OCR, %s at 300 dpi: tesseract command as it comes\t%.2f\ts\t\n", name.c_str(), as_it_comes);
    std::printf("OCR, %s at 300 dpi: speed vs tesseract at its fastest thread limit\t%.2f\tx\t>= 0.9\n", name.c_str(),
                fastest / ours);
    std::fflush(stdout);
  }

  // A 20-page scan: the first 20 pages of the report as grey 300 dpi JPEG pictures, no text layer.
  must(std::system(("pdftoppm -r 300 -gray -jpeg -f 1 -l 20 '" + pdf.string() + "' '" + (dir / "scan").string() + "'")
                       .c_str()),
       "rendering the scan's pages");
  std::string scan_pages;
  for (int p = 1; p <= 20; ++p) {
    char name[32];
    std::snprintf(name, sizeof name, "scan-%03d.jpg", p);  // pdftoppm pads to the page count's digits
    scan_pages += " '" + (dir / name).string() + "'";
  }
  const fs::path scan = dir / "scan.pdf";
  must(std::system(("python3 '" + (scripts / "make_scanned_pdf.py").string() + "' '" + scan.string() + "' 300" +
                    scan_pages)
                       .c_str()),
       "making the scanned PDF");
  const Extraction scanned = extract_in_child(scan);
  std::printf("Scanned PDF, 20 pages at 300 dpi: pages per minute\t%.1f\tpages/min\t\n", 20 * 60.0 / scanned.seconds);
  std::printf("Scanned PDF, 20 pages at 300 dpi: peak memory\t%.0f\tMiB\t<= 300\n", scanned.peak);

  // A 50 MB text file, extracted and chunked as an upload is (mapped from disk).
  const fs::path big = dir / "big.txt";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string line = "The harbour office recorded cargo, ships and weather for the quarter. ";
    for (std::size_t n = 0; n < 50'000'000; n += line.size()) out << line << (n % 700 == 0 ? "\n\n" : "");
  }
  const Extraction text = extract_in_child(big);
  std::printf("Text file of 50 MB, extraction and chunking: peak memory growth\t%.0f\tMiB\t<= 200\n", text.growth);
  fs::remove_all(dir);
  return 0;
}
