// Reading stored backups back: restore into the server, list databases.
#pragma once

#include <string>
#include <vector>

#include "core/backup_manager.h"
#include "core/result.h"

namespace kestrune::engine {

Status RestoreBackup(BackupManager& m, const std::string& backup, const std::vector<std::string>& databases,
                     const std::string& mode, const std::string& password);

Result<std::vector<std::string>> GetDatabaseList(BackupManager& m, const std::string& backup);

}  // namespace kestrune::engine
