/*
 * Checks WalkDump, which lists a dump tree as entries with a relative name, a full path, a
 * directory flag and a size. Each directory appears with a trailing slash and is followed at once
 * by its contents. A missing root fails at stat, and a root that is a file fails at open.
 */
#include "engine/dump_walk.h"

#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace kestrune::engine {
namespace {

TEST(DumpWalk, DepthFirstWithNamesInByteOrder) {
  testing::ScratchDir dir;
  std::string root = dir / "dump";
  for (const char* f : {"b/y.bson", "b/x.bson", "a/b.bson", "a/a.bson", "a/Zed.bson", "a/sub/deep.bson",
                        "alpha.json", "Zeta.json", "a.b/f", "oplog.bson"}) {
    testing::WriteFile(root + "/" + f, f);
  }
  std::filesystem::create_directories(root + "/empty");
  auto entries = WalkDump(root);
  ASSERT_TRUE(entries.ok()) << entries;
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Upper case sorts before lower case, and names are compared within one
  // directory: "a" < "a.b" < "alpha.json", with a's contents right after "a/".
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta.json", "a/", "a/Zed.bson", "a/a.bson", "a/b.bson", "a/sub/",
                                             "a/sub/deep.bson", "a.b/", "a.b/f", "alpha.json", "b/", "b/x.bson",
                                             "b/y.bson", "empty/", "oplog.bson"}));
  for (const auto& e : *entries) {
    EXPECT_EQ(e.isDir, e.name.back() == '/') << e.name;
    // The path is the root joined with the name minus any trailing slash, so "a/sub/" maps to root
    // + "/a/sub".
    EXPECT_EQ(e.path, root + "/" + (e.isDir ? e.name.substr(0, e.name.size() - 1) : e.name));
    if (!e.isDir) {
      EXPECT_EQ(e.size, e.name.size()) << e.name;  // each file holds its own name
    }
  }
}

TEST(DumpWalk, ARootThatIsMissingOrNotADirectoryIsAnError) {
  testing::ScratchDir dir;
  auto missing = WalkDump(dir / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "stat " + (dir / "nope") + ": No such file or directory");

  testing::WriteFile(dir / "file", "x");
  auto file = WalkDump(dir / "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text, "open " + (dir / "file") + ": Not a directory");

  // The directory now holds only "file", so its single entry shows that the trailing slash on the
  // root is not doubled in the path.
  auto empty = WalkDump(dir.path() + "/");  // a trailing slash is harmless
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].path, dir / "file");
}

}  // namespace
}  // namespace kestrune::engine
