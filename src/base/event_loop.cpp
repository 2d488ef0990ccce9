#include "base/event_loop.hpp"

namespace zentaro {

CoreLoop::CoreLoop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}

CoreLoop::~CoreLoop() { stop(); }

void CoreLoop::stop() {
  guard_.reset();
  io_.stop();
  if (thread_.joinable() && !on_loop_thread()) thread_.join();
}

WorkerPool::WorkerPool(std::size_t threads) : pool_(threads) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  pool_.stop();
  pool_.join();
}

}  // namespace zentaro
