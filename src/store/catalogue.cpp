/*
 * Saves backup records to the database and, at start, rebuilds the in-memory backup list from
 * them. loadExistingBackups keeps each decodable record whose archive path can be looked up,
 * tracks the latest creation time, sorts the list newest first, then installs both under the
 * manager's exclusive lock.
 */
#include "store/catalogue.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>

#include "core/process_log.h"
#include "store/mongo.h"

namespace kestrune::store {
namespace {

// The archive can be looked up (an empty path never can).
bool FileStatusKnown(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void saveBackupInfo(BackupManager& m, BackupInfo info) {
  const Deadline deadline = Deadline::Standard();
  if (Status st = m.mongoClient->InsertBackup(info, deadline); !st) {
    LogLine("Failed to save backup info: " + st.error().text);
  }
}

void loadExistingBackups(BackupManager& m) {
  const Deadline deadline = Deadline::Standard();
  std::vector<BackupInfo> list;
  Time last;
  const Status st = m.mongoClient->ForEachBackup(deadline, [&](std::optional<BackupInfo> info) {
    // Any stat failure drops the record here, not only a missing file.
    if (!info || !FileStatusKnown(info->Path)) return;
    if (info->CreatedAt > last) last = info->CreatedAt;
    list.push_back(std::move(*info));
  });
  if (!st) {
    LogLine("Failed to load backups from DB: " + st.error().text);
    return;
  }
  SortNewestFirst(list);
  // The lock is taken only after the database walk ends, so it is never held across a database
  // call.
  std::unique_lock lock(m.mu);
  m.backups = std::move(list);
  m.lastBackupTime = last;
}

void SortNewestFirst(std::vector<BackupInfo>& list) {
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    for (size_t j = i + 1; j < list.size(); ++j) {
      // Times 1,3,2: i=0 swaps to 3,1,2; i=1 swaps to 3,2,1.
      if (list[j].CreatedAt > list[i].CreatedAt) std::swap(list[i], list[j]);
    }
  }
}

}  // namespace kestrune::store
