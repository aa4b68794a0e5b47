// BackupManager: the one object that holds the service's shared state.
//
// `mu` guards the configuration, the in-memory catalogue (newest first) and
// the two backup times. Every read takes the shared side for the moment of
// the reading, every change the exclusive side. `mu` is never held while an
// event is sent or while MongoDB or a child process is waited for: callers
// copy what they need under the lock and let go of it.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_channel.h"
#include "core/records.h"
#include "core/time.h"

namespace kestrune {

namespace store {
class Mongo;
}

class BackupManager {
 public:
  BackupManager() = default;
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // --- guarded by mu ---
  Config config;
  std::vector<BackupInfo> backups;  // newest first
  Time lastBackupTime;              // zero: none
  Time nextBackupTime;
  mutable std::shared_mutex mu;

  // --- set during construction, never changed ---
  EventChannel broadcast;
  std::shared_ptr<store::Mongo> mongoClient;

  // Emits a "log" event (waiting until the broadcaster takes it), then writes
  // the process-log line "[level] message".
  void sendLog(std::string_view message, std::string_view level);

  // True when password equals the configured encryption key (constant time).
  bool validatePassword(std::string_view password) const;

  // A copy of the current configuration, taken under the shared lock.
  Config ConfigCopy() const;

  // Catalogue operations on the in-memory list.
  // New record first; lastBackupTime becomes a fresh reading of the clock.
  void AddBackupFront(BackupInfo info);
  // Path of the first record named `name`.
  std::optional<std::string> FindBackupPath(std::string_view name) const;
  // Removes the first record named `name`; gives its path.
  std::optional<std::string> RemoveBackup(std::string_view name);
  size_t CountBackups() const;
  std::vector<BackupInfo> BackupsCopy() const;
};

}  // namespace kestrune
