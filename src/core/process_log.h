// The process log: date-and-time-prefixed lines on standard error.
#pragma once

#include <string_view>

namespace kestrune {

// Writes "2024/03/01 14:05:09 <line>\n" (local time) in one write.
void LogLine(std::string_view line);

// Writes the line and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view line);

}  // namespace kestrune
