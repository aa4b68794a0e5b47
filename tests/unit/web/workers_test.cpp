#include "web/workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kestrune::web {
namespace {

// Generous: only a pool that never runs the task gets near it.
constexpr auto kDeadlock = std::chrono::seconds(30);

TEST(Workers, BlockedTaskDoesNotHoldUpTheNext) {
  static Workers workers;  // threads are detached: the pool must outlive them
  std::promise<void> secondRan, firstDone;
  auto second = secondRan.get_future().share();
  workers.Post([second, &firstDone] {
    second.wait();  // blocks until the next task has run on another thread
    firstDone.set_value();
  });
  workers.Post([&secondRan] { secondRan.set_value(); });
  EXPECT_EQ(firstDone.get_future().wait_for(kDeadlock), std::future_status::ready);
}

TEST(Workers, PastTheCapTasksWaitAndRunInOrder) {
  static Workers workers(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> allDone;
  workers.Post([released, &mu, &order] {
    released.wait();
    std::lock_guard lock(mu);
    order.push_back(0);
  });
  for (int i = 1; i <= 3; ++i) {
    workers.Post([i, &mu, &order, &allDone] {
      std::lock_guard lock(mu);
      order.push_back(i);
      if (i == 3) allDone.set_value();
    });
  }
  release.set_value();
  ASSERT_EQ(allDone.get_future().wait_for(kDeadlock), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Workers, ThrowingTaskLeavesThePoolWorking) {
  static Workers workers(1);
  std::promise<void> ran;
  workers.Post([] { throw std::runtime_error("boom"); });
  workers.Post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kDeadlock), std::future_status::ready);
}

}  // namespace
}  // namespace kestrune::web
