// Unpacking: what lands in the extraction directory, and that nothing else
// is ever created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive_fixture.h"
#include "engine/archive.h"

namespace kestrune::engine {
namespace {

namespace fs = std::filesystem;
using testing::Deflated;
using testing::HandZip;
using testing::ListTree;
using testing::ReadFile;
using testing::Stored;
using testing::WriteFile;

using testing::Umask;

// Masks st_mode with 07777, so only the permission, set-id and sticky bits are compared and the
// file-type bits are dropped. If stat fails, the failure is reported with the path and the
// zero-initialised mode is returned.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Fixture that puts the archive path and its extraction directory in a fresh scratch directory.
// extractDir_ is the archive name with ".zip.enc" replaced by "_temp", the mapping that
// ExtractionDirectoryNaming checks.
class UnpackTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir_;
  // dir_ is declared before archive_ and extractDir_, so it is built first and both paths can be
  // derived from it.
  std::string archive_ = dir_ / "backup_20240301_140509.zip.enc";
  std::string extractDir_ = dir_ / "backup_20240301_140509_temp";

  // Seals the given ZIP bytes with encryptData under key and writes them as the archive. An ASSERT
  // inside this void helper only returns from the helper, not from the calling test.
  void Seal(const std::string& zip, const std::string& key = "k") {
    auto sealed = encryptData(key, zip);
    ASSERT_TRUE(sealed.ok());
    WriteFile(archive_, *sealed);
  }

  // Only the archive is in the folder: no extraction directory, no temporary file.
  void ExpectNothingCreated() { EXPECT_EQ(ListTree(dir_.path()), std::vector<std::string>{BaseName()}); }
  // Only the file name is kept, because ListTree reports names relative to the listed root.
  std::string BaseName() const { return fs::path(archive_).filename().string(); }
};

// Packs a real dump with compressAndEncryptBackup and unpacks it again. The dump has a 2 MiB file
// (2 << 20), empty files, a nested path and an empty directory. The unpacked result must match the
// listing and the contents, and must carry default modes.
TEST_F(UnpackTest, PackedDumpRoundTripsWithModes) {
  std::string dump = dir_ / "backup_20240301_140509";
  std::map<std::string, std::string> files = {
      {"shop/orders.bson", testing::MixedBytes(2 << 20, 1)},
      {"shop/orders.metadata.json", "{}"},
      {"shop/empty.bson", ""},
      {"crm/notes/deep/n.bson", testing::MixedBytes(777, 2)},
      {"oplog.bson", ""},
  };
  for (const auto& [n, d] : files) WriteFile(dump + "/" + n, d);
  fs::create_directories(dump + "/emptydb");
  // This source listing, directories included, is what the unpacked tree must reproduce exactly.
  auto tree = ListTree(dump);
  ASSERT_TRUE(compressAndEncryptBackup("k", dump).ok());

  auto dir = decryptAndExtractBackup("k", archive_);
  ASSERT_TRUE(dir.ok()) << dir;
  EXPECT_EQ(*dir, extractDir_);
  EXPECT_EQ(ListTree(*dir), tree);
  for (const auto& [n, d] : files) {
    EXPECT_TRUE(ReadFile(*dir + "/" + n) == d) << n;
    // Files come back as 0666 and directories as 0755, each narrowed by the process umask. For
    // example, a umask of 022 gives 0644 and 0755.
    EXPECT_EQ(ModeOf(*dir + "/" + n), 0666 & ~Umask()) << n;
  }
  EXPECT_EQ(ModeOf(*dir + "/emptydb"), 0755 & ~Umask());
  EXPECT_EQ(ModeOf(*dir + "/crm/notes"), 0755 & ~Umask());
  EXPECT_TRUE(testing::HiddenFiles(dir_.path()).empty());  // the temporary file is gone
}

// A ZIP with no entries still unpacks successfully and leaves only the empty extraction directory
// beside the archive.
TEST_F(UnpackTest, EmptyArchiveCreatesOnlyTheEmptyDirectory) {
  Seal(HandZip({}));
  auto dir = decryptAndExtractBackup("k", archive_);
  ASSERT_TRUE(dir.ok()) << dir;
  EXPECT_EQ(ListTree(dir_.path()), (std::vector<std::string>{BaseName(), "backup_20240301_140509_temp/"}));
}

// Each case rewrites the archive from one sealed ZIP and expects a decryption error. Input of 11
// bytes or fewer is "too short", while 12 and 27 bytes already reach authentication.
// Authentication also fails for a one-byte cut, a flipped bit or another key. After every case the
// folder must hold only the archive.
TEST_F(UnpackTest, ArchivesThatDoNotOpenCreateNothing) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& sealed)> bytes;
    std::string key;
    std::string error;
  } cases[] = {
      {"0 bytes", [](auto&) { return std::string(); }, "k", "ciphertext too short"},
      {"11 bytes", [](auto& s) { return s.substr(0, 11); }, "k", "ciphertext too short"},
      {"12 bytes", [](auto& s) { return s.substr(0, 12); }, "k", "cipher: message authentication failed"},
      {"27 bytes", [](auto& s) { return s.substr(0, 27); }, "k", "cipher: message authentication failed"},
      {"cut", [](auto& s) { return s.substr(0, s.size() - 1); }, "k", "cipher: message authentication failed"},
      {"damaged", [](auto& s) { std::string b = s; b[b.size() / 2] ^= 4; return b; }, "k",
       "cipher: message authentication failed"},
      {"another key", [](auto& s) { return s; }, "other", "cipher: message authentication failed"},
  };
  auto sealed = encryptData("k", HandZip({Deflated("db/c.bson", testing::MixedBytes(3 << 20, 3))}));
  ASSERT_TRUE(sealed.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(archive_, c.bytes(*sealed));
    auto r = decryptAndExtractBackup(c.key, archive_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
    ExpectNothingCreated();
  }
}

// Here decryption succeeds and the ZIP reader refuses the plaintext, yet the extraction directory
// must still not be made.
TEST_F(UnpackTest, SealedBytesThatAreNoZipCreateNothing) {
  Seal("these bytes open fine but are no ZIP archive at all");
  auto r = decryptAndExtractBackup("k", archive_);
  EXPECT_EQ(r, Result<std::string>(Error{"zip: not a valid zip file"}));
  ExpectNothingCreated();
}

// The error text is "open ", the path as given, then the system message.
TEST_F(UnpackTest, MissingArchiveIsTheOpenError) {
  auto r = decryptAndExtractBackup("k", dir_ / "gone.zip.enc");
  EXPECT_EQ(r, Result<std::string>(Error{"open " + (dir_ / "gone.zip.enc") + ": No such file or directory"}));
}

// ExtractionDirFor strips one trailing ".zip.enc" and appends "_temp". A lone ".zip", a lone
// ".enc" or an upper-case ending is kept whole, and ".zip.enc" alone yields the relative name
// "_temp".
TEST_F(UnpackTest, ExtractionDirectoryNaming) {
  struct Case {
    const char* archive;
    const char* dir;
  } cases[] = {
      {"/b/backup_20240301_140509.zip.enc", "/b/backup_20240301_140509_temp"},
      {"/b/backup.enc", "/b/backup.enc_temp"},
      {"/b/backup.zip", "/b/backup.zip_temp"},
      {"/b/a.zip.enc.zip.enc", "/b/a.zip.enc_temp"},
      {".zip.enc", "_temp"},
      {"/b/x.ZIP.ENC", "/b/x.ZIP.ENC_temp"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractionDirFor(c.archive), c.dir) << c.archive;

  // End to end for an archive named only ".enc".
  archive_ = dir_ / "legacy.enc";
  // archive_ was just repointed, so Seal and the unpack both use "legacy.enc"; extractDir_ still
  // names the old directory and is not used here.
  Seal(HandZip({Stored("f", "data")}));
  auto dir = decryptAndExtractBackup("k", archive_);
  ASSERT_TRUE(dir.ok()) << dir;
  EXPECT_EQ(*dir, dir_ / "legacy.enc_temp");
  EXPECT_EQ(ReadFile(*dir + "/f"), "data");
}

TEST_F(UnpackTest, LeftoverExtractionDirectoryIsReused) {
  WriteFile(extractDir_ + "/db/coll.bson", "stale longer contents");
  WriteFile(extractDir_ + "/db/other.bson", "left from last time");
  // An entry overwrites the same-named file, truncating the longer stale contents. Files the
  // archive does not mention stay, and a "db/" entry for an existing directory is not an error.
  Seal(HandZip({Stored("db/", ""), Deflated("db/coll.bson", "fresh")}));
  auto dir = decryptAndExtractBackup("k", archive_);
  ASSERT_TRUE(dir.ok()) << dir;
  EXPECT_EQ(ReadFile(extractDir_ + "/db/coll.bson"), "fresh");
  EXPECT_EQ(ReadFile(extractDir_ + "/db/other.bson"), "left from last time");
}

// For each escaping name, extraction stops at that entry: the entry before it is written and the
// one after is not. The error quotes the raw name, backslashes included. remove_all clears the
// previous iteration's output first.
TEST_F(UnpackTest, EntryLeadingOutsideStopsTheUnpackingAndNamesIt) {
  for (std::string bad : {"../escape.bson", "..\\escape.bson", "db/../../escape.bson"}) {
    SCOPED_TRACE(bad);
    fs::remove_all(extractDir_);
    Seal(HandZip({Deflated("db/first.bson", "one"), Deflated(bad, "evil"), Deflated("db/later.bson", "two")}));
    auto r = decryptAndExtractBackup("k", archive_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "zip: entry \"" + bad + "\" would be written outside the extraction directory");
    // Entries before it stay, nothing lands outside, nothing after it is written.
    EXPECT_EQ(ListTree(extractDir_), (std::vector<std::string>{"db/", "db/first.bson"}));
    // The archive, the extraction directory, db/ and db/first.bson.
    EXPECT_EQ(ListTree(dir_.path()).size(), 4u);  // archive, directory, its two children
    EXPECT_FALSE(fs::exists(dir_ / "escape.bson"));
  }
}

// Backslashes in names become directory separators, and parents such as hr/ and hr/staff/ are
// created even though they have no entries of their own.
TEST_F(UnpackTest, BackslashNamesFromWindowsBecomeSubdirectories) {
  Seal(HandZip({Stored("sales/", ""), Deflated("sales\\orders.bson", "o"), Deflated("hr\\staff\\people.bson", "p")}));
  auto dir = decryptAndExtractBackup("k", archive_);
  ASSERT_TRUE(dir.ok()) << dir;
  EXPECT_EQ(ListTree(*dir), (std::vector<std::string>{"hr/", "hr/staff/", "hr/staff/people.bson", "sales/",
                                                      "sales/orders.bson"}));
}

// A corrupted stored CRC surfaces as the reader's checksum error unchanged. The earlier good entry
// stays, and no hidden temporary file is left behind.
TEST_F(UnpackTest, DamagedEntryFailsWithTheReadersError) {
  testing::HandEntry bad = Deflated("db/bad.bson", "payload");
  bad.crc ^= 0xFF;
  Seal(HandZip({Deflated("db/good.bson", "fine"), bad}));
  auto r = decryptAndExtractBackup("k", archive_);
  EXPECT_EQ(r, Result<std::string>(Error{"zip: checksum error"}));
  EXPECT_EQ(ReadFile(extractDir_ + "/db/good.bson"), "fine");
  EXPECT_TRUE(testing::HiddenFiles(dir_.path()).empty());
}

// More files than worker slots, several with the same target: the last
// entry for a name wins, as in a one-by-one extraction.
TEST_F(UnpackTest, ManyEntriesAndRepeatedNamesKeepArchiveOrder) {
  // 300 files spread over db0 to db6 by i % 7, plus "same.bson" at i = 0, 50, …, 250, which is six
  // writes to one name. The listing is 300 files, 7 directories and one same.bson, and the last
  // write, "version 250", must win.
  std::vector<testing::HandEntry> entries;
  for (int i = 0; i < 300; ++i) {
    entries.push_back(Deflated("db" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bson",
                               testing::MixedBytes(static_cast<size_t>(i * 37), static_cast<uint32_t>(i))));
    if (i % 50 == 0) entries.push_back(Deflated("same.bson", "version " + std::to_string(i)));
  }
  Seal(HandZip(entries));
  auto dir = decryptAndExtractBackup("k", archive_);
  ASSERT_TRUE(dir.ok()) << dir;
  EXPECT_EQ(ListTree(*dir).size(), 300u + 7u + 1u);
  EXPECT_EQ(ReadFile(*dir + "/same.bson"), "version 250");
  // File 299 lands in db5 because 299 % 7 = 5, and it holds 299 * 37 = 11063 bytes.
  EXPECT_TRUE(ReadFile(*dir + "/db5/f299.bson") == testing::MixedBytes(299 * 37, 299));
}

}  // namespace
}  // namespace kestrune::engine
