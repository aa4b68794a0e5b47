// Packing: the archive's bytes, and what is left on disk after success and
// after each kind of failure.
#include "engine/archive_pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive_fixture.h"
#include "engine/archive.h"

namespace kestrune::engine {
namespace {

namespace fs = std::filesystem;
using testing::ListTree;
using testing::ReadFile;
using testing::WriteFile;

using testing::Umask;

class PackTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir_;
  // The archive sits beside the dump with .zip.enc appended, the path compressAndEncryptBackup is
  // checked to write.
  std::string dump_ = dir_ / "backup_20240301_140509";
  std::string archive_ = dump_ + ".zip.enc";

  // The plain ZIP inside the archive.
  std::string OpenArchive(const std::string& key = "k") {
    auto plain = decryptData(key, ReadFile(archive_));
    EXPECT_TRUE(plain.ok()) << plain;
    // Returning an empty string on failure lets the caller's checks fail instead of dereferencing
    // an error.
    return plain.ok() ? *plain : std::string();
  }
};

TEST_F(PackTest, EmptyDumpGivesA50ByteArchiveAndIsRemoved) {
  fs::create_directories(dump_);
  ASSERT_TRUE(compressAndEncryptBackup("k", dump_).ok());
  EXPECT_FALSE(fs::exists(dump_));
  // 50 bytes is the 22-byte end record of a ZIP with no entries plus the 28 bytes of nonce and
  // tag.
  EXPECT_EQ(fs::file_size(archive_), 50u);
  EXPECT_EQ(OpenArchive(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(ListTree(dir_.path()), std::vector<std::string>{"backup_20240301_140509.zip.enc"});
}

TEST_F(PackTest, EntriesComeInWalkOrderWithTheFixedFields) {
  std::map<std::string, std::string> files = {
      {"b/y.bson", testing::MixedBytes(70000, 1)}, {"b/x.bson", "x"},
      {"a/b.bson", testing::MixedBytes(5000, 2)},  {"a/a.metadata.json", "{\"indexes\":[]}"},
      {"Admin/system.version.bson", ""},           {"oplog.bson", ""},
  };
  for (const auto& [name, data] : files) WriteFile(dump_ + "/" + name, data);
  ASSERT_TRUE(compressAndEncryptBackup("k", dump_).ok());

  std::string zip = OpenArchive();
  auto raw = testing::ParseRawZip(zip);
  // Names come in byte order, so uppercase Admin/ precedes a/. Each directory gets its own entry
  // just before its contents.
  EXPECT_EQ(testing::Names(raw), (std::vector<std::string>{"Admin/", "Admin/system.version.bson", "a/",
                                                           "a/a.metadata.json", "a/b.bson", "b/", "b/x.bson",
                                                           "b/y.bson", "oplog.bson"}));
  for (const auto& e : raw.entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.madeBy, 20);
    EXPECT_EQ(e.needed, 20);
    EXPECT_EQ(e.time | e.date, 0);
    EXPECT_EQ(e.externalAttrs, 0u);
    EXPECT_EQ(e.extra, "");
    // Directory entries carry no data, so method, flags, CRC and sizes are all zero.
    if (e.name.back() == '/') {
      EXPECT_EQ(e.method, 0);
      EXPECT_EQ(e.flags, 0);
      EXPECT_EQ(e.crc | e.csize | e.usize, 0u);
      continue;
    }
    const std::string& content = files.at(e.name);
    EXPECT_EQ(e.method, 8);
    // Flag bit 3 means CRC and sizes follow the data in a descriptor, whose signature is checked
    // right after the compressed bytes.
    EXPECT_EQ(e.flags, 0x0008);
    EXPECT_EQ(e.usize, content.size());
    EXPECT_EQ(e.crc, testing::Crc(content));
    // Data begins after the 30-byte local header and the name, because the extra field is empty,
    // as checked above.
    size_t data = e.offset + 30 + e.name.size();
    EXPECT_TRUE(testing::RawInflate(zip.substr(data, e.csize)) == content);
    EXPECT_EQ(zip.substr(data + e.csize, 4), std::string("PK\x07\x08", 4));
  }
  struct stat st {};
  ASSERT_EQ(::stat(archive_.c_str(), &st), 0);
  // Permission bits must equal 0644 with the process umask's bits removed.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~Umask());
  EXPECT_FALSE(fs::exists(dump_));
}

// Several chunks per file on several threads give the same bytes back.
TEST_F(PackTest, ChunkedParallelPackingRoundTrips) {
  std::string big = testing::MixedBytes(300000, 3);
  WriteFile(dump_ + "/db/big.bson", big);
  WriteFile(dump_ + "/db/small.bson", "s");
  PackOptions opts;
  opts.deflate = DeflateOptions{3, 8192, 5};
  ASSERT_TRUE(PackDirectory("k", dump_, archive_, opts).ok());
  EXPECT_TRUE(fs::exists(dump_));  // PackDirectory leaves the dump alone
  auto raw = testing::ParseRawZip(OpenArchive());
  // The entries are db/, db/big.bson and db/small.bson, so index 1 is the big file.
  ASSERT_EQ(raw.entries.size(), 3u);
  EXPECT_EQ(raw.entries[1].crc, testing::Crc(big));
  auto dir = decryptAndExtractBackup("k", archive_);
  ASSERT_TRUE(dir.ok()) << dir;
  EXPECT_TRUE(ReadFile(*dir + "/db/big.bson") == big);
}

// arrange breaks the prepared dump, the archive path or the options before packing; error builds
// the expected message from the real paths.
struct FailureCase {
  const char* what;
  std::function<void(const std::string& dump, const std::string& archive, PackOptions& opts)> arrange;
  std::function<std::string(const std::string& dump, const std::string& archive)> error;
};

// Every failure leaves the dump as it was and no archive, complete or partial.
TEST_F(PackTest, FailuresLeaveTheDumpAndNoArchive) {
  // Each case makes one step fail: stat of the dump, opening a file through a dangling symlink,
  // the GCM size limit, or the final rename onto a directory.
  std::vector<FailureCase> cases = {
      {"missing dump", [](auto& d, auto&, auto&) { fs::remove_all(d); },
       [](auto& d, auto&) { return "stat " + d + ": No such file or directory"; }},
      {"unreadable file",
       [](auto& d, auto&, auto&) { fs::create_symlink(d + "/nowhere", d + "/db/dangling.bson"); },
       [](auto& d, auto&) { return "open " + d + "/db/dangling.bson: No such file or directory"; }},
      {"archive too large for one nonce",
       [](auto&, auto&, PackOptions& o) { o.gcmLimit = 1000; },
       [](auto&, auto&) { return std::string("archive too large: AES-GCM seals at most 1000 bytes under one nonce"); }},
      {"archive path taken by a directory", [](auto&, auto& a, auto&) { fs::create_directories(a + "/inside"); },
       [](auto&, auto& a) { return std::string("rename ") + "*" + " " + a + ": Is a directory"; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir dir;
    std::string dump = dir / "backup_1";
    std::string archive = dump + ".zip.enc";
    WriteFile(dump + "/db/coll.bson", testing::MixedBytes(50000, 4));
    WriteFile(dump + "/db/coll.metadata.json", "{}");
    PackOptions opts;
    c.arrange(dump, archive, opts);
    auto before = ListTree(dump);
    Status st = PackDirectory("k", dump, archive, opts);
    ASSERT_FALSE(st.ok());
    std::string want = c.error(dump, archive);
    if (auto star = want.find('*'); star != std::string::npos) {
      // The temporary name is random: check the parts around it.
      EXPECT_EQ(st.error().text.substr(0, star), want.substr(0, star)) << st;
      EXPECT_TRUE(st.error().text.ends_with(want.substr(star + 1))) << st;
    } else {
      EXPECT_EQ(st.error().text, want);
    }
    EXPECT_EQ(ListTree(dump), before);
    // No hidden temporary file may remain next to the dump after a failure.
    EXPECT_TRUE(testing::HiddenFiles(dir.path()).empty());
    // In the directory case the archive path exists by design, so only the other cases check that
    // nothing was created.
    if (!fs::is_directory(archive)) {
      EXPECT_FALSE(fs::exists(archive));
    }
  }
}

TEST_F(PackTest, ArchiveIsReplacedWholeWhenItAlreadyExists) {
  WriteFile(dump_ + "/db/c.bson", "new contents");
  WriteFile(archive_, std::string(100000, 'o'));  // e.g. a run in the same second
  // Extraction below must see only the new dump's contents, not the old file's.
  ASSERT_TRUE(compressAndEncryptBackup("k", dump_).ok());
  auto dir = decryptAndExtractBackup("k", archive_);
  ASSERT_TRUE(dir.ok()) << dir;
  EXPECT_EQ(ReadFile(*dir + "/db/c.bson"), "new contents");
}

}  // namespace
}  // namespace kestrune::engine
