// Importing a model file of this machine: a 1 GiB GGUF (the tiny test model
// followed by written padding, not a sparse file that cp would skip) placed
// by a hard link and by a copy, each with its full SHA-256 and the read of its
// facts, against `cp` of the same file.
// Best of 3 runs each, the file in the page cache. Prints tab-separated rows:
// name, value, unit, target.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.hpp"
#include "host/model_store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Wall = std::chrono::steady_clock;

constexpr std::uintmax_t kFileSize = std::uintmax_t(1) << 30;
constexpr int kRuns = 3;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_import: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Wall::time_point t0) { return std::chrono::duration<double>(Wall::now() - t0).count(); }

void row(const char* name, double value, const char* unit, const char* target) {
  std::printf("%s\t%.3f\t%s\t%s\n", name, value, unit, target);
  std::fflush(stdout);
}

double run_cp(const fs::path& from, const fs::path& to) {
  std::string a = from.string(), b = to.string();
  char* argv[] = {const_cast<char*>("cp"), a.data(), b.data(), nullptr};
  const auto t0 = Wall::now();
  pid_t pid;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) fail("cannot run cp");
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(to) != kFileSize) fail("cp failed");
  fs::remove(to);
  return took;
}

double run_import(zentaro::ModelStore& store, const fs::path& file, bool link) {
  const auto t0 = Wall::now();
  auto imported = store.import_blocking(file.string(), link);
  const double took = seconds_since(t0);
  if (!imported) fail("import failed: " + imported.error());
  if (imported->linked != link) fail(link ? "the file was not linked" : "the file was linked");
  if (auto removed = store.remove_blocking(imported->id); !removed || !*removed) fail("cannot remove the import");
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: bench_import TINY_MODEL");
  std::string pattern = (fs::temp_directory_path() / "zentaro-bench-import-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("cannot create a temporary folder");
  const fs::path root = pattern;
  const fs::path file = root / "big-model.gguf";
  fs::copy_file(argv[1], file);
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    std::string pattern(1 << 20, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::uintmax_t size = fs::file_size(argv[1]);
    while (size < kFileSize) {
      const auto n = static_cast<std::streamsize>(std::min<std::uintmax_t>(pattern.size(), kFileSize - size));
      out.write(pattern.data(), n);
      size += static_cast<std::uintmax_t>(n);
    }
    if (!out.flush()) fail("cannot write the model file");
  }
  {  // into the page cache, as a file just downloaded or used is
    std::ifstream in(file, std::ios::binary);
    std::string buffer(1 << 20, '\0');
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }

  zentaro::SteadyClock clock;
  zentaro::ModelStore store({.data_dir = [&]() -> zentaro::Result<fs::path> { return root / "data"; }, .clock = &clock});
  double best_cp = 1e9, best_link = 1e9, best_copy = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    best_cp = std::min(best_cp, run_cp(file, root / "cp.gguf"));
    best_link = std::min(best_link, run_import(store, file, true));
    best_copy = std::min(best_copy, run_import(store, file, false));
  }
  fs::remove_all(root);
  row("model import 1 GiB: cp of the file", best_cp, "s", "-");
  row("model import 1 GiB by hard link (facts and SHA-256 included)", best_link, "s", "-");
  row("model import 1 GiB by copy (facts and SHA-256 included)", best_copy, "s", "-");
  row("model import 1 GiB by copy: time vs cp", best_copy / best_cp, "x", "-");
  return 0;
}
