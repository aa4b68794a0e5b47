/*
 * Runs the schedules on the host: the system clock as time source, CreateBackup as each run, and
 * one detached thread per task, named after it, while StartSchedules chooses which tasks start.
 */
#include "engine/schedules.h"

#include <pthread.h>

#include <string>
#include <thread>

#include "engine/backup_run.h"
#include "engine/schedule_clock.h"
#include "engine/schedule_tasks.h"

namespace kestrune::engine {

void ScheduledBackups(BackupManager& m) {
  ScheduleDeps deps;
  deps.clock = &SystemClock();
  deps.run = [](BackupManager& mgr) { return CreateBackup(mgr); };
  deps.start = [](const char* name, std::function<void()> task) {
    // The tasks run until the process ends; nothing joins them.
    std::thread thread([name = std::string(name), task = std::move(task)] {
      pthread_setname_np(pthread_self(), name.c_str());
      task();
    });
    thread.detach();
  };
  StartSchedules(m, deps);
}

}  // namespace kestrune::engine
