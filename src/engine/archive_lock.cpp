// One lock per archive path. Entries live in a registry only while someone
// holds or waits for them, so the registry does not grow with the number of
// archives ever unpacked.
#include "engine/archive_lock.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/archive.h"
#include "engine/extract_path.h"

namespace kestrune::engine {

struct ArchiveLock::Slot {
  std::string key;
  std::condition_variable cv;
  bool held = false;
  std::thread::id owner;
  size_t depth = 0;  // re-entries by the owner
  size_t refs = 0;   // holders and waiters
};

namespace {

std::mutex registryMu;
std::unordered_map<std::string, std::unique_ptr<ArchiveLock::Slot>>& Registry() {
  static auto* registry = new std::unordered_map<std::string, std::unique_ptr<ArchiveLock::Slot>>();
  return *registry;
}

std::string LockKey(const std::string& archivePath) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(archivePath, ec);
  return CleanPath(ec ? archivePath : abs.string());
}

}  // namespace

ArchiveLock LockArchive(const std::string& archivePath) {
  std::string key = LockKey(archivePath);
  std::unique_lock lk(registryMu);
  auto& slot = Registry()[key];
  if (!slot) {
    slot = std::make_unique<ArchiveLock::Slot>();
    slot->key = key;
  }
  ArchiveLock::Slot* s = slot.get();
  ++s->refs;
  if (s->held && s->owner == std::this_thread::get_id()) {
    ++s->depth;
    return ArchiveLock(s);
  }
  s->cv.wait(lk, [s] { return !s->held; });
  s->held = true;
  s->owner = std::this_thread::get_id();
  s->depth = 1;
  return ArchiveLock(s);
}

void ArchiveLock::Release() {
  if (!slot_) return;
  std::lock_guard lk(registryMu);
  if (--slot_->depth == 0) {
    slot_->held = false;
    slot_->owner = std::thread::id();
    slot_->cv.notify_one();
  }
  if (--slot_->refs == 0) {
    std::string key = slot_->key;  // the slot dies with its entry
    Registry().erase(key);
  }
  slot_ = nullptr;
}

ArchiveLock::ArchiveLock(ArchiveLock&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }

ArchiveLock& ArchiveLock::operator=(ArchiveLock&& other) noexcept {
  if (this != &other) {
    Release();
    slot_ = other.slot_;
    other.slot_ = nullptr;
  }
  return *this;
}

ArchiveLock::~ArchiveLock() { Release(); }

size_t ArchiveLockPathsInUse() {
  std::lock_guard lk(registryMu);
  return Registry().size();
}

}  // namespace kestrune::engine
