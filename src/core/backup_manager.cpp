/*
 * Keeps the shared catalogue and configuration consistent by taking mu for each access: shared for
 * reads, exclusive for changes. Data goes out as copies (the configuration, the list, a path) so
 * callers never hold references into guarded state after the lock is released.
 */
#include "core/backup_manager.h"

#include <openssl/crypto.h>

#include <mutex>

#include "core/process_log.h"

namespace kestrune {

void BackupManager::sendLog(std::string_view message, std::string_view level) {
  broadcast.Send(LogMessage(std::string(message), std::string(level)));
  std::string line = "[";
  line += level;
  line += "] ";
  line += message;
  LogLine(line);
}

bool BackupManager::validatePassword(std::string_view password) const {
  std::shared_lock lock(mu);
  const std::string& key = config.EncryptionKey;
  // Lengths are compared before any bytes; an empty key matches only an empty password, and
  // CRYPTO_memcmp then looks at every byte whatever the first difference.
  if (key.size() != password.size()) return false;
  if (key.empty()) return true;
  return CRYPTO_memcmp(key.data(), password.data(), key.size()) == 0;
}

Config BackupManager::ConfigCopy() const {
  std::shared_lock lock(mu);
  return config;
}

void BackupManager::AddBackupFront(BackupInfo info) {
  std::unique_lock lock(mu);
  // Inserting at the front keeps the list newest first, and the exclusive lock covers the
  // timestamp too, so readers see both or neither.
  backups.insert(backups.begin(), std::move(info));
  lastBackupTime = Time::Now();
}

std::optional<std::string> BackupManager::FindBackupPath(std::string_view name) const {
  std::shared_lock lock(mu);
  // With duplicate names the newest record, which is first in the list, is the one found.
  for (const auto& b : backups) {
    if (b.Name == name) return b.Path;
  }
  return std::nullopt;
}

std::optional<std::string> BackupManager::RemoveBackup(std::string_view name) {
  std::unique_lock lock(mu);
  for (auto it = backups.begin(); it != backups.end(); ++it) {
    if (it->Name == name) {
      // The path is copied out before erase, which invalidates the iterator.
      std::string path = it->Path;
      backups.erase(it);
      return path;
    }
  }
  return std::nullopt;
}

size_t BackupManager::CountBackups() const {
  std::shared_lock lock(mu);
  return backups.size();
}

std::vector<BackupInfo> BackupManager::BackupsCopy() const {
  std::shared_lock lock(mu);
  return backups;
}

}  // namespace kestrune
