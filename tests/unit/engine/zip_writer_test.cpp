/*
 * Tests ZipWriter by parsing its output byte by byte with ParseRawZip and reading fields with the
 * little-endian helpers. A writer receives directories and files (BeginFile, one or more
 * WriteFileData calls with raw deflate data, EndFile with CRC and size), then Finish, and sends
 * everything to a ByteSink. Passing lowered ZipLimits makes a small archive take the ZIP64 paths.
 * The tests pin the fixed header fields, the data-descriptor layout, the UTF-8 flag rule, and the
 * way the first sink error is kept.
 */
#include "engine/zip_writer.h"

#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "engine/os_file.h"
#include "engine/zip_reader.h"

namespace kestrune::engine {
namespace {

using testing::Le16;
using testing::Le32;
using testing::Le64;
using testing::ParseRawZip;

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
  StringSink sink;
  ZipWriter zip(sink);
  ASSERT_TRUE(zip.Finish().ok());
  // "PK\x05\x06" is the end-of-central-directory signature. The 18 zero bytes that follow give
  // zero entries, a zero directory size and offset, and no comment.
  EXPECT_EQ(sink.bytes(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(ZipWriter, DirectoryAndFileEntriesCarryTheFixedFields) {
  const std::string content = "hello hello hello";
  const std::string deflated = testing::RawDeflate(content);
  StringSink sink;
  ZipWriter zip(sink);
  ASSERT_TRUE(zip.AddDirectory("db/").ok());
  ASSERT_TRUE(zip.BeginFile("db/a.bson", content.size()).ok());
  // Data may come in several pieces.
  ASSERT_TRUE(zip.WriteFileData(deflated.substr(0, 3)).ok());
  ASSERT_TRUE(zip.WriteFileData(deflated.substr(3)).ok());
  ASSERT_TRUE(zip.EndFile(testing::Crc(content), content.size()).ok());
  ASSERT_TRUE(zip.Finish().ok());
  const std::string& z = sink.bytes();
  // bytesWritten counts every byte passed to the sink, headers and descriptors included.
  EXPECT_EQ(zip.bytesWritten(), z.size());

  auto raw = ParseRawZip(z);
  ASSERT_EQ(raw.entries.size(), 2u);
  EXPECT_FALSE(raw.zip64End);
  EXPECT_EQ(raw.commentLen, 0);
  for (const auto& e : raw.entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.madeBy, 20);
    EXPECT_EQ(e.needed, 20);
    EXPECT_EQ(e.localNeeded, 20);
    // All entries carry a zero DOS time and date, so the output does not depend on the clock.
    EXPECT_EQ(e.time | e.date | e.localTime | e.localDate, 0);
    EXPECT_EQ(e.extra, "");
    EXPECT_EQ(e.localExtraLen, 0);
    EXPECT_EQ(e.internalAttrs, 0);
    EXPECT_EQ(e.externalAttrs, 0u);
    EXPECT_EQ(e.commentLen, 0);
    // The local header leaves CRC and sizes at zero because the data descriptor after the data
    // carries them; the central directory holds the real values.
    EXPECT_EQ(e.localCrc | e.localCsize | e.localUsize, 0u);
    EXPECT_EQ(e.flags, e.localFlags);
    EXPECT_EQ(e.method, e.localMethod);
  }
  const auto& dir = raw.entries[0];
  EXPECT_EQ(dir.name, "db/");
  EXPECT_EQ(dir.method, 0);
  EXPECT_EQ(dir.flags, 0);
  EXPECT_EQ(dir.crc | dir.csize32 | dir.usize32, 0u);
  // No data and no descriptor: the next local header follows the name.
  EXPECT_EQ(raw.entries[1].offset, 30u + 3u);

  const auto& file = raw.entries[1];
  EXPECT_EQ(file.method, 8);
  // Flag bit 0x0008 marks a file entry whose CRC and sizes follow its data in a descriptor.
  // Directories are not flagged and have no descriptor.
  EXPECT_EQ(file.flags, 0x0008);
  EXPECT_EQ(file.crc, testing::Crc(content));
  EXPECT_EQ(file.csize, deflated.size());
  EXPECT_EQ(file.usize, content.size());
  // The 30-byte fixed local header is followed by the name. There is no local extra field, so the
  // compressed data begins right after the name.
  size_t data = file.offset + 30 + file.name.size();
  EXPECT_EQ(testing::RawInflate(z.substr(data, file.csize)), content);
  size_t desc = data + file.csize;
  EXPECT_EQ(z.substr(desc, 4), std::string("PK\x07\x08", 4));
  EXPECT_EQ(Le32(z, desc + 4), file.crc);
  EXPECT_EQ(Le32(z, desc + 8), file.csize);
  EXPECT_EQ(Le32(z, desc + 12), file.usize);
  // The 16-byte descriptor (signature, CRC, compressed size, uncompressed size) ends exactly where
  // the central directory starts.
  EXPECT_EQ(desc + 16, raw.cdOffset);
}

TEST(ZipWriter, Utf8FlagFollowsTheNameRule) {
  struct Case {
    std::string name;
    bool flag;
  } cases[] = {
      {"sales/orders.bson", false},
      {"brace}", false},             // U+007D is the last plain character
      {"tilde~", true},              // U+007E
      {"sales\\orders.bson", true},  // backslash
      {std::string("ctl\x1f", 4), true},
      {"caf\xc3\xa9", true},    // valid UTF-8 above U+007D
      {"caf\xe9", false},       // Latin-1: not UTF-8
      {"bad\xc0\xaf", false},   // overlong form
      {"cut\xe2\x82", false},   // truncated sequence
      {"\xed\xa0\x80", false},  // surrogate
  };
  // A name gets the flag only when it is valid UTF-8 and holds a character the plain set leaves
  // out (tilde, backslash, a control byte or a multi-byte sequence). Invalid UTF-8 is written
  // without the flag.
  for (const auto& c : cases) EXPECT_EQ(NeedsUtf8Flag(c.name), c.flag) << c.name;

  StringSink sink;
  ZipWriter zip(sink);
  ASSERT_TRUE(zip.AddDirectory("d\\e/").ok());
  ASSERT_TRUE(zip.BeginFile("plain", 0).ok());
  ASSERT_TRUE(zip.WriteFileData(testing::RawDeflate("")).ok());
  ASSERT_TRUE(zip.EndFile(0, 0).ok());
  ASSERT_TRUE(zip.Finish().ok());
  auto raw = ParseRawZip(sink.bytes());
  // The flag is set identically in the central and local headers. On a file it combines with the
  // descriptor bit; here "plain" needs only 0x0008.
  EXPECT_EQ(raw.entries[0].flags, 0x0800);
  EXPECT_EQ(raw.entries[0].localFlags, 0x0800);
  EXPECT_EQ(raw.entries[1].flags, 0x0008);
}

// With the ZIP64 thresholds lowered, a small archive takes every ZIP64 path:
// the extra field with only the overflowing values, 64-bit descriptor sizes,
// version needed 45, and the ZIP64 end records.
TEST(ZipWriter, Zip64RecordsWhereCountSizeOrOffsetOverflow) {
  const std::string big = testing::MixedBytes(3000, 9);
  const std::string small = "tiny";
  StringSink sink;
  // With max16 of 3, three entries already count as overflow, and with max32 of 1000, both the
  // 3000-byte file and any offset past 1000 do as well.
  ZipWriter zip(sink, ZipLimits{/*max16=*/3, /*max32=*/1000});
  ASSERT_TRUE(zip.AddDirectory("d/").ok());
  ASSERT_TRUE(zip.BeginFile("d/big", big.size()).ok());
  std::string bigDeflated = testing::RawDeflate(big);
  ASSERT_GE(bigDeflated.size(), 1000u);
  ASSERT_TRUE(zip.WriteFileData(bigDeflated).ok());
  ASSERT_TRUE(zip.EndFile(testing::Crc(big), big.size()).ok());
  ASSERT_TRUE(zip.BeginFile("d/small", small.size()).ok());  // lands past offset 1000
  ASSERT_TRUE(zip.WriteFileData(testing::RawDeflate(small)).ok());
  ASSERT_TRUE(zip.EndFile(testing::Crc(small), small.size()).ok());
  ASSERT_TRUE(zip.Finish().ok());
  const std::string& z = sink.bytes();

  auto raw = ParseRawZip(z);
  ASSERT_TRUE(raw.zip64End);
  EXPECT_EQ(raw.count, 3u);
  // The classic end record is the last 22 bytes. Its total-entries count sits at offset 10 and
  // holds 0xFFFF, sending readers to the ZIP64 end record.
  EXPECT_EQ(Le16(z, z.size() - 22 + 10), 0xFFFF);  // count overflowed the 16-bit slot
  ASSERT_EQ(raw.entries.size(), 3u);

  const auto& d = raw.entries[0];
  EXPECT_EQ(d.needed, 20);
  EXPECT_EQ(d.extra, "");

  const auto& b = raw.entries[1];
  EXPECT_EQ(b.needed, 45);
  EXPECT_EQ(b.localNeeded, 45);  // the file's size was known to need it
  EXPECT_EQ(b.usize32, 0xFFFFFFFFu);
  EXPECT_EQ(b.csize32, 0xFFFFFFFFu);
  // (the existing comment stands; no extra note)
  EXPECT_EQ(b.extra.size(), 4u + 16u);  // sizes only: the offset fits
  EXPECT_EQ(b.usize, big.size());
  EXPECT_EQ(b.csize, bigDeflated.size());
  // The descriptor directly follows the compressed data. With ZIP64 sizes it is 24 bytes:
  // signature, CRC, then 8-byte compressed and uncompressed sizes at +8 and +16.
  size_t desc = b.offset + 30 + b.name.size() + b.csize;
  EXPECT_EQ(Le32(z, desc), 0x08074b50u);
  EXPECT_EQ(Le64(z, desc + 8), b.csize);
  EXPECT_EQ(Le64(z, desc + 16), b.usize);
  EXPECT_EQ(desc + 24, raw.entries[2].offset);

  const auto& s = raw.entries[2];
  EXPECT_EQ(s.needed, 45);
  // The local header asks for version 20 because BeginFile got a size of 4, which fits. The
  // central header needs 45 only because the entry's offset overflowed.
  EXPECT_EQ(s.localNeeded, 20);
  EXPECT_EQ(s.usize32, small.size());
  EXPECT_EQ(s.offset32, 0xFFFFFFFFu);
  EXPECT_EQ(s.extra.size(), 4u + 8u);  // offset only
  size_t sdesc = s.offset + 30 + s.name.size() + s.csize;
  EXPECT_EQ(Le32(z, sdesc + 8), s.csize);  // 32-bit descriptor
  EXPECT_EQ(sdesc + 16, raw.cdOffset);
}

// A sink that accepts its first `ok` writes and fails every later one. `calls` counts every
// attempt, including the failed ones.
class FailAfter final : public ByteSink {
 public:
  explicit FailAfter(size_t ok) : ok_(ok) {}
  Status Write(std::string_view) override {
    ++calls;
    if (calls > ok_) return Error{"write x: Input/output error"};
    return Ok();
  }
  size_t calls = 0;

 private:
  size_t ok_;
};

TEST(ZipWriter, FirstWriteErrorSticksWithoutFurtherWrites) {
  FailAfter sink(1);
  ZipWriter zip(sink);
  ASSERT_TRUE(zip.AddDirectory("a/").ok());
  Status failed = zip.AddDirectory("b/");
  EXPECT_EQ(failed, Status(Error{"write x: Input/output error"}));
  EXPECT_EQ(zip.Finish(), failed);
  // Each AddDirectory goes to the sink as a single Write. The second call fails, and Finish
  // returns that stored error without writing again, so only two calls are made.
  EXPECT_EQ(sink.calls, 2u);
}

}  // namespace
}  // namespace kestrune::engine
