// Writes a ZIP archive onto a ByteSink in one pass.
//
// Entries are written the same way every time: no times, no extra fields
// (except ZIP64 where a count, size or offset needs it), version made by 20,
// version needed 20, attributes 0. Directories are stored with no data; files
// carry Deflate data whose CRC-32 and sizes follow in a data descriptor
// (flag bit 3), so the data can be written as it is produced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/byte_sink.h"

namespace kestrune::engine {

// Where ZIP64 starts. The defaults are the format's; tests lower them to
// exercise ZIP64 records on small archives.
struct ZipLimits {
  uint64_t max16 = 0xFFFF;      // entry count
  uint64_t max32 = 0xFFFFFFFF;  // sizes and offsets
};

// Flag bit 11 (UTF-8 name) is set when the name is valid UTF-8 and holds a
// character below U+0020, above U+007D, or a backslash.
bool NeedsUtf8Flag(std::string_view name);

class ZipWriter {
 public:
  explicit ZipWriter(ByteSink& out, ZipLimits limits = {});

  // name ends with "/".
  Status AddDirectory(std::string_view name);
  // Starts a Deflate entry; expectedSize (the file's size) only decides
  // whether the local header announces ZIP64.
  Status BeginFile(std::string_view name, uint64_t expectedSize);
  Status WriteFileData(std::string_view deflated);
  Status EndFile(uint32_t crc32, uint64_t uncompressedSize);
  // Central directory and end records.
  Status Finish();

  uint64_t bytesWritten() const { return offset_; }

 private:
  Status Emit(std::string_view bytes);
  void AddCentralRecord(std::string_view name, uint16_t flags, uint16_t method, uint32_t crc, uint64_t csize,
                        uint64_t usize, uint64_t offset);

  ByteSink& out_;
  ZipLimits limits_;
  uint64_t offset_ = 0;
  uint64_t entries_ = 0;
  std::string central_;
  // The file entry being written.
  std::string name_;
  uint16_t flags_ = 0;
  uint64_t entryOffset_ = 0;
  uint64_t dataBytes_ = 0;
  bool inFile_ = false;
  Status status_;
};

}  // namespace kestrune::engine
