// A bounded soak of the browser-mode program against the fake llama-server:
// 500 questions, 50 uploads, 50 conversation deletions and 20 model switches
// in one seeded random order, through the bridge as the page makes them. The
// program's resident memory and open descriptors are read after a warm-up
// and at the end; every failure is counted and named.
//   bench_soak WEB_PROGRAM FAKE_LLAMA_SERVER
// Prints tab-separated rows: name, value, unit, target.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "web_program.hpp"

namespace {

using namespace zentaro::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// This one generator seed fixes the shuffle and the later draws for new chats and deletions.
// Another standard library may still shuffle differently.
constexpr unsigned kSeed = 20260307;
// The counts add up to 620 operations. The soak_ops row repeats them as text, so change both
// together.
constexpr int kQuestions = 500, kUploads = 50, kDeletions = 50, kSwitches = 20;
// Has to stay within the plan's size, or the warm-up reading is not taken and growth is measured
// from zero.
constexpr int kWarmUp = 60;  // operations before the first reading
const std::vector<std::string> kModels = {"zentarogpt", "llama-3.2-1b", "gemma-2-2b"};

// The kernel gives VmRSS in kB, so 20480 becomes 20.0. The result is -1 when the status has no
// such line or cannot be opened.
double resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// Counts the entries of the process's fd folder. The iterator throws if that folder cannot be
// opened, so the process must still be running.
int open_descriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

enum class Op { ask, upload, remove, switch_model };

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_soak WEB_PROGRAM FAKE_LLAMA_SERVER\n");
    return 2;
  }
  const fs::path root = program_folder("soak", argv[1], argv[2], kModels,
                                        json::parse(R"({"default_reply": {"pieces": ["The ", "harbour ", "keeps ", "its ", "light ", "burning ", "all ", "night."]}})"));
  Program program = start_program(root);
  Bridge bridge(program);
  const auto started = Clock::now();
  // activeModelId turns into a string once a model is active; questions asked earlier could not be
  // compared with the scripted reply.
  while (!bridge.state()["activeModelId"].is_string()) {
    if (Clock::now() - started > 30s) fail("the program did not start");
    std::this_thread::sleep_for(20ms);
  }
  // The call flips the setting, so it is made only when the search is on.
  if (bridge.state()["webSearchEnabled"] == true) bridge.call("toggleWebSearch");

  // One entry per operation, then shuffled: the order is random but the number of each kind is
  // exact.
  std::vector<Op> plan;
  plan.insert(plan.end(), kQuestions, Op::ask);
  plan.insert(plan.end(), kUploads, Op::upload);
  plan.insert(plan.end(), kDeletions, Op::remove);
  plan.insert(plan.end(), kSwitches, Op::switch_model);
  std::mt19937 rng(kSeed);
  std::shuffle(plan.begin(), plan.end(), rng);

  // The sentence has 79 characters, so the loop stops after 76 copies, at 6004 bytes.
  std::string note;
  while (note.size() < 6000) note += "The harbour office records the ships, their cargo and the weather of each day. ";

  double warm_mb = 0;
  int warm_fds = 0;
  int asked = 0, uploaded = 0, removed = 0, switched = 0;
  const auto soak_start = Clock::now();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    switch (plan[i]) {
      case Op::ask: {
        // About one question in six opens a new chat, so conversations grow longer and also become
        // more numerous, which gives the deletions something to take.
        if (rng() % 6 == 0) bridge.call("startNewChat");
        const std::string question = "Question " + std::to_string(++asked) + ": what does the harbour keep?";
        bridge.call("sendMessage", {{"text", question}});
        // Read straight after sendMessage, so this relies on that call returning only when the
        // reply is complete; a partial text would count as a failure.
        const json messages = bridge.state()["messages"];
        const std::string reply = messages.empty() ? "" : messages.back().value("content", "");
        if (reply != "The harbour keeps its light burning all night.")
          bridge.failed("question " + std::to_string(asked) + " got: " + reply.substr(0, 200));
        break;
      }
      case Op::upload: {
        const std::string name = "note-" + std::to_string(++uploaded) + ".txt";
        // This call announces only the name and size. The bytes follow separately, to the upload
        // target named in the returned ticket.
        const json tickets = bridge.call("handleFileUpload", {{"files", {{{"name", name}, {"size", note.size()}}}}});
        if (!tickets.is_array() || tickets.empty() || tickets[0]["accepted"] != true) {
          bridge.failed("upload " + name + " not accepted");
          break;
        }
        if (!bridge.post_bytes(tickets[0]["upload"], note)) break;
        const auto until = Clock::now() + 60s;
        // The breaks inside leave only this loop. A document missing from the list leaves status
        // empty and fails at once, while "ready" also waits for isProcessingFile to clear, so the
        // next operation does not overlap this one.
        for (;;) {
          const json s = bridge.state();
          std::string status;
          for (const auto& d : s["uploadedDocuments"])
            if (d["id"] == tickets[0]["id"]) status = d["status"];
          if (status == "ready" && s["isProcessingFile"] == false) break;
          if (status == "error" || status.empty() || Clock::now() > until) {
            bridge.failed("upload " + name + " ended as \"" + status + "\"");
            break;
          }
          std::this_thread::sleep_for(10ms);
        }
        break;
      }
      case Op::remove: {
        ++removed;
        const json s = bridge.state();
        // A reference into s, which therefore has to outlive the choice of victim.
        const json& conversations = s["conversations"];
        if (conversations.empty()) break;  // nothing to delete yet
        const auto& victim = conversations[rng() % conversations.size()];
        bridge.call("removeConversation", {{"id", victim["id"]}});
        break;
      }
      case Op::switch_model:
        // Counting up before the modulo starts at index 1 and walks round the list, so consecutive
        // switches name different models; the twentieth lands on index 2.
        bridge.call("selectModel", {{"id", kModels[static_cast<std::size_t>(++switched) % kModels.size()]}});
        break;
    }
    // i counts from zero, so this holds once, after the 60th operation. The pause matches the one
    // before the final reading, which keeps the two comparable.
    if (static_cast<int>(i) + 1 == kWarmUp) {
      std::this_thread::sleep_for(300ms);
      warm_mb = resident_mb(program.pid);
      warm_fds = open_descriptors(program.pid);
    }
  }
  const double soak_seconds = std::chrono::duration<double>(Clock::now() - soak_start).count();
  std::this_thread::sleep_for(300ms);
  // Both readings come from /proc, so they must be taken before the program is ended.
  const double end_mb = resident_mb(program.pid);
  const int end_fds = open_descriptors(program.pid);

  // An unclean end joins the other failures, so this has to come before they are printed and
  // counted. With none, the folder goes; otherwise it stays for its log.
  if (!program.end()) bridge.failed("the program did not end cleanly");
  for (const auto& f : bridge.failures) std::fprintf(stderr, "bench_soak: failure: %s\n", f.c_str());
  if (bridge.failures.empty()) fs::remove_all(root);
  else std::fprintf(stderr, "bench_soak: the program's log is %s\n", (root / "program.log").c_str());
  row("soak_ops", static_cast<double>(plan.size()), "operations",
      "500 questions, 50 uploads, 50 deletions, 20 model switches");
  row("soak_duration", soak_seconds, "s", "-");
  row("soak_rss_after_warmup", warm_mb, "MB", "-");
  row("soak_rss_at_end", end_mb, "MB", "growth <= 10 MB");
  row("soak_rss_growth", end_mb - warm_mb, "MB", "<= 10");
  row("soak_fds_after_warmup", warm_fds, "descriptors", "-");
  row("soak_fds_at_end", end_fds, "descriptors", "no growth");
  row("soak_failures", static_cast<double>(bridge.failures.size()), "failures", "0");
  // The exit status is 0 even with failures; the last row and stderr carry them.
  return 0;
}
