// Thin POSIX file helpers for the archive code: an owning descriptor, full
// reads and writes, uniquely named temporary files, directory creation.
// Every failure becomes an Error reading "<operation> <path>: <reason>".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/byte_sink.h"

namespace kestrune::engine {

// "<op> <path>: <strerror(err)>", e.g. "open /x: No such file or directory".
Error OsError(std::string_view op, std::string_view path, int err);

// Owns a file descriptor; closes it on destruction (close errors ignored).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the result (errno on failure, 0 on success).
  int Close();

 private:
  int fd_ = -1;
};

// Opens a file read-only.
Result<UniqueFd> OpenForReading(const std::string& path);

// Reads up to n bytes at offset, retrying short reads; returns the count read
// (less than n only at end of file).
Result<size_t> ReadAt(int fd, const std::string& path, char* out, size_t n, uint64_t offset);

// Writes all n bytes at the current position.
Status WriteAll(int fd, const std::string& path, const char* data, size_t n);

// Creates a new file "<dir>/<prefix><random>" with O_EXCL and the given mode
// (before umask), opened read-write. Returns the descriptor and sets *path.
Result<UniqueFd> CreateUniqueFile(const std::string& dir, const std::string& prefix, mode_t mode,
                                  std::string* path);

// Creates a directory and its missing parents with the given mode. Failures
// are not reported: they show when a file below cannot be created.
void MakeDirs(const std::string& path, mode_t mode);

// "a/b/c" -> "a/b"; "c" -> "."; "/c" -> "/".
std::string DirName(const std::string& path);
// "a/b/c" -> "c".
std::string BaseName(const std::string& path);

// Writes to a descriptor at its current position. Errors stick.
class FdSink final : public ByteSink {
 public:
  FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Status Write(std::string_view bytes) override;

 private:
  int fd_;
  std::string path_;
  Status status_;
};

// Reads a descriptor sequentially from a starting offset.
class FdSource final : public ByteSource {
 public:
  FdSource(int fd, std::string path, uint64_t offset = 0) : fd_(fd), path_(std::move(path)), offset_(offset) {}
  Status ReadExact(char* out, size_t n) override;

 private:
  int fd_;
  std::string path_;
  uint64_t offset_;
};

}  // namespace kestrune::engine
