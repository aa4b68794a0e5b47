// The hourly and daily backup schedules.
#pragma once

#include "core/backup_manager.h"

namespace kestrune::engine {

// Starts the tasks that the configuration enables and returns at once.
void ScheduledBackups(BackupManager& m);

}  // namespace kestrune::engine
