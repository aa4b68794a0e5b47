/*
 * Implements the string-backed sink and source used by the whole-buffer cipher calls.
 */
#include "engine/byte_sink.h"

#include <cstring>

namespace kestrune::engine {

Status StringSink::Write(std::string_view bytes) {
  bytes_.append(bytes);
  return Ok();
}

Status StringSource::ReadExact(char* out, size_t n) {
  // The check compares against the remaining bytes, so a huge n cannot overflow pos_ + n. On
  // failure pos_ does not move.
  if (bytes_.size() - pos_ < n) return Error{"unexpected EOF"};
  std::memcpy(out, bytes_.data() + pos_, n);
  pos_ += n;
  return Ok();
}

}  // namespace kestrune::engine
