/*
 * Writes every log line with its stamp under one mutex, looping over write calls so that
 * concurrent lines never interleave. A failed or zero-length write drops the rest of the line.
 */
#include "core/process_log.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "core/time.h"

namespace kestrune {

void LogLine(std::string_view line) {
  static std::mutex mu;
  std::string out = Time::Now().LogStamp();
  out += ' ';
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard lock(mu);
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Fatal(std::string_view line) {
  LogLine(line);
  // _Exit ends the process without running destructors or atexit handlers.
  std::_Exit(1);
}

}  // namespace kestrune
