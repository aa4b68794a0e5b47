// The backup catalogue in MongoDB and its load into memory at start.
#pragma once

#include <vector>

#include "core/backup_manager.h"

namespace kestrune::store {

// Inserts the record into "backups"; a failure is only logged.
void saveBackupInfo(BackupManager& m, BackupInfo info);

// Fills m.backups (newest first) and m.lastBackupTime from "backups",
// skipping undecodable documents and records whose file is missing.
void loadExistingBackups(BackupManager& m);

// Newest first by exchange: for each i, for each later j, swap when j's
// created_at is strictly later than i's (equal times do not keep read order).
void SortNewestFirst(std::vector<BackupInfo>& list);

}  // namespace kestrune::store
