/*
 * Tests Time's RFC 3339 and fixed-layout formatting, its zero value, millisecond conversion and
 * nanosecond arithmetic. Cases that depend on the local zone run under ScopedTZ. It sets TZ and
 * calls tzset, then restores the previous value or unsets it, so each case sees only its own zone.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace kestrune {
namespace {

// Sets TZ for the life of the object.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Remember whether TZ existed, so the destructor can unset it instead of leaving a value
    // behind.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Time, RFC3339TrimsFractionAndWritesZone) {
  struct Case {
    int64_t sec;
    int32_t nsec;
    bool local;
    const char* tz;
    const char* want;
  } cases[] = {
      {1709301909, 0, false, "UTC", "2024-03-01T14:05:09Z"},
      {1709301909, 123000000, false, "UTC", "2024-03-01T14:05:09.123Z"},
      {1709301909, 123456789, false, "UTC", "2024-03-01T14:05:09.123456789Z"},
      {1709301909, 100, false, "UTC", "2024-03-01T14:05:09.0000001Z"},
      {1709301909, 5000000, true, "Europe/Berlin", "2024-03-01T15:05:09.005+01:00"},
      {1719842709, 0, true, "Europe/Berlin", "2024-07-01T16:05:09+02:00"},
      {1709301909, 0, true, "America/St_Johns", "2024-03-01T10:35:09-03:30"},
      {1709301909, 0, true, "UTC", "2024-03-01T14:05:09Z"},  // local zone at offset 0 writes Z
  };
  // Fractions drop trailing zeros: 100 ns prints as .0000001 and 5000000 ns as .005. A zero
  // fraction is left out entirely.
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(Time::FromUnix(c.sec, c.nsec, c.local).RFC3339(), c.want) << c.tz;
  }
}

TEST(Time, ZeroTimeAndMillisecondTruncation) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnixMillisUTC(zero.UnixMillis()), zero);
  EXPECT_TRUE(Time::FromUnixMillisUTC(zero.UnixMillis()).IsZero());

  // 123999999 ns truncates to 123 ms rather than rounding to 124, and converting back yields a UTC
  // time.
  const Time t = Time::FromUnix(1709301909, 123999999, true);
  EXPECT_EQ(t.UnixMillis(), 1709301909123);
  const Time back = Time::FromUnixMillisUTC(t.UnixMillis());
  EXPECT_FALSE(back.IsLocal());
  EXPECT_EQ(back.RFC3339(), "2024-03-01T14:05:09.123Z");

  // Before the epoch the millisecond count still truncates toward the past.
  const Time before = Time::FromUnix(-2, 999999999, false);
  // -2 s plus 999999999 ns is -1000.000001 ms, which floors to -1001.
  EXPECT_EQ(before.UnixMillis(), -1001);
  EXPECT_EQ(Time::FromUnixMillisUTC(-1001).RFC3339(), "1969-12-31T23:59:58.999Z");
}

TEST(Time, LayoutsShowTheTimesOwnZone) {
  ScopedTZ tz("Asia/Tokyo");
  const Time local = Time::FromUnix(1709301909, 0, true);
  EXPECT_EQ(local.DateTime(), "2024-03-01 23:05:09");
  EXPECT_EQ(local.Stamp(), "20240301_230509");
  EXPECT_EQ(local.LogStamp(), "2024/03/01 23:05:09");
  EXPECT_EQ(local.InUTC().DateTime(), "2024-03-01 14:05:09");
}

TEST(Time, AddNanosCarriesAcrossSeconds) {
  const Time t = Time::FromUnix(10, 900000000, false);
  // 10.9 s plus 0.2 s carries into 11.1 s, and 10.9 s minus 0.95 s borrows a second to give 9.95
  // s. Three hours add 10800 s, giving 10810.9 s.
  EXPECT_EQ(t.AddNanos(200000000), Time::FromUnix(11, 100000000, false));
  EXPECT_EQ(t.AddNanos(-1000000000), Time::FromUnix(9, 900000000, false));
  EXPECT_EQ(t.AddNanos(-950000000), Time::FromUnix(9, 950000000, false));
  EXPECT_EQ(t.AddNanos(int64_t{3} * 3600 * 1000000000), Time::FromUnix(10810, 900000000, false));
}

}  // namespace
}  // namespace kestrune
