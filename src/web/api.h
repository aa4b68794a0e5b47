// The JSON endpoints. Each is a plain function from request to reply.
#pragma once

#include "core/backup_manager.h"
#include "web/http_types.h"

namespace kestrune::web {

// POST /api/validate, /api/backup, /api/restore
Reply handleValidatePassword(BackupManager& m, const Request& req, const RouteParams& params);
Reply handleBackup(BackupManager& m, const Request& req, const RouteParams& params);
Reply handleRestore(BackupManager& m, const Request& req, const RouteParams& params);

// GET /api/backups, GET /api/backups/{backup}/databases, POST /api/backup/delete
Reply handleListBackups(BackupManager& m, const Request& req, const RouteParams& params);
Reply handleGetDatabases(BackupManager& m, const Request& req, const RouteParams& params);
Reply handleDeleteBackup(BackupManager& m, const Request& req, const RouteParams& params);

// POST /api/config, GET /api/info
Reply handleUpdateConfig(BackupManager& m, const Request& req, const RouteParams& params);
Reply handleSystemInfo(BackupManager& m, const Request& req, const RouteParams& params);

}  // namespace kestrune::web
