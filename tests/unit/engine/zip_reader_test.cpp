/*
 * Tests ZipReader against archives built by hand or by ZipWriter, then opened from a scratch file.
 * Each test lays out the bytes, opens them through the fixture, and either expects the open to
 * fail or walks every entry with Next and Extract. Byte streams without a usable end record are
 * rejected with one fixed message. Stored and deflated entries come back in central-directory
 * order. A bad checksum, length or compression method shows up as that entry's extraction error.
 * ZIP64 records are read back to their real counts, sizes and offsets.
 */
#include "engine/zip_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "engine/os_file.h"
#include "engine/zip_writer.h"

namespace kestrune::engine {
namespace {

using testing::HandEntry;
using testing::HandZip;

// Opens bytes as a ZIP archive through a scratch file.
class ZipReaderTest : public ::testing::Test {
 protected:
  // Writes the bytes to "in.zip" in the scratch directory and opens a reader over them, passing
  // the byte count as the archive size.
  Result<ZipReader> OpenBytes(const std::string& bytes) {
    std::string path = dir_ / "in.zip";
    testing::WriteFile(path, bytes);
    // The descriptor is held in the fixture rather than a local so that it stays open while the
    // test uses the returned reader.
    fd_ = UniqueFd(::open(path.c_str(), O_RDONLY));
    return ZipReader::Open(fd_.get(), path, bytes.size());
  }

  // Every entry with its extracted bytes (or the extraction error).
  std::vector<std::pair<ZipEntry, Result<std::string>>> ReadAll(ZipReader& zip) {
    std::vector<std::pair<ZipEntry, Result<std::string>>> out;
    for (;;) {
      auto e = zip.Next();
      EXPECT_TRUE(e.ok()) << e;
      // Next yields an empty optional at the end of the archive. An error also ends the walk,
      // after the EXPECT above has recorded it.
      if (!e.ok() || !e->has_value()) break;
      StringSink sink;
      Status st = zip.Extract(**e, sink);
      // A failed extraction is stored beside its entry instead of stopping the loop, so one bad
      // entry does not hide the ones after it.
      out.emplace_back(**e, st.ok() ? Result<std::string>(sink.bytes()) : Result<std::string>(st.error()));
    }
    return out;
  }

  testing::ScratchDir dir_;
  UniqueFd fd_;
};

TEST_F(ZipReaderTest, BytesWithoutEndRecordAreNotAZip) {
  std::string valid = HandZip({testing::Stored("a", "x")});
  std::string cdOffsetPastEnd = HandZip({});
  // An archive with no entries is just the 22-byte end record. Byte 16 is the low byte of its
  // central-directory offset, so setting it to 0x7f points the directory past the end of the file.
  cdOffsetPastEnd[16] = 0x7f;
  // From left to right: empty input, short text, 21 zero bytes (one short of an end record),
  // arbitrary bytes, a valid archive cut by one byte, and the bad directory offset built above.
  for (const std::string& bytes : {std::string(), std::string("hello"), std::string(21, '\0'),
                                   testing::MixedBytes(300, 1), valid.substr(0, valid.size() - 1),
                                   cdOffsetPastEnd}) {
    auto r = OpenBytes(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "zip: not a valid zip file");
  }
}

TEST_F(ZipReaderTest, ReadsStoredAndDeflatedEntriesInCentralOrder) {
  std::string big = testing::MixedBytes(3 << 20, 5);  // spans several read blocks
  auto r = OpenBytes(HandZip({testing::Stored("s.txt", "stored bytes"), testing::Deflated("d/big", big),
                              testing::Stored("empty", ""), testing::Deflated("d/empty", "")},
                             "an archive comment"));
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r->entryCount(), 4u);
  auto all = ReadAll(*r);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].first.name, "s.txt");
  EXPECT_EQ(all[0].second, Result<std::string>("stored bytes"));
  EXPECT_EQ(all[1].first.name, "d/big");
  ASSERT_TRUE(all[1].second.ok()) << all[1].second;
  EXPECT_TRUE(*all[1].second == big);
  EXPECT_EQ(all[2].second, Result<std::string>(""));
  EXPECT_EQ(all[3].second, Result<std::string>(""));
}

TEST_F(ZipReaderTest, DataThatDoesNotMatchItsEntryIsAnError) {
  HandEntry badCrc = testing::Deflated("crc", "some data");
  badCrc.crc ^= 1;
  HandEntry storedBadCrc = testing::Stored("crc2", "some data");
  storedBadCrc.crc ^= 1;
  HandEntry bzip2 = testing::Stored("bz", "x");
  bzip2.method = 12;
  HandEntry longer = testing::Deflated("longer", "abc");
  longer.usize = 10;  // the data inflates to fewer bytes than recorded
  HandEntry shorter = testing::Deflated("shorter", "abcdef");
  shorter.usize = 2;
  HandEntry garbage = testing::Stored("garbage", "\xff\xff\xff\xff");
  // Bytes written as stored but labelled with method 8 (deflate) make the inflater fail on input
  // it cannot decode.
  garbage.method = 8;
  struct Case {
    HandEntry entry;
    std::string error;
  } cases[] = {
      {badCrc, "zip: checksum error"},
      {storedBadCrc, "zip: checksum error"},
      {bzip2, "zip: unsupported compression algorithm"},
      {longer, "unexpected EOF"},
      {shorter, "zip: not a valid zip file"},
      {garbage, "flate: corrupt input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.name);
    auto r = OpenBytes(HandZip({c.entry}));
    ASSERT_TRUE(r.ok()) << r;
    auto all = ReadAll(*r);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_FALSE(all[0].second.ok());
    EXPECT_EQ(all[0].second.error().text, c.error);
  }
}

TEST_F(ZipReaderTest, ReadsZip64RecordsBackToTheRealValues) {
  std::string big = testing::MixedBytes(5000, 2);
  StringSink sink;
  // Limits of 2 for counts and 1000 for sizes and offsets force ZIP64 records: there are three
  // entries, each file is 5000 bytes uncompressed, and the second file starts past offset 1000.
  ZipWriter zip(sink, ZipLimits{2, 1000});
  ASSERT_TRUE(zip.AddDirectory("d/").ok());
  for (const char* name : {"d/one", "d/two"}) {
    ASSERT_TRUE(zip.BeginFile(name, big.size()).ok());
    ASSERT_TRUE(zip.WriteFileData(testing::RawDeflate(big)).ok());
    ASSERT_TRUE(zip.EndFile(testing::Crc(big), big.size()).ok());
  }
  ASSERT_TRUE(zip.Finish().ok());

  auto r = OpenBytes(sink.bytes());
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r->entryCount(), 3u);
  auto all = ReadAll(*r);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].first.name, "d/two");
  EXPECT_GT(all[2].first.localHeaderOffset, 1000u);
  EXPECT_EQ(all[2].first.uncompressedSize, big.size());
  // Index 0 is the "d/" directory, so only entries 1 and 2 carry file data to compare.
  for (int i : {1, 2}) EXPECT_TRUE(all[i].second.ok() && *all[i].second == big) << all[i].second;
}

}  // namespace
}  // namespace kestrune::engine
