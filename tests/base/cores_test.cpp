// The physical core count on this machine, and under a narrowed set of
// processors (as taskset or a container gives).

#include "base/cores.hpp"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace zentaro {
namespace {

TEST(PhysicalCores, AtLeastOneAndNoMoreThanTheProcessorsAllowed) {
  const auto all = physical_core_count();
  ASSERT_TRUE(all.has_value());
  EXPECT_GE(*all, 1u);
  EXPECT_LE(*all, std::thread::hardware_concurrency());

  // On a thread that may run on one processor only, one core.
  std::optional<unsigned> narrowed;
  std::thread([&] {
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    CPU_ZERO(&allowed);
    CPU_SET(first, &allowed);
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    narrowed = physical_core_count();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace zentaro
