// zentarogpt-web: the same core and page, served to a browser on loopback.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/core.hpp"
#include "app/settings.hpp"
#include "app/ui_files.hpp"
#include "shell/web_shell.hpp"

int main() {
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
    core.shutdown();
    shell.stop();
  });
  shell.run();
  // The server can also end on its own (it never does in practice); make
  // sure the signal thread can finish.
  if (!core.stopping()) pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  core.shutdown();
  return EXIT_SUCCESS;
}
