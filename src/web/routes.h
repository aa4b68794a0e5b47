// The route table of the service.
#pragma once

#include "core/backup_manager.h"
#include "web/live_feed.h"
#include "web/router.h"
#include "web/workers.h"

namespace kestrune::web {

// Registers every route, in the order they are tried.
void RegisterRoutes(Router& router, BackupManager& m, LiveFeed& feed, Workers& workers);

}  // namespace kestrune::web
