#pragma once
// The host's one piece of shared state: a slot holding at most one handle on
// the running inference server child. Its lock is held only for short,
// non-waiting steps. A task that fails while holding it leaves it unusable.

#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "host/child_process.hpp"

namespace zentaro {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

class InferenceServerState {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : state_(other.state_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->poisoned_ = true;
    }
    std::optional<ChildProcess>& handle() { return state_->handle_; }

   private:
    friend class InferenceServerState;
    explicit Guard(InferenceServerState* s)
        : state_(s), lock_(s->mutex_), exceptions_(std::uncaught_exceptions()) {}
    InferenceServerState* state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Result<Guard> lock() {
    Guard g(this);
    if (poisoned_) return make_error(std::string(kPoisonedLockText));
    return g;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<ChildProcess> handle_;
};

}  // namespace zentaro
