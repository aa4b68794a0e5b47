/*
 * Checks countDatabases on a dump directory: only visible real subdirectories count, so hidden
 * directories, plain files and directory symlinks are skipped, and a missing path, a plain file or
 * an empty directory all count zero.
 */
#include "engine/backup_run.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "../temp_dir.h"

namespace kestrune::engine {
namespace {

namespace fs = std::filesystem;

using kestrune::testing::TempDir;

TEST(CountDatabases, CountsVisibleDirectoriesOnly) {
  TempDir dump;
  fs::create_directory(dump.path() / "admin");
  fs::create_directory(dump.path() / "sales");
  fs::create_directory(dump.path() / ".tmp");
  std::ofstream(dump.path() / "sales" / "orders.bson") << "x";
  std::ofstream(dump.path() / "notes.txt") << "not a database";
  fs::create_directory_symlink(dump.path() / "admin", dump.path() / "linked");
  // admin and sales count; .tmp, notes.txt and the symlink "linked" do not.
  EXPECT_EQ(countDatabases(dump.path().string()), 2);
}

TEST(CountDatabases, UnreadableOrMissingDirectoryCountsZero) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(countDatabases((dir.path() / "missing").string()), 0);
  EXPECT_EQ(countDatabases((dir.path() / "file").string()), 0);
  EXPECT_EQ(countDatabases(dir.path().string()), 0);  // no entries at all
}

}  // namespace
}  // namespace kestrune::engine
