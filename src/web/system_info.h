// The status the operator's page shows: the server's databases and their
// size, the catalogue's backups and their storage, the backup times and the
// configuration without its key.
#pragma once

#include "core/backup_manager.h"
#include "core/json.h"

namespace kestrune::web {

// A key/value map (keys sorted). Never fails: a server that can't be asked
// shows as 0 databases, "0 B" and an "unknown" version.
json::Object GetSystemInfo(BackupManager& m);

}  // namespace kestrune::web
