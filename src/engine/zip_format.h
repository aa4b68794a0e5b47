// Record signatures, field values and little-endian helpers of the ZIP file
// format, shared by the writer and the reader.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::engine::zipfmt {

// Signatures are read and written as little-endian 32-bit values at the start of each record.
inline constexpr uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr uint32_t kCentralHeaderSig = 0x02014b50;
inline constexpr uint32_t kDescriptorSig = 0x08074b50;
inline constexpr uint32_t kEndSig = 0x06054b50;
inline constexpr uint32_t kEnd64Sig = 0x06064b50;
inline constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
inline constexpr uint16_t kZip64ExtraId = 0x0001;

// Fixed sizes of each record before its variable-length name, extra field or comment.
inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr size_t kCentralHeaderSize = 46;
inline constexpr size_t kEndSize = 22;
inline constexpr size_t kEnd64Size = 56;
inline constexpr size_t kEnd64LocatorSize = 20;

// Bits of the general-purpose flag field; with kFlagDescriptor set, sizes and CRC follow the data
// instead of sitting in the local header.
inline constexpr uint16_t kFlagEncrypted = 1 << 0;
inline constexpr uint16_t kFlagDescriptor = 1 << 3;
inline constexpr uint16_t kFlagUtf8 = 1 << 11;

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;

inline constexpr uint16_t kVersion20 = 20;  // also "made by": MS-DOS host, version 2.0
inline constexpr uint16_t kVersion45 = 45;  // ZIP64

// Host systems, as found in the high byte of the version made by field.
inline constexpr uint8_t kHostMsDos = 0;
inline constexpr uint8_t kHostUnix = 3;
inline constexpr uint8_t kHostMacOsX = 19;
// MS-DOS attribute bits, in the low byte of the external attributes.
inline constexpr uint32_t kMsDosReadOnly = 0x01;
inline constexpr uint32_t kMsDosDirectory = 0x10;

// Appends the low byte first: Put16(b, 0x1234) appends 0x34 then 0x12.
inline void Put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v));
  b.push_back(static_cast<char>(v >> 8));
}
inline void Put32(std::string& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
inline void Put64(std::string& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}

// Bytes are taken as unsigned so a byte of 0x80 or more doesn't sign-extend; callers must ensure
// two readable bytes.
inline uint16_t Get16(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
inline uint32_t Get32(const char* p) { return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16); }
inline uint64_t Get64(const char* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }

}  // namespace kestrune::engine::zipfmt
