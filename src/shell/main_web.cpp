// zentarogpt-web: the same core and page, served to a browser on loopback.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/core.hpp"
#include "app/settings.hpp"
#include "app/ui_files.hpp"
#include "base/memory.hpp"
#include "base/product.hpp"
#include "shell/web_shell.hpp"

int main(int argc, char** argv) {
  // The one option: the version.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("zentarogpt-web %s\n", std::string(zentaro::config::kVersion).c_str());
    return EXIT_SUCCESS;
  }

  zentaro::keep_allocator_thresholds_fixed();

  // Every open connection and event stream is a descriptor: allow as many as
  // the system lets this user have, not the customary 1024.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // SIGINT and SIGTERM are taken by one thread so that ending the program
  // runs the same exit behaviour as closing the desktop window.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  zentaro::Core core(zentaro::core_options_from_environment());
  zentaro::WebShell shell(core, zentaro::ui_files());
  auto port = shell.bind();
  if (!port) {
    std::fprintf(stderr, "ZentaroGPT: %s\n", port.error().c_str());
    return EXIT_FAILURE;
  }
  std::printf("%s\n", shell.url().c_str());
  std::fflush(stdout);

  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // Calls still waiting are answered first ("shutting down"), then the
    // core ends, the server child with it.
    shell.stop();
    core.shutdown();
  });
  shell.run();
  // The server can also end on its own (it never does in practice); make
  // sure the signal thread can finish.
  if (!core.stopping()) pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  core.shutdown();
  return EXIT_SUCCESS;
}
