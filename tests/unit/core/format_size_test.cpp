/*
 * Checks formatSize against a table. Below 1024 it prints whole bytes; from 1024 up it prints one
 * decimal in the largest binary unit reached, so 1536 gives 1536/1024 = 1.5 KB.
 */
#include "core/format_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kestrune {
namespace {

TEST(FormatSize, UnitsAndRounding) {
  const struct {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // just below 1 MiB stays in KB
      {1048576, "1.0 MB"},
      {int64_t{5} << 30, "5.0 GB"},
      {int64_t{1} << 40, "1.0 TB"},
      {int64_t{1} << 50, "1.0 PB"},
      {int64_t{1} << 60, "1.0 EB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EB"},
  };
  // Streaming c.bytes names the failing row, since every row runs inside this one test.
  for (const auto& c : cases) EXPECT_EQ(formatSize(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace kestrune
