#include "host/hardware_probe.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/cores.hpp"
#include "base/text.hpp"
#include "host/child_process.hpp"

namespace zentaro {

namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<fs::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs a program and returns its standard output, or none if it cannot start.
std::optional<std::string> run_for_output(const fs::path& program, std::vector<std::string> args) {
  auto child = ChildProcess::spawn({.program = program, .args = std::move(args), .pipe_stdio = true});
  if (!child) return std::nullopt;
  int out = child->take_stdout();
  int err = child->take_stderr();
  std::string text;
  char buf[4096];
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  while (open > 0 && poll(fds, 2, -1) > 0) {
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        if (p.fd == out) text.append(buf, static_cast<std::size_t>(n));
      } else {
        close(p.fd);
        p.fd = -1;
        --open;
      }
    }
  }
  child->waiter().wait();
  return text;
}

}  // namespace

std::optional<unsigned> LinuxHardwareProbe::physical_cores() { return physical_core_count(); }

std::optional<std::string> LinuxHardwareProbe::video_memory_report() {
  std::optional<std::string> report;
  std::error_code ec;
  if (fs::is_directory("/sys/class/drm", ec)) {
    report.emplace();
    for (const auto& entry : fs::directory_iterator("/sys/class/drm", ec)) {
      std::ifstream vram(entry.path() / "device/mem_info_vram_total");
      std::string bytes;
      if (vram >> bytes) *report += bytes + "\n";
    }
  }
  if (auto smi = find_in_path("nvidia-smi")) {
    auto out = run_for_output(*smi, {"--query-gpu=memory.total", "--format=csv,noheader,nounits"});
    if (out) {
      if (!report) report.emplace();
      std::stringstream lines(*out);
      for (std::string line; std::getline(lines, line);) {
        if (auto mib = parse_u64(trim(line))) *report += std::to_string(*mib * 1024 * 1024) + "\n";
      }
    }
  }
  return report;
}

unsigned default_threads(std::optional<unsigned> physical_cores) {
  if (!physical_cores) return 2;
  return std::max(1u, *physical_cores / 2);
}

std::uint64_t default_gpu_layers(const std::optional<std::string>& report) {
  if (!report) return 35;
  const std::string text = to_valid_utf8(*report);
  std::uint64_t largest = 0;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (auto n = parse_u64(trim(line))) largest = std::max(largest, *n);
  }
  return largest > 8000000000ULL ? 25 : 15;
}

}  // namespace zentaro
