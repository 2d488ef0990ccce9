#pragma once
// Listeners of one kind of report, on one thread. Adding one gives a
// subscription; the listener stays until the subscription ends or goes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace zentaro {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
  Subscription(Subscription&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      end();
      end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
  }
  ~Subscription() { end(); }

  void end() {
    if (auto f = std::exchange(end_, nullptr)) f();
  }

 private:
  std::function<void()> end_;
};

template <class... Args>
class Listeners {
 public:
  Subscription add(std::function<void(const Args&...)> listener) {
    auto id = next_++;
    (*listeners_)[id] = std::move(listener);
    return Subscription([weak = std::weak_ptr<Map>(listeners_), id] {
      if (auto map = weak.lock()) map->erase(id);
    });
  }

  // A listener may end its own or another's subscription meanwhile.
  void notify(const Args&... args) {
    for (auto it = listeners_->begin(); it != listeners_->end();) {
      auto id = it->first;
      auto listener = it->second;
      listener(args...);
      it = listeners_->upper_bound(id);
    }
  }

 private:
  using Map = std::map<std::uint64_t, std::function<void(const Args&...)>>;
  std::shared_ptr<Map> listeners_ = std::make_shared<Map>();
  std::uint64_t next_ = 0;
};

}  // namespace zentaro
