// Helpers shared by the archive tests: a scratch directory, whole-file
// reads and writes, a listing of a tree, and an independent parser of the
// raw ZIP records so that tests check the bytes, not our own reader.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/zip_format.h"

namespace kestrune::engine::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable string that outlives
  // the call.
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-archive-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  // Parents are created first so a nested dump path can be written in one call; trunc replaces any
  // existing file.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Relative paths below root, directories with a trailing "/", sorted.
inline std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // Directories get a trailing slash so that a listing tells them apart from files.
    out.push_back(e.is_directory() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Files in dir whose names start with "." (temporary files of the packer
// and unpacker are hidden).
inline std::vector<std::string> HiddenFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n[0] == '.') out.push_back(n);
  }
  return out;
}

// Bytes that Deflate can shrink only a little, as BSON with random ids does.
inline std::string MixedBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* kWords[] = {"orders", "customer", "status", "shipped", "amount", "currency", "EUR", "sku"};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    // About a third of the time eight random bytes are appended. Otherwise a word plus one byte
    // from 0 to 3 is appended, giving repeats but little that compresses well.
    if (rng() % 3 == 0) {
      for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(rng()));
    } else {
      s += kWords[rng() % 8];
      s.push_back(static_cast<char>(rng() % 4));
    }
  }
  // The last piece may overshoot n, so the string is cut to exactly n bytes. The same seed always
  // gives the same bytes.
  s.resize(n);
  return s;
}

inline uint16_t Le16(const std::string& b, size_t at) {
  // Bytes are cast to uint8_t first so that high bytes do not sign-extend, and at() throws rather
  // than read past the end.
  return static_cast<uint16_t>(static_cast<uint8_t>(b.at(at)) | static_cast<uint8_t>(b.at(at + 1)) << 8);
}
// Wider values are built from two little-endian halves, the low half first.
inline uint32_t Le32(const std::string& b, size_t at) { return Le16(b, at) | uint32_t{Le16(b, at + 2)} << 16; }
inline uint64_t Le64(const std::string& b, size_t at) { return Le32(b, at) | uint64_t{Le32(b, at + 4)} << 32; }

// One entry as the raw central and local records give it.
struct RawEntry {
  std::string name;
  uint16_t madeBy, needed, flags, method, time, date;
  uint32_t crc, csize32, usize32, externalAttrs, offset32;
  uint16_t internalAttrs, commentLen;
  std::string extra;
  // These start as the 32-bit fields and are replaced from the ZIP64 extra block when those fields
  // are saturated.
  uint64_t usize, csize, offset;  // with ZIP64 values applied
  // Local header
  uint16_t localNeeded, localFlags, localMethod, localTime, localDate, localExtraLen;
  uint32_t localCrc, localCsize, localUsize;
};

struct RawZip {
  std::vector<RawEntry> entries;
  uint64_t cdOffset = 0, cdSize = 0, count = 0;
  bool zip64End = false;
  uint16_t commentLen = 0;
};

// Parses an archive without comment the way the format describes it.
inline RawZip ParseRawZip(const std::string& z) {
  RawZip r;
  // Without an archive comment, the end record is the last 22 bytes. A comment would shift it and
  // fail the signature check.
  size_t end = z.size() - 22;
  EXPECT_EQ(Le32(z, end), 0x06054b50u);
  r.count = Le16(z, end + 10);
  r.cdSize = Le32(z, end + 12);
  r.cdOffset = Le32(z, end + 16);
  r.commentLen = Le16(z, end + 20);
  // The ZIP64 locator sits 20 bytes before the end record. Its 8-byte field at locator offset 8
  // (end-12) gives the start of the ZIP64 end record.
  if (end >= 20 && Le32(z, end - 20) == 0x07064b50u) {
    r.zip64End = true;
    size_t rec = static_cast<size_t>(Le64(z, end - 12));
    EXPECT_EQ(Le32(z, rec), 0x06064b50u);
    // The ZIP64 record's 64-bit entry count, directory size and directory offset replace the
    // narrower values read above.
    r.count = Le64(z, rec + 32);
    r.cdSize = Le64(z, rec + 40);
    r.cdOffset = Le64(z, rec + 48);
  }
  size_t p = static_cast<size_t>(r.cdOffset);
  // Each central header has 46 fixed bytes, then the name, extra field and comment, whose lengths
  // give the step to the next header.
  for (uint64_t i = 0; i < r.count; ++i) {
    EXPECT_EQ(Le32(z, p), 0x02014b50u);
    RawEntry e{};
    e.madeBy = Le16(z, p + 4);
    e.needed = Le16(z, p + 6);
    e.flags = Le16(z, p + 8);
    e.method = Le16(z, p + 10);
    e.time = Le16(z, p + 12);
    e.date = Le16(z, p + 14);
    e.crc = Le32(z, p + 16);
    e.csize32 = Le32(z, p + 20);
    e.usize32 = Le32(z, p + 24);
    size_t n = Le16(z, p + 28), x = Le16(z, p + 30);
    e.commentLen = Le16(z, p + 32);
    e.internalAttrs = Le16(z, p + 36);
    e.externalAttrs = Le32(z, p + 38);
    e.offset32 = Le32(z, p + 42);
    e.name = z.substr(p + 46, n);
    e.extra = z.substr(p + 46 + n, x);
    e.usize = e.usize32, e.csize = e.csize32, e.offset = e.offset32;
    // The ZIP64 extra block (id 1) lists only the values whose 32-bit field is all ones, in the
    // order uncompressed size, compressed size, offset. The check below requires the block's
    // declared length to equal what was consumed.
    if (e.extra.size() >= 4 && Le16(e.extra, 0) == 1) {
      size_t f = 4;
      for (uint64_t* v : {&e.usize, &e.csize, &e.offset}) {
        if (*v == 0xFFFFFFFF) {
          *v = Le64(e.extra, f);
          f += 8;
        }
      }
      EXPECT_EQ(f, 4u + Le16(e.extra, 2));
    }
    // The local header is reached through the central offset. Its name follows 30 fixed bytes,
    // with the length at +26, and must match the central name.
    size_t l = static_cast<size_t>(e.offset);
    EXPECT_EQ(Le32(z, l), 0x04034b50u);
    e.localNeeded = Le16(z, l + 4);
    e.localFlags = Le16(z, l + 6);
    e.localMethod = Le16(z, l + 8);
    e.localTime = Le16(z, l + 10);
    e.localDate = Le16(z, l + 12);
    e.localCrc = Le32(z, l + 14);
    e.localCsize = Le32(z, l + 18);
    e.localUsize = Le32(z, l + 22);
    e.localExtraLen = Le16(z, l + 28);
    EXPECT_EQ(z.substr(l + 30, Le16(z, l + 26)), e.name);
    r.entries.push_back(e);
    p += 46 + n + x + e.commentLen;
  }
  return r;
}

inline std::vector<std::string> Names(const RawZip& r) {
  std::vector<std::string> out;
  for (auto& e : r.entries) out.push_back(e.name);
  return out;
}

inline uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

// One-shot raw Deflate (no zlib or gzip wrapper).
inline std::string RawDeflate(const std::string& in, int level = 5) {
  z_stream z{};
  // Negative window bits request raw Deflate with a 32 KiB window; memory level 8 and the default
  // strategy are zlib's usual settings.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus slack lets a single Z_FINISH call end the stream, which the EXPECT below
  // checks.
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Inflates one complete raw Deflate stream; nullopt if it is not one.
inline std::optional<std::string> RawInflate(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Inflate in 64 KiB pieces. Z_BUF_ERROR means no progress was possible, so the input ended
  // before the stream did.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR) break;
  }
  // Bytes left over after the stream ends also count as failure, so only an exact single stream is
  // accepted.
  bool complete = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!complete) return std::nullopt;
  return out;
}

// An entry for HandZip: written by hand so tests can give any method, CRC
// or attributes.
struct HandEntry {
  std::string name;
  std::string data;        // stored as given (already compressed when method 8)
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t usize = 0;
  uint16_t madeBy = 20;
  uint32_t externalAttrs = 0;
};

inline HandEntry Stored(std::string name, std::string data) {
  HandEntry e{std::move(name), data, 0, Crc(data), data.size()};
  return e;
}

inline HandEntry Deflated(std::string name, const std::string& data) {
  // data holds the compressed bytes, while crc and usize describe the uncompressed input, as a ZIP
  // entry records them.
  HandEntry e{std::move(name), RawDeflate(data), 8, Crc(data), data.size()};
  return e;
}

using zipfmt::Put16;
using zipfmt::Put32;

// The process's file-creation mask, read without changing it for good.
inline mode_t Umask() {
  // umask can be read only by setting it, so it is set to 0 and put straight back.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// A plain ZIP archive (no descriptors, no ZIP64) with an optional comment.
inline std::string HandZip(const std::vector<HandEntry>& entries, const std::string& comment = "") {
  std::string z, cd;
  for (const HandEntry& e : entries) {
    uint32_t off = static_cast<uint32_t>(z.size());
    // One pass writes the local header into z and the central header into cd, since they share
    // most fields. The central one adds madeBy before the version. After the lengths it adds
    // comment length, disk, internal and external attributes and the local offset.
    for (std::string* b : {&z, &cd}) {
      bool central = b == &cd;
      Put32(*b, central ? 0x02014b50 : 0x04034b50);
      if (central) Put16(*b, e.madeBy);
      Put16(*b, 20);
      Put16(*b, 0);
      Put16(*b, e.method);
      Put32(*b, 0);
      Put32(*b, e.crc);
      Put32(*b, static_cast<uint32_t>(e.data.size()));
      Put32(*b, static_cast<uint32_t>(e.usize));
      Put16(*b, static_cast<uint16_t>(e.name.size()));
      Put16(*b, 0);
      if (central) {
        Put16(*b, 0);
        Put16(*b, 0);
        Put16(*b, 0);
        Put32(*b, e.externalAttrs);
        Put32(*b, off);
      }
      *b += e.name;
    }
    // File data follows only the local header; the central directory is appended after all
    // entries.
    z += e.data;
  }
  uint32_t cdOff = static_cast<uint32_t>(z.size());
  z += cd;
  Put32(z, 0x06054b50);
  // This 32-bit zero fills both disk-number fields. The entry count is then written twice, for
  // this disk and in total.
  Put32(z, 0);
  Put16(z, static_cast<uint16_t>(entries.size()));
  Put16(z, static_cast<uint16_t>(entries.size()));
  Put32(z, static_cast<uint32_t>(cd.size()));
  Put32(z, cdOff);
  Put16(z, static_cast<uint16_t>(comment.size()));
  z += comment;
  return z;
}

}  // namespace kestrune::engine::testing
