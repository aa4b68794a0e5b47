// One whole backup run: dump, pack and seal, record, announce.
#pragma once

#include <string>

#include "core/backup_manager.h"
#include "core/result.h"

namespace kestrune::engine {

// Runs are serialised (one at a time, in the order they were asked for) and
// never reuse a name. Returns when the run has ended.
Status CreateBackup(BackupManager& m);

// Entries of dir that are directories and whose names do not begin with ".";
// 0 when dir can't be read.
int countDatabases(const std::string& dir);

}  // namespace kestrune::engine
