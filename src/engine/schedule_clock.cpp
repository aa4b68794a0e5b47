#include "engine/schedule_clock.h"

#include <thread>

namespace kestrune::engine {
namespace {

class HostClock final : public Clock {
 public:
  Time Now() override { return Time::Now(); }

  std::chrono::nanoseconds Monotonic() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }

  bool SleepUntil(std::chrono::nanoseconds deadline) override {
    // Slept in bounded steps so that a deadline near the end of the range
    // never reaches the platform sleep as an overflowing duration.
    constexpr std::chrono::nanoseconds kStep = std::chrono::hours(24);
    for (;;) {
      const std::chrono::nanoseconds now = Monotonic();
      if (now >= deadline) return true;
      const std::chrono::nanoseconds left = deadline - now;
      std::this_thread::sleep_for(left < kStep ? left : kStep);
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static HostClock clock;
  return clock;
}

}  // namespace kestrune::engine
