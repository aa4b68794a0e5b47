// Reads a ZIP archive from a file descriptor with positioned reads only, so
// several threads may extract entries at once. Understands stored and Deflate
// entries, data descriptors and ZIP64; names are returned as stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "engine/byte_sink.h"

namespace kestrune::engine {

inline constexpr char kErrNotZip[] = "zip: not a valid zip file";
inline constexpr char kErrChecksum[] = "zip: checksum error";
inline constexpr char kErrAlgorithm[] = "zip: unsupported compression algorithm";

struct ZipEntry {
  std::string name;
  uint16_t versionMadeBy = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint32_t externalAttrs = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
};

class ZipReader {
 public:
  // Finds the end records. Bytes that hold none give "zip: not a valid zip file".
  static Result<ZipReader> Open(int fd, std::string path, uint64_t size);

  uint64_t entryCount() const { return entries_; }

  // The next central directory entry, in stored order; nullopt after the last.
  Result<std::optional<ZipEntry>> Next();

  // Writes the entry's uncompressed bytes to `out`, checking the size and the
  // CRC-32 ("zip: checksum error"). Safe to call from several threads.
  Status Extract(const ZipEntry& entry, ByteSink& out) const;

 private:
  ZipReader(int fd, std::string path, uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  Status FindEnd();
  // Makes at least n unread central directory bytes available in buf_.
  Status Fill(size_t n);

  int fd_;
  std::string path_;
  uint64_t size_;
  uint64_t entries_ = 0;
  uint64_t cdOffset_ = 0;
  uint64_t cdSize_ = 0;
  // Central directory reading position.
  uint64_t read_ = 0;  // entries returned
  uint64_t cdPos_ = 0;  // file offset of buf_[0]
  std::string buf_;
  size_t bufPos_ = 0;
};

}  // namespace kestrune::engine
