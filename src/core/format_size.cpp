/*
 * Picks the largest power of 1024 not above bytes: 1536 gives div 1024 and "1.5 KB", 1048576 gives
 * div 1048576 and "1.0 MB"; negatives all print as "B".
 */
#include "core/format_size.h"

#include <cmath>
#include <cstdio>

namespace kestrune {

std::string formatSize(int64_t bytes) {
  constexpr int64_t kUnit = 1024;
  if (bytes < kUnit) return std::to_string(bytes) + " B";
  int64_t div = kUnit;
  int exp = 0;
  for (int64_t n = bytes / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(bytes) / static_cast<double>(div),
                "KMGTPE"[exp]);
  return buf;
}

}  // namespace kestrune
