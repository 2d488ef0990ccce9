// The memory a group of processes occupies, counted among themselves.
//   process_memory PID...
// The kernel's PSS divides each shared page by every process on the machine
// that maps it, so the same program shows less while another program of the
// same libraries runs (on a shared machine: other developers' WebKit tests).
// Here each page a listed process has resident is divided by the number of
// listed processes that map it: the sum over the group is the number of
// distinct pages it holds, as its PSS would be were it alone on the machine.
// Reads the physical page numbers from /proc/PID/pagemap (needs root).
// Prints one line per process, "PID COMM GROUP_KB KERNEL_PSS_KB", then
// "total GROUP_KB KERNEL_PSS_KB"; exits 2 where page numbers are not readable.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uint64_t kPresent = 1ull << 63;
constexpr std::uint64_t kFrameMask = (1ull << 55) - 1;

struct Range {
  std::uint64_t start, end;
};

// The mappings with resident pages (smaps' Rss), so vast reservations with
// none are never read.
std::vector<Range> resident_ranges(int pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<Range> ranges;
  std::string line;
  Range current{0, 0};
  while (std::getline(smaps, line)) {
    unsigned long long start = 0, end = 0;
    // A mapping's first line: "START-END PERMS ..." (no field line reads as two numbers).
    if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2) {
      current = {start, end};
    } else if (line.rfind("Rss:", 0) == 0) {
      if (std::stoull(line.substr(4)) > 0) ranges.push_back(current);
    }
  }
  return ranges;
}

std::vector<std::uint64_t> frames(int pid) {
  std::vector<std::uint64_t> out;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
  if (fd < 0) return out;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<std::uint64_t> entries(1 << 16);
  for (const Range& r : resident_ranges(pid)) {
    for (std::uint64_t at = r.start; at < r.end;) {
      const std::uint64_t count = std::min<std::uint64_t>(entries.size(), (r.end - at) / page);
      const ssize_t got = ::pread(fd, entries.data(), count * 8, static_cast<off_t>(at / page * 8));
      if (got <= 0) break;
      for (ssize_t i = 0; i < got / 8; ++i) {
        if (entries[i] & kPresent) out.push_back(entries[i] & kFrameMask);
      }
      at += static_cast<std::uint64_t>(got / 8) * page;
    }
  }
  ::close(fd);
  return out;
}

long kernel_pss_kb(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return 0;
}

std::string comm(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "?" : name;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> pids;
  for (int i = 1; i < argc; ++i) pids.push_back(std::stoi(argv[i]));
  std::vector<std::vector<std::uint64_t>> held;
  std::unordered_map<std::uint64_t, int> mappers;  // frame -> listed processes mapping it
  for (int pid : pids) {
    auto f = frames(pid);
    std::sort(f.begin(), f.end());
    f.erase(std::unique(f.begin(), f.end()), f.end());
    // Without the right to read them, every frame number reads as 0.
    if (!f.empty() && f.back() == 0) {
      std::fputs("process_memory: the physical page numbers are not readable (run as root)\n", stderr);
      return 2;
    }
    for (auto frame : f) ++mappers[frame];
    held.push_back(std::move(f));
  }
  const double page_kb = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024;
  double total = 0;
  long total_kernel = 0;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    double share = 0;
    for (auto frame : held[i]) share += page_kb / mappers[frame];
    const long kernel = kernel_pss_kb(pids[i]);
    std::printf("%d %s %.0f %ld\n", pids[i], comm(pids[i]).c_str(), share, kernel);
    total += share;
    total_kernel += kernel;
  }
  std::printf("total %.0f %ld\n", total, total_kernel);
}
