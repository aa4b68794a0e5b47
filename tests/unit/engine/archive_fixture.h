// Helpers shared by the archive tests: a scratch directory, whole-file
// reads and writes, a listing of a tree, and an independent parser of the
// raw ZIP records so that tests check the bytes, not our own reader.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune::engine::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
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
    if (rng() % 3 == 0) {
      for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(rng()));
    } else {
      s += kWords[rng() % 8];
      s.push_back(static_cast<char>(rng() % 4));
    }
  }
  s.resize(n);
  return s;
}

inline uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b.at(at)) | static_cast<uint8_t>(b.at(at + 1)) << 8);
}
inline uint32_t Le32(const std::string& b, size_t at) { return Le16(b, at) | uint32_t{Le16(b, at + 2)} << 16; }
inline uint64_t Le64(const std::string& b, size_t at) { return Le32(b, at) | uint64_t{Le32(b, at + 4)} << 32; }

// One entry as the raw central and local records give it.
struct RawEntry {
  std::string name;
  uint16_t madeBy, needed, flags, method, time, date;
  uint32_t crc, csize32, usize32, externalAttrs, offset32;
  uint16_t internalAttrs, commentLen;
  std::string extra;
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
  size_t end = z.size() - 22;
  EXPECT_EQ(Le32(z, end), 0x06054b50u);
  r.count = Le16(z, end + 10);
  r.cdSize = Le32(z, end + 12);
  r.cdOffset = Le32(z, end + 16);
  r.commentLen = Le16(z, end + 20);
  if (end >= 20 && Le32(z, end - 20) == 0x07064b50u) {
    r.zip64End = true;
    size_t rec = static_cast<size_t>(Le64(z, end - 12));
    EXPECT_EQ(Le32(z, rec), 0x06064b50u);
    r.count = Le64(z, rec + 32);
    r.cdSize = Le64(z, rec + 40);
    r.cdOffset = Le64(z, rec + 48);
  }
  size_t p = static_cast<size_t>(r.cdOffset);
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

}  // namespace kestrune::engine::testing
