/*
 * Checks the pure path helpers used while extracting. CleanPath normalises paths lexically, and
 * ResolveEntryTarget joins an entry name onto the extraction directory, refusing any result that
 * leaves it. The remaining checks cover how an entry's kind and file mode follow from its name,
 * its host and its external attributes.
 */
#include "engine/extract_path.h"

#include <gtest/gtest.h>

namespace kestrune::engine {
namespace {

// Empty input becomes ".". ".." cannot climb above "/" in an absolute path but is kept in a
// relative one. Repeated slashes, "." parts and trailing slashes are removed.
TEST(ExtractPath, CleanPathResolvesLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {".", "."},           {"a//b/./c/", "a/b/c"}, {"a/../b", "b"},
      {"a/../..", ".."},  {"../../x", "../../x"}, {"/..", "/"},         {"/a/../../b", "/b"},
      {"/x//y/", "/x/y"}, {"./a/./", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(ExtractPath, TargetsStayInsideTheExtractionDirectory) {
  struct Case {
    std::string base;
    std::string name;
    std::string target;  // empty: refused
  } cases[] = {
      {"/b/x_temp", "db/coll.bson", "/b/x_temp/db/coll.bson"},
      {"/b/x_temp", "db\\coll.bson", "/b/x_temp/db/coll.bson"},  // Windows separators
      {"/b/x_temp", "db/", "/b/x_temp/db"},
      {"/b/x_temp", "./", "/b/x_temp"},
      {"/b/x_temp", "a/./b//c", "/b/x_temp/a/b/c"},
      {"/b/x_temp", "a/../b", "/b/x_temp/b"},
      {"/b/x_temp", "/etc/passwd", "/b/x_temp/etc/passwd"},  // joined, not absolute
      {"/b/x_temp", "../escape", ""},
      {"/b/x_temp", "..\\escape", ""},
      {"/b/x_temp", "a/../../escape", ""},
      {"/b/x_temp", "..", ""},
      {"/b/x_temp", "../x_temp2/f", ""},  // a sibling sharing the prefix
      {"/b/x_temp/", "f", "/b/x_temp/f"},
      {"rel/x_temp", "f", "rel/x_temp/f"},
      {"rel/x_temp", "../f", ""},
      {"x_temp", "../x_temp/f", "x_temp/f"},
      {".", "f", "f"},
      {".", "../f", ""},
      {"/", "etc/f", "/etc/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.name);
    ZipEntry e;
    e.name = c.name;
    // Absolute names are joined rather than honoured, and a name that leads back into the same
    // base ("x_temp" + "../x_temp/f") is accepted. "../x_temp2/f" only shares a string prefix with
    // the base and is refused.
    auto r = ResolveEntryTarget(c.base, e);
    if (c.target.empty()) {
      ASSERT_FALSE(r.ok()) << r;
      EXPECT_EQ(r.error().text, "zip: entry \"" + c.name + "\" would be written outside the extraction directory");
    } else {
      EXPECT_EQ(r, Result<std::string>(c.target));
    }
  }
}

// An entry made on Unix (upper byte of versionMadeBy 3, as in 0x0314) takes its permission bits
// from the high 16 bits of the attributes, minus set-id bits. Otherwise the read-only bit 0x01
// gives 0444, and 0666 is the default, also for a Unix entry with zero attributes. A trailing
// slash or backslash, DOS bit 0x10 or the Unix directory type marks a directory.
TEST(ExtractPath, KindAndModeComeFromNameHostAndAttributes) {
  struct Case {
    const char* name;
    uint16_t madeBy;
    uint32_t attrs;
    bool dir;
    mode_t mode;
  } cases[] = {
      {"f", 20, 0, false, 0666},                 // MS-DOS host, no attributes: this system's entries
      {"d/", 20, 0, true, 0666},
      {"d\\", 20, 0, true, 0666},
      {"ro", 20, 0x01, false, 0444},             // MS-DOS read-only
      {"dosdir", 20, 0x10, true, 0666},
      {"u", 0x0314, 0100640u << 16, false, 0640},  // Unix host keeps its permissions
      {"ux", 0x0314, 0104755u << 16, false, 0755}, // set-id bits dropped
      {"udir", 0x0314, 040755u << 16, true, 0755},
      {"u0", 0x0314, 0, false, 0666},
  };
  for (const auto& c : cases) {
    ZipEntry e;
    e.name = c.name;
    e.versionMadeBy = c.madeBy;
    e.externalAttrs = c.attrs;
    EXPECT_EQ(IsDirectoryEntry(e), c.dir) << c.name;
    EXPECT_EQ(EntryFileMode(e), c.mode) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::engine
