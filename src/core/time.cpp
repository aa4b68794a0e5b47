/*
 * Converts between Unix seconds plus nanoseconds and calendar text. Constructors keep a floored
 * second count and a non-negative nanosecond part. ToCivil adds the localtime_r offset for local
 * times and splits the result into date and clock fields, which RFC3339 and Layout zero-pad into
 * their formats.
 */
#include "core/time.h"

#include <ctime>
#include <ostream>

namespace kestrune {
namespace {

// Days since 1970-01-01 to civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Traced for z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10. That gives day 1 and month 1,
  // and since this year count starts in March, y goes from 1969 up to 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

// Rounds toward negative infinity: FloorDiv(-1500, 1000) is -2, where plain division gives -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void Pad(std::string& out, int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(s.size()); i < width; ++i) out.push_back('0');
  out += s;
}

}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now(), true); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp, bool local) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Flooring keeps nanoseconds in 0 to 999999999 for instants before 1970 as well.
  const int64_t sec = FloorDiv(ns, 1000000000);
  return FromUnix(sec, static_cast<int32_t>(ns - sec * 1000000000), local);
}

Time Time::FromUnix(int64_t sec, int32_t nsec, bool local) {
  Time t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.local_ = local;
  return t;
}

Time Time::FromUnixMillisUTC(int64_t ms) {
  const int64_t sec = FloorDiv(ms, 1000);
  // For example, FromUnixMillisUTC(-1) gives second -1 and 999000000 nanoseconds.
  return FromUnix(sec, static_cast<int32_t>((ms - sec * 1000) * 1000000), false);
}

int64_t Time::UnixMillis() const { return sec_ * 1000 + nsec_ / 1000000; }

int32_t Time::OffsetSeconds() const {
  if (!local_) return 0;
  const time_t tt = static_cast<time_t>(sec_);
  struct tm tmv {};
  // A failed conversion counts as offset 0.
  if (localtime_r(&tt, &tmv) == nullptr) return 0;
  return static_cast<int32_t>(tmv.tm_gmtoff);
}

Time Time::AddNanos(int64_t ns) const {
  // For example, nsec 100000000 plus ns -200000000 gives total -100000000, sec_ minus one, and a
  // final total of 900000000.
  int64_t total = static_cast<int64_t>(nsec_) + ns % 1000000000;
  int64_t sec = sec_ + ns / 1000000000 + FloorDiv(total, 1000000000);
  total -= FloorDiv(total, 1000000000) * 1000000000;
  return FromUnix(sec, static_cast<int32_t>(total), local_);
}

Time::Civil Time::ToCivil() const {
  const int64_t s = sec_ + OffsetSeconds();
  // Flooring keeps rem in 0 to 86399, so hour, minute and second never go negative.
  const int64_t days = FloorDiv(s, 86400);
  const int64_t rem = s - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string Time::RFC3339() const {
  const Civil c = ToCivil();
  std::string out;
  Pad(out, c.year, 4);
  out += '-'; Pad(out, c.month, 2);
  out += '-'; Pad(out, c.day, 2);
  out += 'T'; Pad(out, c.hour, 2);
  out += ':'; Pad(out, c.minute, 2);
  out += ':'; Pad(out, c.second, 2);
  if (nsec_ != 0) {
    std::string frac;
    // Nine digits with trailing zeros cut: 120000000 becomes ".12".
    Pad(frac, nsec_, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const int32_t off = OffsetSeconds();
  // A local time whose zone has offset 0 also ends in Z.
  if (off == 0) {
    out += 'Z';
  } else {
    // An offset of -18000 seconds is written as -05:00.
    const int32_t a = off < 0 ? -off : off;
    out += off < 0 ? '-' : '+';
    Pad(out, a / 3600, 2);
    out += ':';
    Pad(out, a % 3600 / 60, 2);
  }
  return out;
}

std::string Time::Layout(std::string_view dateSep, char middle, std::string_view timeSep) const {
  const Civil c = ToCivil();
  std::string out;
  Pad(out, c.year, 4); out += dateSep; Pad(out, c.month, 2); out += dateSep; Pad(out, c.day, 2);
  out += middle;
  Pad(out, c.hour, 2); out += timeSep; Pad(out, c.minute, 2); out += timeSep; Pad(out, c.second, 2);
  return out;
}

std::string Time::DateTime() const { return Layout("-", ' ', ":"); }
std::string Time::Stamp() const { return Layout("", '_', ""); }
std::string Time::LogStamp() const { return Layout("/", ' ', ":"); }

std::ostream& operator<<(std::ostream& os, const Time& t) { return os << t.RFC3339(); }

}  // namespace kestrune
