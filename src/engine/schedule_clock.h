// The time source of the backup schedules. The schedules read the local wall
// clock only to announce times and to find the daily hour on the calendar;
// every wait is measured on the monotonic clock, so a change of the system
// clock moves neither an hourly tick nor the end of a daily wait.
//
// Unit tests give the schedules a clock of their own that advances virtual
// time, so a week of schedule runs in milliseconds.
#pragma once

#include <chrono>

#include "core/time.h"

namespace kestrune::engine {

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time, in the local zone.
  virtual Time Now() = 0;
  // Elapsed time since an arbitrary fixed origin; never goes back.
  virtual std::chrono::nanoseconds Monotonic() = 0;
  // Blocks until Monotonic() has reached `deadline` (at once when it already
  // has). Returns false instead when the clock will never get there; the
  // system clock always gets there, a test clock stops at the end of a run.
  virtual bool SleepUntil(std::chrono::nanoseconds deadline) = 0;
};

// The host's clocks: system_clock for Now(), steady_clock for the rest.
Clock& SystemClock();

}  // namespace kestrune::engine
