/*
 * Validates schedule settings and computes the moments the tasks wait for, on signed 64-bit
 * nanosecond counts whose products and sums saturate at the ends of the range rather than wrap.
 */
#include "engine/schedule_logic.h"

#include <climits>
#include <ctime>

namespace kestrune::engine {
namespace {

using std::chrono::nanoseconds;

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  // The sign of the true product picks the end: INT64_MAX * -2 gives INT64_MIN.
  if (__builtin_mul_overflow(a, b, &out)) return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
  return out;
}

int64_t SaturatingAddRaw(int64_t a, int64_t b) {
  int64_t out = 0;
  // Overflow needs a and b of one sign, so b's sign picks the end.
  if (__builtin_add_overflow(a, b, &out)) return b < 0 ? INT64_MIN : INT64_MAX;
  return out;
}

}  // namespace

std::optional<std::string> HourlyIntervalProblem(int64_t hours) {
  if (hours < 1) return "hourly_interval must be at least 1 hour, got " + std::to_string(hours);
  if (hours > kMaxHourlyInterval) {
    return "hourly_interval must be at most " + std::to_string(kMaxHourlyInterval) + " hours, got " +
           std::to_string(hours);
  }
  return std::nullopt;
}

std::optional<std::string> DailyHourProblem(int64_t hour) {
  if (hour < 0) return "daily_hour must not be negative, got " + std::to_string(hour);
  return std::nullopt;
}

nanoseconds HoursToNanos(int64_t hours) { return nanoseconds(SaturatingMul(hours, kNanosPerHour)); }

nanoseconds SaturatingAdd(nanoseconds a, nanoseconds b) { return nanoseconds(SaturatingAddRaw(a.count(), b.count())); }

HourlyTicker::HourlyTicker(nanoseconds start, nanoseconds period) : start_(start), period_(period) {}

nanoseconds HourlyTicker::GridPoint(int64_t index) const {
  return SaturatingAdd(start_, nanoseconds(SaturatingMul(index, period_.count())));
}

nanoseconds HourlyTicker::NextTake(nanoseconds now) {
  const nanoseconds due = GridPoint(next_);
  if (due > now) {
    ++next_;
    return due;
  }
  // The tick at `due` has been waiting: take it now. Every later grid point
  // up to now fell due while it was waiting and is dropped.
  next_ = (now - start_).count() / period_.count() + 1;
  return now;
}

std::optional<Time> DailyDue(const Time& now, int64_t hour) {
  const time_t nowSec = static_cast<time_t>(now.UnixSeconds());
  struct tm cal {};
  if (localtime_r(&nowSec, &cal) == nullptr) return std::nullopt;
  // An hour beyond int lies more than 245,000 years away; clamping it keeps
  // the calendar arithmetic defined without changing what happens.
  cal.tm_hour = static_cast<int>(hour > INT_MAX ? INT_MAX : (hour < INT_MIN ? INT_MIN : hour));
  cal.tm_min = 0;
  cal.tm_sec = 0;
  // -1 lets mktime decide daylight saving at the new hour; mktime also carries an hour such as 26
  // into the next day.
  cal.tm_isdst = -1;
  const time_t dueSec = mktime(&cal);
  if (dueSec == static_cast<time_t>(-1)) return std::nullopt;
  Time due = Time::FromUnix(dueSec, 0, true);
  // When now equals due exactly, due is kept and the wait is zero.
  if (now > due) due = due.AddNanos(24 * kNanosPerHour);
  return due;
}

nanoseconds NanosBetween(const Time& from, const Time& to) {
  // Seconds and nanoseconds are subtracted apart: from 10.9 s to 12.1 s gives 2 s, then
  // 2,000,000,000 - 800,000,000 = 1,200,000,000 ns.
  const int64_t secs = SaturatingAddRaw(to.UnixSeconds(), -from.UnixSeconds());
  const int64_t nanos = SaturatingMul(secs, 1'000'000'000);
  return nanoseconds(SaturatingAddRaw(nanos, static_cast<int64_t>(to.Nanos()) - from.Nanos()));
}

}  // namespace kestrune::engine
