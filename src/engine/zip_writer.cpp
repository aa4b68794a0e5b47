/*
 * Writes a ZIP archive front to back through a ByteSink. Each entry's local header goes straight
 * out through Emit, and a file's Deflate data and data descriptor follow it; the entry's central
 * directory record builds up in central_. The caller adds entries by AddDirectory, or by
 * BeginFile, any number of WriteFileData calls and EndFile, and then calls Finish once, which
 * writes the directory and the end records. offset_ supplies every local header offset and the
 * directory offset, and the first failure sticks in status_.
 */
#include "engine/zip_writer.h"

#include <cassert>

#include "engine/zip_format.h"

namespace kestrune::engine {

using namespace zipfmt;

// Decodes one UTF-8 sequence at a time, taking its length from the lead byte, and returns false as
// soon as a sequence is malformed, so invalid UTF-8 never gets the flag. Example: "é" is C3 A9,
// and the continuation turns the lead's 0x03 into (0x03 << 6) | 0x29 = 0xE9, above 0x7D, so the
// result is true; "a/b" gives false.
bool NeedsUtf8Flag(std::string_view name) {
  bool special = false;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  size_t n = name.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by sequence length: C0 80 decodes to 0, below kMin[2] = 0x80, and is
    // rejected.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x20 || cp > 0x7D || cp == '\\') special = true;
    i += len;
  }
  return special;
}

ZipWriter::ZipWriter(ByteSink& out, ZipLimits limits) : out_(out), limits_(limits) {}

// Once a write fails, status_ keeps the error and every later call returns it without writing.
// offset_ grows only on success, so it stays the position of the next byte.
Status ZipWriter::Emit(std::string_view bytes) {
  if (!status_.ok()) return status_;
  status_ = out_.Write(bytes);
  if (status_.ok()) offset_ += bytes.size();
  return status_;
}

namespace {

std::string LocalHeader(std::string_view name, uint16_t version, uint16_t flags, uint16_t method) {
  std::string h;
  h.reserve(kLocalHeaderSize + name.size());
  Put32(h, kLocalHeaderSig);
  Put16(h, version);
  Put16(h, flags);
  Put16(h, method);
  Put16(h, 0);  // time
  Put16(h, 0);  // date
  Put32(h, 0);  // CRC-32, sizes: zero here (in the descriptor or none)
  Put32(h, 0);
  Put32(h, 0);
  Put16(h, static_cast<uint16_t>(name.size()));
  Put16(h, 0);  // extra field length
  h.append(name);
  return h;
}

}  // namespace

// A value moves to the ZIP64 extra when it reaches max32, not only past it, because an all-ones
// 32-bit slot is the marker that says the value is in the extra.
void ZipWriter::AddCentralRecord(std::string_view name, uint16_t flags, uint16_t method, uint32_t crc,
                                 uint64_t csize, uint64_t usize, uint64_t offset) {
  // ZIP64 extra: only the fields whose 32-bit slot overflows, in this order.
  std::string extra;
  if (usize >= limits_.max32) Put64(extra, usize);
  if (csize >= limits_.max32) Put64(extra, csize);
  if (offset >= limits_.max32) Put64(extra, offset);
  std::string& c = central_;
  Put32(c, kCentralHeaderSig);
  Put16(c, kVersion20);  // made by
  Put16(c, extra.empty() ? kVersion20 : kVersion45);
  Put16(c, flags);
  Put16(c, method);
  Put16(c, 0);
  Put16(c, 0);
  Put32(c, crc);
  Put32(c, csize >= limits_.max32 ? 0xFFFFFFFF : static_cast<uint32_t>(csize));
  Put32(c, usize >= limits_.max32 ? 0xFFFFFFFF : static_cast<uint32_t>(usize));
  Put16(c, static_cast<uint16_t>(name.size()));
  // The length also counts the 4-byte extra header (ID and size): one overflowing field gives 8
  // data bytes and a length of 12.
  Put16(c, static_cast<uint16_t>(extra.empty() ? 0 : extra.size() + 4));
  Put16(c, 0);  // comment length
  Put16(c, 0);  // disk number start
  Put16(c, 0);  // internal attributes
  Put32(c, 0);  // external attributes
  Put32(c, offset >= limits_.max32 ? 0xFFFFFFFF : static_cast<uint32_t>(offset));
  c.append(name);
  if (!extra.empty()) {
    Put16(c, kZip64ExtraId);
    Put16(c, static_cast<uint16_t>(extra.size()));
    c.append(extra);
  }
  ++entries_;
}

// offset is taken before the header goes out, because Emit advances offset_. A name that is too
// long is also stored in status_, so every later write fails with it.
Status ZipWriter::AddDirectory(std::string_view name) {
  assert(!inFile_);
  if (name.size() > 0xFFFF) return status_ = Error{"zip: entry name too long: " + std::string(name)};
  uint16_t flags = NeedsUtf8Flag(name) ? kFlagUtf8 : 0;
  uint64_t offset = offset_;
  Status st = Emit(LocalHeader(name, kVersion20, flags, kMethodStored));
  if (!st.ok()) return st;
  AddCentralRecord(name, flags, kMethodStored, 0, 0, 0, offset);
  return Ok();
}

Status ZipWriter::BeginFile(std::string_view name, uint64_t expectedSize) {
  assert(!inFile_);
  if (name.size() > 0xFFFF) return status_ = Error{"zip: entry name too long: " + std::string(name)};
  name_.assign(name);
  // Bit 3 is always set for files, so the local header's CRC and sizes stay zero and EndFile's
  // descriptor carries them.
  flags_ = kFlagDescriptor | (NeedsUtf8Flag(name) ? kFlagUtf8 : 0);
  entryOffset_ = offset_;
  dataBytes_ = 0;
  inFile_ = true;
  uint16_t version = expectedSize >= limits_.max32 ? kVersion45 : kVersion20;
  return Emit(LocalHeader(name, version, flags_, kMethodDeflate));
}

Status ZipWriter::WriteFileData(std::string_view deflated) {
  assert(inFile_);
  Status st = Emit(deflated);
  // Only bytes actually written are counted, and the total becomes the entry's compressed size.
  if (st.ok()) dataBytes_ += deflated.size();
  return st;
}

Status ZipWriter::EndFile(uint32_t crc32, uint64_t uncompressedSize) {
  assert(inFile_);
  inFile_ = false;
  // The descriptor switches to 64-bit sizes when either size reaches max32. The central record
  // decides ZIP64 separately for each field.
  bool zip64 = uncompressedSize >= limits_.max32 || dataBytes_ >= limits_.max32;
  std::string d;
  Put32(d, kDescriptorSig);
  Put32(d, crc32);
  if (zip64) {
    Put64(d, dataBytes_);
    Put64(d, uncompressedSize);
  } else {
    Put32(d, static_cast<uint32_t>(dataBytes_));
    Put32(d, static_cast<uint32_t>(uncompressedSize));
  }
  Status st = Emit(d);
  if (!st.ok()) return st;
  AddCentralRecord(name_, flags_, kMethodDeflate, crc32, dataBytes_, uncompressedSize, entryOffset_);
  return Ok();
}

Status ZipWriter::Finish() {
  assert(!inFile_);
  uint64_t cdOffset = offset_;
  uint64_t cdSize = central_.size();
  Status st = Emit(central_);
  if (!st.ok()) return st;
  // Swapping with an empty string releases the buffer's memory, which clear() would keep.
  std::string().swap(central_);

  bool countOver = entries_ >= limits_.max16;
  bool sizeOver = cdSize >= limits_.max32;
  bool offsetOver = cdOffset >= limits_.max32;
  std::string e;
  if (countOver || sizeOver || offsetOver) {
    // The ZIP64 end record starts right after the central directory, and the locator that follows
    // points back to it.
    uint64_t end64Offset = offset_;
    Put32(e, kEnd64Sig);
    // The size field leaves out the 12 bytes of the signature and the size field itself.
    Put64(e, kEnd64Size - 12);
    Put16(e, kVersion20);  // made by
    Put16(e, kVersion45);  // needed
    Put32(e, 0);           // this disk
    Put32(e, 0);           // disk with the central directory
    Put64(e, entries_);
    Put64(e, entries_);
    Put64(e, cdSize);
    Put64(e, cdOffset);
    Put32(e, kEnd64LocatorSig);
    Put32(e, 0);
    Put64(e, end64Offset);
    Put32(e, 1);  // total disks
  }
  // A value that overflowed into the ZIP64 record leaves all ones in its classic slot.
  uint16_t count16 = countOver ? 0xFFFF : static_cast<uint16_t>(entries_);
  Put32(e, kEndSig);
  Put16(e, 0);
  Put16(e, 0);
  Put16(e, count16);
  Put16(e, count16);
  Put32(e, sizeOver ? 0xFFFFFFFF : static_cast<uint32_t>(cdSize));
  Put32(e, offsetOver ? 0xFFFFFFFF : static_cast<uint32_t>(cdOffset));
  Put16(e, 0);  // comment length
  return Emit(e);
}

}  // namespace kestrune::engine
