// Whole-document indexing through the real browser-mode program: a 100-page
// text PDF offered over the bridge, its bytes sent to the upload address,
// extracted, chunked, the chunks embedded and stored, statuses published.
// Beside it, in the same rounds (the machine is shared, so each round
// measures everything once and the best of three rounds counts):
//   - the extraction and the embedding of the same file alone in this
//     process, so the flow's own cost shows;
//   - the Python onnxruntime package embedding the same chunks one at a time
//     with the same model file (the same 512-token limit, no padding, mean
//     pooling: tools/embedding_reference/make_reference.py);
//   - @huggingface/transformers on the same chunks and model file, one chunk
//     per call and the whole list in one call (bench/embedding_transformers.mjs).
// Then a 50 MB file: how far the program's peak resident memory grows while
// it is received and processed.
//   bench_upload WEB_PROGRAM SCRIPTS_DIR MODEL_DIR [PYTHON REFERENCE_SCRIPT [TRANSFORMERS_DIR]]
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
#include <sstream>
#include <vector>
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
    std::this_thread::sleep_for(5ms);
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

// Runs `command` and reads the numbers of its first line of output.
std::vector<double> numbers_from(const std::string& command) {
  std::vector<double> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[256] = {};
  if (std::fgets(line, sizeof line, pipe)) {
    std::istringstream in(line);
    for (double v; in >> v;) out.push_back(v);
  }
  if (pclose(pipe) != 0) out.clear();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: bench_upload WEB_PROGRAM SCRIPTS_DIR MODEL_DIR [PYTHON REFERENCE_SCRIPT [TRANSFORMERS_DIR]]\n");
    return 2;
  }
  const std::string program = argv[1];
  const fs::path scripts = argv[2], model_source = fs::absolute(argv[3]);
  const std::string python = argc >= 6 ? std::string(argv[4]) + " " + argv[5] + " " + model_source.string() : "";
  const std::string transformers = argc == 7 ? argv[6] : "";
  const fs::path root = fs::temp_directory_path() / ("zentaro-bench-upload-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path model = root / "cache/com.zentarogpt.app/embedding/all-MiniLM-L6-v2";
  fs::create_directories(model / "onnx");
  fs::create_symlink(model_source / "all-minilm-l6-v2-q.onnx", model / "onnx/model_quantized.onnx");
  fs::create_symlink(model_source / "all-minilm-l6-v2-q-tokenizer.json", model / "tokenizer.json");
  std::ofstream(model / "tokenizer_config.json") << R"({"model_max_length": 512, "do_lower_case": true})";

  const fs::path pdf = make_pdf(scripts, root, "report.pdf", kPages);
  const std::string pdf_bytes = read_all(pdf);
  auto processed = zentaro::process_document_blocking("report.pdf", pdf_bytes, nullptr);
  if (!processed) fail(processed.error());
  const std::vector<std::string> chunks = processed->chunks;
  const fs::path chunks_file = root / "chunks.json";
  std::ofstream(chunks_file) << json(chunks).dump();

  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("ZENTAROGPT_MODEL_HOST", "http://127.0.0.1:1", 1);
  const Program p = start(program);
  while (call(p, "getState")["ok"]["state"]["dbReady"] != true) std::this_thread::sleep_for(10ms);
  upload(p, "warm-up.txt", "A short note so that the first figure does not pay for the first load of everything.");

  auto files = zentaro::find_embedding_model_files(model);
  if (!files) fail(files.error());
  double flow = 1e9, extraction = 1e9, embedding = 1e9, python_rate = 0, single_rate = 0, whole_rate = 0;
  std::vector<double> overheads, python_ratios, transformers_ratios;
  for (int round = 0; round < 3; ++round) {
    const double flow_now = upload(p, "report-" + std::to_string(round) + ".pdf", pdf_bytes);
    flow = std::min(flow, flow_now);
    // The parts alone: extraction and chunking, then loading the model and
    // embedding the chunks as the flow does (it loads the model for each
    // file, as it releases it after each).
    auto t0 = Clock::now();
    auto again = zentaro::process_document_blocking("report.pdf", pdf_bytes, nullptr);
    if (!again) fail(again.error());
    const double extraction_now = seconds(Clock::now() - t0);
    t0 = Clock::now();
    auto loaded = zentaro::EmbeddingModel::load(*files, zentaro::default_onnxruntime_library());
    if (!loaded) fail(loaded.error());
    (void)(*loaded)->embed_many(chunks);
    const double embedding_now = seconds(Clock::now() - t0);
    loaded = zentaro::make_error("released");
    extraction = std::min(extraction, extraction_now);
    embedding = std::min(embedding, embedding_now);
    overheads.push_back((flow_now - extraction_now - embedding_now) / (extraction_now + embedding_now) * 100);
    const double flow_rate = static_cast<double>(chunks.size()) / flow_now;
    if (!python.empty()) {
      const auto rate = numbers_from(python + " --bench-file '" + chunks_file.string() + "'");
      if (rate.size() != 1) fail("the Python reference gave no figure");
      python_rate = std::max(python_rate, rate[0]);
      python_ratios.push_back(flow_rate / rate[0]);
    }
    if (!transformers.empty()) {
      const auto rates = numbers_from("node bench/embedding_transformers.mjs '" + transformers + "' '" +
                                      model_source.string() + "' '" + chunks_file.string() + "'");
      if (rates.size() != 2) fail("@huggingface/transformers gave no figures");
      single_rate = std::max(single_rate, rates[0]);
      whole_rate = std::max(whole_rate, rates[1]);
      transformers_ratios.push_back(flow_rate / rates[0]);
    }
  }
  const double flow_rate = static_cast<double>(chunks.size()) / flow;
  row("upload_pdf100_pages_per_s", kPages / flow, "pages/s", ">= 25");
  row("upload_pdf100_flow", flow * 1000, "ms", "-");
  row("upload_pdf100_extraction_alone", extraction * 1000, "ms", "-");
  row("upload_pdf100_embedding_alone", embedding * 1000, "ms", "-");
  row("upload_pdf100_chunks", static_cast<double>(chunks.size()), "chunks", "-");
  row("upload_pdf100_flow_overhead (median of rounds)", median(overheads), "%", "<= 10");
  row("upload_pdf100_flow_chunks_per_s", flow_rate, "chunks/s", "-");
  if (!python.empty()) {
    row("upload_pdf100_python_onnxruntime_one_at_a_time", python_rate, "chunks/s", "-");
    row("upload_pdf100_flow / python onnxruntime embedding alone (median of rounds)", median(python_ratios), "x",
        ">= 2");
  }
  if (!transformers.empty()) {
    row("upload_pdf100_transformers_js_one_per_call", single_rate, "chunks/s", "-");
    row("upload_pdf100_transformers_js_whole_list_in_one_call", whole_rate, "chunks/s", "-");
    row("upload_pdf100_flow / transformers.js one per call (median of rounds)", median(transformers_ratios), "x",
        ">= 1.5");
    row("upload_pdf100_flow / transformers.js whole list in one call (best of each)", flow_rate / whole_rate, "x",
        "-");
  }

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
