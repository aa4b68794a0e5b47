// The writer and reader interfaces that join the archive stages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestrune::engine {

// Receives bytes in order. Implementations keep their first error and return
// it from every later call.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

// Gives bytes in order; ReadExact fails if fewer than n bytes remain.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Status ReadExact(char* out, size_t n) = 0;
};

// Collects everything written into a string.
class StringSink final : public ByteSink {
 public:
  Status Write(std::string_view bytes) override;
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// Reads a string from its start.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  Status ReadExact(char* out, size_t n) override;

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

}  // namespace kestrune::engine
