#include "engine/archive_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "archive_fixture.h"
#include "engine/archive.h"

namespace kestrune::engine {
namespace {

using namespace std::chrono_literals;

// Takes the lock on another thread; `taken` turns true once it holds it.
struct Contender {
  std::atomic<bool> taken{false};
  std::promise<void> release;
  std::thread thread;

  explicit Contender(std::string path) {
    thread = std::thread([this, path] {
      ArchiveLock lock = LockArchive(path);
      taken = true;
      release.get_future().wait();
    });
  }
  ~Contender() {
    if (thread.joinable()) {
      release.set_value();
      thread.join();
    }
  }
  void WaitTaken() {
    while (!taken) std::this_thread::yield();
  }
};

TEST(ArchiveLock, SamePathWaitsForTheHolderUnderAnySpelling) {
  testing::ScratchDir dir;
  for (std::string other : {dir / "a.zip.enc", dir / "./x/../a.zip.enc", dir.path() + "//a.zip.enc"}) {
    SCOPED_TRACE(other);
    ArchiveLock held = LockArchive(dir / "a.zip.enc");
    Contender c(other);
    std::this_thread::sleep_for(50ms);  // give the contender every chance to (wrongly) get in
    EXPECT_FALSE(c.taken);
    held.Release();
    c.WaitTaken();
    EXPECT_TRUE(c.taken);
  }
}

TEST(ArchiveLock, OtherPathsDoNotWait) {
  testing::ScratchDir dir;
  ArchiveLock held = LockArchive(dir / "a.zip.enc");
  Contender c(dir / "b.zip.enc");
  c.WaitTaken();  // hangs if b waited for a
  EXPECT_TRUE(held.owns());
}

TEST(ArchiveLock, ReentrantForTheHolderSoUnpackingUnderItWorks) {
  testing::ScratchDir dir;
  std::string archive = dir / "a.zip.enc";
  auto sealed = encryptData("k", testing::HandZip({testing::Stored("f", "x")}));
  ASSERT_TRUE(sealed.ok());
  testing::WriteFile(archive, *sealed);

  ArchiveLock held = LockArchive(archive);
  auto extracted = decryptAndExtractBackup("k", archive);  // takes the lock again on this thread
  ASSERT_TRUE(extracted.ok()) << extracted;
  // The inner release did not free the outer hold.
  Contender c(archive);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(c.taken);
  held.Release();
  c.WaitTaken();
}

TEST(ArchiveLock, MovesTransferTheHoldAndTheRegistryEmpties) {
  testing::ScratchDir dir;
  size_t before = ArchiveLockPathsInUse();
  {
    ArchiveLock a = LockArchive(dir / "a.zip.enc");
    ArchiveLock b = std::move(a);
    EXPECT_FALSE(a.owns());
    EXPECT_TRUE(b.owns());
    ArchiveLock c;
    c = std::move(b);
    EXPECT_EQ(ArchiveLockPathsInUse(), before + 1);
  }
  for (int i = 0; i < 1000; ++i) {
    ArchiveLock lock = LockArchive(dir / (std::to_string(i) + ".zip.enc"));
  }
  EXPECT_EQ(ArchiveLockPathsInUse(), before);
  // Freed, not merely forgotten: the path can be taken again at once.
  Contender c(dir / "a.zip.enc");
  c.WaitTaken();
}

}  // namespace
}  // namespace kestrune::engine
