// How soon the browser-mode program hears that its llama-server (the fake)
// has ended, through the bridge as the page sees it:
// - a reply streaming when the server is killed (SIGKILL): from the kill to
//   the reply's end with the failure (isGenerating false), and whether the
//   next question has the server started again;
// - a server that exits while starting (as one whose model will not load
//   does): from the question to its reply saying the server failed.
// Five rounds each (or ROUNDS); the median, the slowest, and how many
// replies said what happened.
//   bench_server_end WEB_PROGRAM FAKE_LLAMA_SERVER [ROUNDS]
// Prints tab-separated rows: name, value, unit, target.

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "web_program.hpp"

namespace {

using namespace zentaro::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void rows(const std::string& name, std::vector<double> times, const char* target) {
  std::sort(times.begin(), times.end());
  row(name + " (median of " + std::to_string(times.size()) + ")", times[times.size() / 2], "ms", target);
  row(name + " (slowest)", times.back(), "ms", "");
}

void wait_for(const std::string& what, const std::function<bool()>& done) {
  const auto until = Clock::now() + 60s;
  while (!done()) {
    if (Clock::now() > until) fail("timed out waiting for " + what);
    std::this_thread::sleep_for(2ms);
  }
}

// Kill to the reply's end, each round on a newly started server.
std::vector<double> killed_mid_reply(const char* web, const char* fake, int rounds, int& said_so, int& answered_after) {
  json pieces = json::array();
  for (int i = 0; i < 2000; ++i) pieces.push_back("word" + std::to_string(i) + " ");
  const fs::path root = program_folder("server-end", web, fake, {"zentarogpt"},
                                       json{{"default_reply", {{"pieces", pieces}, {"delay_ms", 20}}}});
  Program program = start_program(root);
  Bridge bridge(program);
  wait_for("the model", [&] { return bridge.state()["activeModelId"] == "zentarogpt"; });
  if (bridge.state()["webSearchEnabled"] == true) bridge.call("toggleWebSearch");

  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    bridge.call("startNewChat");
    std::thread asking([&] {
      Bridge own(program);
      own.call("sendMessage", {{"text", "Count slowly"}});
    });
    std::string streamed;
    wait_for("the reply", [&] {
      streamed = bridge.state()["streamingContent"];
      return !streamed.empty();
    });
    if (!streamed.starts_with("word0")) {  // not the model's words: no server was started again
      asking.join();
      continue;
    }
    if (round > 0) ++answered_after;
    const auto servers = children_named(program.pid, "llama-server");
    if (servers.size() != 1) fail("expected one server, found " + std::to_string(servers.size()));
    kill(*servers.begin(), SIGKILL);
    const auto killed = Clock::now();
    wait_for("the reply's end", [&] { return bridge.state()["isGenerating"] == false; });
    times.push_back(ms(Clock::now() - killed));
    asking.join();
    const std::string reply = bridge.state()["messages"].back()["content"];
    if (reply.find("Error: The local inference server stopped") != std::string::npos) ++said_so;
  }
  if (!program.end()) fail("the program did not end cleanly");
  if (!bridge.failures.empty()) fail(bridge.failures.front());
  fs::remove_all(root);
  return times;
}

// Question to the failure's reply, for a server that exits as it starts.
std::vector<double> exits_while_starting(const char* web, const char* fake, int rounds, int& said_so) {
  const fs::path root = program_folder(
      "server-exit", web, fake, {"zentarogpt"},
      json{{"startup", {{"stderr", "llama_model_load: error loading model\n"}, {"exit_code", 1}}}});
  Program program = start_program(root);
  Bridge bridge(program);
  // The server of the start-up load has ended first.
  wait_for("the start-up server's end", [&] {
    std::ifstream log(root / "program.log");
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    return text.find("llama-server terminated") != std::string::npos;
  });
  if (bridge.state()["webSearchEnabled"] == true) bridge.call("toggleWebSearch");

  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    bridge.call("startNewChat");
    const auto asked = Clock::now();
    bridge.call("sendMessage", {{"text", "Hello there"}});
    times.push_back(ms(Clock::now() - asked));
    const std::string reply = bridge.state()["messages"].back()["content"];
    if (reply.find("Local inference server failed to start.") != std::string::npos) ++said_so;
  }
  if (!program.end()) fail("the program did not end cleanly");
  if (!bridge.failures.empty()) fail(bridge.failures.front());
  fs::remove_all(root);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: bench_server_end WEB_PROGRAM FAKE_LLAMA_SERVER [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc == 4 ? std::max(1, std::atoi(argv[3])) : 5;
  int said_so = 0, answered_after = 0;
  const auto killed = killed_mid_reply(argv[1], argv[2], rounds, said_so, answered_after);
  if (!killed.empty()) rows("server killed mid-reply: kill to the reply's end", killed, "<= 1000");
  row("server killed mid-reply: replies saying the server stopped", said_so, "replies",
      ("all " + std::to_string(rounds)).c_str());
  row("server killed mid-reply: next questions answered by a server started again", answered_after, "questions",
      ("all " + std::to_string(rounds - 1)).c_str());
  said_so = 0;
  rows("server exiting while starting: question to its failure reply",
       exits_while_starting(argv[1], argv[2], rounds, said_so), "<= 1000 plus the start");
  row("server exiting while starting: replies saying the server failed", said_so, "replies",
      ("all " + std::to_string(rounds)).c_str());
  return 0;
}
