// The arithmetic of the backup schedules, kept free of threads and clocks so
// that it can be checked on its own: which stored values a schedule can run
// with, the hourly ticker's grid, and the daily task's due moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/time.h"

namespace kestrune::engine {

inline constexpr int64_t kNanosPerHour = 3'600'000'000'000;
// The longest hourly period whose count of nanoseconds fits in 64 bits.
inline constexpr int64_t kMaxHourlyInterval = INT64_MAX / kNanosPerHour;

// Why the hourly task can't run with this interval; nullopt when it can.
// The texts name the configuration key, as the configuration endpoint
// reports them.
std::optional<std::string> HourlyIntervalProblem(int64_t hours);
// Why the daily task can't run with this hour; nullopt when it can. Hours of
// 24 and more are fine: they fall on a later day.
std::optional<std::string> DailyHourProblem(int64_t hour);

// `hours` hours in nanoseconds, saturated at the ends of the 64-bit range.
std::chrono::nanoseconds HoursToNanos(int64_t hours);

// A repeating timer that keeps at most one tick waiting. Ticks fall due at
// start + k * period for k = 1, 2, ...; a tick that falls due while the task
// is busy is taken as soon as the task is ready, any further ones that fall
// due meanwhile are dropped, and later ticks stay on the grid.
class HourlyTicker {
 public:
  HourlyTicker(std::chrono::nanoseconds start, std::chrono::nanoseconds period);

  // The task is ready for its next tick at monotonic time `now`: gives the
  // monotonic time at which that tick is taken (`now` itself when one is
  // already waiting) and moves past it.
  std::chrono::nanoseconds NextTake(std::chrono::nanoseconds now);

 private:
  std::chrono::nanoseconds GridPoint(int64_t index) const;

  std::chrono::nanoseconds start_;
  std::chrono::nanoseconds period_;
  int64_t next_ = 1;  // index of the first tick not yet taken or dropped
};

// The daily task's next due moment, seen at `now`: now's calendar date at
// hour:00:00 in the local zone, normalised the way calendar arithmetic does
// (26 is 02:00 of the next day, -1 is 23:00 of the day before); when now is
// strictly later than that, 24 hours of elapsed time later. nullopt when the
// local calendar can't place it.
std::optional<Time> DailyDue(const Time& now, int64_t hour);

// to - from, saturated at the ends of the 64-bit range.
std::chrono::nanoseconds NanosBetween(const Time& from, const Time& to);

// a + b, saturated at the ends of the 64-bit range.
std::chrono::nanoseconds SaturatingAdd(std::chrono::nanoseconds a, std::chrono::nanoseconds b);

}  // namespace kestrune::engine
