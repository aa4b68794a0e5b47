// The hourly and daily tasks with their time source, their backup run and
// the way they are started passed in, so that tests can run them on virtual
// time. ScheduledBackups (schedules.h) wires them to the system clock,
// CreateBackup and detached threads.
#pragma once

#include <cstdint>
#include <functional>

#include "core/backup_manager.h"
#include "core/result.h"
#include "engine/schedule_clock.h"

namespace kestrune::engine {

struct ScheduleDeps {
  Clock* clock = nullptr;
  // One whole backup run.
  std::function<Status(BackupManager&)> run;
  // Starts a task that runs for the life of the process; `name` is
  // "hourly-backup" or "daily-backup".
  std::function<void(const char* name, std::function<void()> task)> start;
};

// Starts the tasks that the configuration enables and can run with; a stored
// value they can't run with is reported in the process log instead.
void StartSchedules(BackupManager& m, const ScheduleDeps& deps);

// The task bodies. They return only when the clock stops (never with the
// system clock) or, for the daily task, when the configured hour is one it
// can't run with. The hourly period is the interval read at start.
void RunHourlyTask(BackupManager& m, const ScheduleDeps& deps, int64_t intervalHours);
void RunDailyTask(BackupManager& m, const ScheduleDeps& deps);

}  // namespace kestrune::engine
