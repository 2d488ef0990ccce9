// Start-up of the two programs from the build folder against an installed
// prefix (bench/installed_startup.sh installs one and runs this under Xvfb):
// browser mode from exec to its first page served, the desktop program from
// exec to its window on screen and to the page drawn in it.
//   bench_startup BUILD_PROGRAMS_DIR INSTALLED_BIN_DIR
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

// Last: Xlib's macros (Success, None, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void row(const std::string& name, double value, const char* unit) {
  std::printf("%s\t%.1f\t%s\t\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

pid_t spawn(const std::string& path, int* stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int out[2] = {-1, -1};
  if (stdout_fd) {
    if (pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
  }
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (stdout_fd) {
    close(out[1]);
    *stdout_fd = out[0];
  }
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
}

// Exec to the first page served, in ms.
double web_start(const std::string& program) {
  const auto t0 = Clock::now();
  int out = -1;
  const pid_t pid = spawn(program, &out);
  std::string line;
  char c;
  while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out);
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=(\w+))"))) {
    std::fprintf(stderr, "unexpected first line: %s\n", line.c_str());
    std::exit(1);
  }
  httplib::Client client("127.0.0.1", std::stoi(m[1]));
  while (true) {
    auto res = client.Get("/?token=" + std::string(m[2]));
    if (res && res->status == 200) break;
  }
  const double took = ms(Clock::now() - t0);
  stop(pid);
  return took;
}

// The viewable top-level window of `pid`, or 0.
Window window_of(Display* display, pid_t pid, int* width, int* height) {
  Window root, parent, *windows = nullptr, found = 0;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &windows, &count)) return 0;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, windows[i], &attributes) || attributes.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, windows[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success && data) {
      if (static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        found = windows[i];
        *width = attributes.width;
        *height = attributes.height;
      }
      XFree(data);
    }
  }
  if (windows) XFree(windows);
  return found;
}

// Whether the window shows the page's lime green.
bool page_drawn(Display* display, Window window, int width, int height) {
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (!image) return false;
  int lime = 0;
  for (int y = 0; y < height; y += 2) {
    for (int x = 0; x < width; x += 2) {
      const unsigned long p = XGetPixel(image, x, y);
      const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
                b = static_cast<int>(p & 0xff);
      if (std::abs(r - 0xa3) < 24 && std::abs(g - 0xe6) < 24 && std::abs(b - 0x35) < 24) ++lime;
    }
  }
  XDestroyImage(image);
  return lime > 50;
}

// Exec to the window on screen and to the page drawn in it, in ms.
std::pair<double, double> desktop_start(Display* display, const std::string& program) {
  const auto t0 = Clock::now();
  const pid_t pid = spawn(program, nullptr);
  const auto deadline = t0 + std::chrono::seconds(60);
  double window_ms = -1, page_ms = -1;
  while (Clock::now() < deadline && page_ms < 0) {
    int width = 0, height = 0;
    if (const Window w = window_of(display, pid, &width, &height)) {
      if (window_ms < 0) window_ms = ms(Clock::now() - t0);
      if (page_drawn(display, w, width, height)) page_ms = ms(Clock::now() - t0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop(pid);
  if (page_ms < 0) {
    std::fprintf(stderr, "%s: no page drawn within 60 s\n", program.c_str());
    std::exit(1);
  }
  return {window_ms, page_ms};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_startup BUILD_PROGRAMS_DIR INSTALLED_BIN_DIR\n");
    return 2;
  }
  const struct {
    const char* where;
    fs::path dir;
  } places[] = {{"from the build folder", argv[1]}, {"installed", argv[2]}};

  // Alternating runs, each place first in every other round, so both see the same machine.
  std::vector<double> web[2];
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 2; ++j) {
      const int k = (i + j) % 2;
      web[k].push_back(web_start((places[k].dir / "zentarogpt-web").string()));
    }
  }
  for (int k = 0; k < 2; ++k) {
    row(std::string("browser mode ") + places[k].where + ": exec to first page served (median of 7)",
        median(web[k]), "ms");
  }

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  // A window may go between listing and asking about it.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::vector<double> window[2], page[2];
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 2; ++j) {
      const int k = (i + j) % 2;
      const auto [w, p] = desktop_start(display, (places[k].dir / "zentarogpt").string());
      window[k].push_back(w);
      page[k].push_back(p);
    }
  }
  for (int k = 0; k < 2; ++k) {
    const std::string from = std::string("desktop program ") + places[k].where;
    row(from + ": exec to window on screen (median of 5)", median(window[k]), "ms");
    row(from + ": exec to page drawn (median of 5)", median(page[k]), "ms");
  }
  XCloseDisplay(display);
  return 0;
}
