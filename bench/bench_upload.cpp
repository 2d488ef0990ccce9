// Whole-document indexing through the real browser-mode program: a 100-page
// text PDF offered over the bridge, its bytes sent to the upload address,
// extracted, chunked, each chunk embedded and stored, statuses published.
// Beside it, the extraction and the embedding of the same file measured
// alone in this process, so the flow's own cost shows. Then a 50 MB file:
// how far the program's peak resident memory grows while it is received and
// processed.
//   bench_upload WEB_PROGRAM SCRIPTS_DIR MODEL_DIR
// Prints tab-separated rows: name, value, unit, target.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "documents/document_processor.hpp"
#include "embeddings/embedding_files.hpp"
#include "embeddings/embedding_model.hpp"
#include "embeddings/embedding_service.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPages = 100;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_upload: %s\n", what.c_str());
  std::exit(1);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void row(const char* name, double value, const char* unit, const char* target) {
  std::printf("%s\t%.3f\t%s\t%s\n", name, value, unit, target);
  std::fflush(stdout);
}

struct Program {
  pid_t pid = -1;
  int port = 0;
  std::string token;
};

Program start(const std::string& path) {
  int out[2];
  if (pipe(out) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  Program p;
  if (posix_spawn(&p.pid, path.c_str(), &actions, nullptr, argv, environ) != 0) fail("spawn");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=(\w+))"))) fail("first line: " + line);
  p.port = std::stoi(m[1]);
  p.token = m[2];
  return p;
}

json call(const Program& p, const std::string& cmd, const json& args = json::object()) {
  httplib::Client client("127.0.0.1", p.port);
  client.set_read_timeout(120s);
  auto res = client.Post("/api/invoke", {{"Authorization", "Bearer " + p.token}},
                         json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
  if (!res) fail("no answer to " + cmd);
  return json::parse(res->body);
}

// Offers, sends and waits for the document to be ready; the seconds it took.
double upload(const Program& p, const std::string& name, const std::string& bytes) {
  const auto t0 = Clock::now();
  const json tickets = call(p, "handleFileUpload", {{"files", {{{"name", name}, {"size", bytes.size()}}}}})["ok"];
  if (!tickets.is_array() || tickets[0]["accepted"] != true) fail("not accepted: " + tickets.dump());
  httplib::Client client("127.0.0.1", p.port);
  client.set_read_timeout(120s);
  auto sent = client.Post(tickets[0]["upload"].get<std::string>(), {{"Authorization", "Bearer " + p.token}}, bytes,
                          "application/octet-stream");
  if (!sent || sent->status != 200) fail("upload refused");
  for (;;) {
    const json state = call(p, "getState")["ok"]["state"];
    for (const auto& d : state["uploadedDocuments"]) {
      if (d["id"] != tickets[0]["id"]) continue;
      if (d["status"] == "error") fail("processing failed: " + d["statusMessage"].get<std::string>());
      if (d["status"] == "ready" && state["isProcessingFile"] == false) return seconds(Clock::now() - t0);
    }
    std::this_thread::sleep_for(50ms);
  }
}

long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

fs::path make_pdf(const fs::path& scripts, const fs::path& dir, const std::string& name, int pages,
                  std::size_t pad = 0) {
  json list = json::array();
  for (int p = 0; p < pages; ++p) {
    json lines = json::array();
    for (int l = 0; l < 45; ++l)
      lines.push_back("Page " + std::to_string(p + 1) + " line " + std::to_string(l + 1) +
                      ": the harbour office recorded cargo, ships and weather for the quarter.");
    list.push_back(lines);
  }
  const fs::path pdf = dir / name;
  std::ofstream(dir / "pages.json") << list.dump();
  const std::string command = "python3 '" + (scripts / "make_pdf.py").string() + "' '" + pdf.string() + "' '@" +
                              (dir / "pages.json").string() + "' " + std::to_string(pad);
  if (std::system(command.c_str()) != 0) fail("making " + name);
  return pdf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_upload WEB_PROGRAM SCRIPTS_DIR MODEL_DIR\n");
    return 2;
  }
  const std::string program = argv[1];
  const fs::path scripts = argv[2], model_source = fs::absolute(argv[3]);
  const fs::path root = fs::temp_directory_path() / ("zentaro-bench-upload-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path model = root / "cache/com.zentarogpt.app/embedding/all-MiniLM-L6-v2";
  fs::create_directories(model / "onnx");
  fs::create_symlink(model_source / "all-minilm-l6-v2-q.onnx", model / "onnx/model_quantized.onnx");
  fs::create_symlink(model_source / "all-minilm-l6-v2-q-tokenizer.json", model / "tokenizer.json");
  std::ofstream(model / "tokenizer_config.json") << R"({"model_max_length": 512, "do_lower_case": true})";

  const fs::path pdf = make_pdf(scripts, root, "report.pdf", kPages);
  const std::string pdf_bytes = read_all(pdf);

  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("ZENTAROGPT_MODEL_HOST", "http://127.0.0.1:1", 1);
  const Program p = start(program);
  while (call(p, "getState")["ok"]["state"]["dbReady"] != true) std::this_thread::sleep_for(10ms);
  upload(p, "warm-up.txt", "A short note so that the first figure does not pay for the first load of everything.");

  double flow = 1e9;
  for (int i = 0; i < 3; ++i) flow = std::min(flow, upload(p, "report-" + std::to_string(i) + ".pdf", pdf_bytes));

  // The parts alone, in this process, on the same file: extraction and
  // chunking, then loading the model and embedding each chunk in turn (the
  // flow loads the model for each file, as it releases it after each).
  double extraction = 1e9;
  std::vector<std::string> chunks;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    auto processed = zentaro::process_document_blocking("report.pdf", pdf_bytes, nullptr);
    extraction = std::min(extraction, seconds(Clock::now() - t0));
    if (!processed) fail(processed.error());
    chunks = processed->chunks;
  }
  double embedding = 1e9;
  auto files = zentaro::find_embedding_model_files(model);
  if (!files) fail(files.error());
  for (int i = 0; i < 2; ++i) {
    const auto t0 = Clock::now();
    auto loaded = zentaro::EmbeddingModel::load(*files, zentaro::default_onnxruntime_library());
    if (!loaded) fail(loaded.error());
    for (const auto& chunk : chunks) (void)(*loaded)->embed(chunk);
    embedding = std::min(embedding, seconds(Clock::now() - t0));
  }
  const double parts = extraction + embedding;
  row("upload_pdf100_pages_per_s", kPages / flow, "pages/s", ">= 20");
  row("upload_pdf100_flow", flow * 1000, "ms", "-");
  row("upload_pdf100_extraction_alone", extraction * 1000, "ms", "-");
  row("upload_pdf100_embedding_alone", embedding * 1000, "ms", "-");
  row("upload_pdf100_chunks", static_cast<double>(chunks.size()), "chunks", "-");
  row("upload_pdf100_flow_overhead", (flow - parts) / parts * 100, "%", "<= 10");

  // A 50 MB file: three pages of text and incompressible padding up to just
  // under the limit. The peak is reset once the program has settled.
  const fs::path big = make_pdf(scripts, root, "big.pdf", 3, 52'428'800 - 20'000);
  const std::string big_bytes = read_all(big);
  if (big_bytes.size() > 52'428'800) fail("the large file is over the limit");
  std::ofstream("/proc/" + std::to_string(p.pid) + "/clear_refs") << "5";
  const long before = status_kb(p.pid, "VmRSS");
  upload(p, "big.pdf", big_bytes);
  const long peak = status_kb(p.pid, "VmHWM");
  row("upload_50mb_peak_rss_growth", static_cast<double>(peak - before) / 1024.0, "MB", "<= 100");

  kill(p.pid, SIGTERM);
  int status = 0;
  waitpid(p.pid, &status, 0);
  fs::remove_all(root);
  return 0;
}
