#include "web/routes.h"

#include "web/api.h"
#include "web/ui.h"

namespace kestrune::web {
namespace {

using ApiHandler = Reply (*)(BackupManager&, const Request&, const RouteParams&);

Handler on(BackupManager& m, ApiHandler h) {
  return [&m, h](const Request& req, const RouteParams& params) { return h(m, req, params); };
}

}  // namespace

// The order matters: routes are tried from the top, and a path whose route
// refuses the method answers 405 only when no later route takes it.
void RegisterRoutes(Router& router, BackupManager& m, LiveFeed& feed, Workers& workers) {
  auto api = [&m](ApiHandler h) { return on(m, h); };

  router.Add("/api/backup", {"POST"}, api(handleBackup));
  router.Add("/api/restore", {"POST"}, api(handleRestore));
  router.Add("/api/backups", {"GET"}, api(handleListBackups));
  router.Add("/api/backups/{backup}/databases", {"GET"}, api(handleGetDatabases));
  router.Add("/api/config", {"POST"}, api(handleUpdateConfig));
  router.Add("/api/info", {"GET"}, api(handleSystemInfo));
  router.AddConnection("/ws", {}, handleWebSocket(m, feed, workers));
  router.Add("/api/backup/delete", {"POST"}, api(handleDeleteBackup));
  router.Add("/api/validate", {"POST"}, api(handleValidatePassword));
  router.Add("/", {}, serveUI);
}

}  // namespace kestrune::web
