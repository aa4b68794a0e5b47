// Instants as the service shows them: seconds and nanoseconds since the Unix
// epoch plus the zone they are shown in (UTC or the host's local zone).
// Times taken from the clock are local with full nanoseconds; times read back
// from MongoDB are UTC with millisecond precision.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z: "no time".
  Time() = default;

  static Time Now();  // local zone
  static Time FromUnix(int64_t sec, int32_t nsec, bool local);
  static Time FromUnixMillisUTC(int64_t ms);
  static Time FromSystem(std::chrono::system_clock::time_point tp, bool local = true);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  bool IsLocal() const { return local_; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  // Milliseconds since the epoch, the part below a millisecond truncated.
  int64_t UnixMillis() const;
  // Offset of the zone this time is shown in, at this instant, in seconds.
  int32_t OffsetSeconds() const;

  Time AddNanos(int64_t ns) const;
  Time InUTC() const { return FromUnix(sec_, nsec_, false); }
  Time InLocal() const { return FromUnix(sec_, nsec_, true); }

  // 2024-03-01T14:05:09.123456789+01:00 (fraction trimmed; "Z" for offset 0)
  std::string RFC3339() const;
  // 2024-03-01 14:05:09
  std::string DateTime() const;
  // 20240301_140509
  std::string Stamp() const;
  // 2024/03/01 14:05:09
  std::string LogStamp() const;

  auto operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  // Same instant (zones may differ).
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  struct Civil { int64_t year; int month, day, hour, minute, second; };
  Civil ToCivil() const;
  // Date, `middle`, time; fields zero-padded and joined by the separators.
  std::string Layout(std::string_view dateSep, char middle, std::string_view timeSep) const;

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  bool local_ = false;
};

std::ostream& operator<<(std::ostream& os, const Time& t);

}  // namespace kestrune
