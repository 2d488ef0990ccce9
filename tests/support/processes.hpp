#pragma once
// The processes a test looks at: the children of a program by name, their
// command lines, and whether one has gone.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.hpp"

namespace zentaro::testing {

// The pids of the running processes whose parent is `parent` and whose name is `name`.
inline std::set<pid_t> children_named(pid_t parent, const std::string& name) {
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    pid_t ppid = 0;
    std::istringstream rest(line.substr(close + 2));
    rest >> state >> ppid;
    if (ppid == parent && comm == name.substr(0, 15) && state != 'Z') found.insert(std::stoi(pid_text));
  }
  return found;
}

inline std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

inline bool gone(pid_t pid) {
  return eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; });
}

}  // namespace zentaro::testing
