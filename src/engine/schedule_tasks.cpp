#include "engine/schedule_tasks.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/process_log.h"
#include "engine/schedule_logic.h"

namespace kestrune::engine {
namespace {

struct ScheduleSettings {
  bool enableHourly;
  bool enableDaily;
  int64_t hourlyInterval;
};

ScheduleSettings ReadSettings(const BackupManager& m) {
  std::shared_lock lock(m.mu);
  return ScheduleSettings{m.config.EnableHourly, m.config.EnableDaily, m.config.HourlyInterval};
}

int64_t ReadHourlyInterval(const BackupManager& m) {
  std::shared_lock lock(m.mu);
  return m.config.HourlyInterval;
}

int64_t ReadDailyHour(const BackupManager& m) {
  std::shared_lock lock(m.mu);
  return m.config.DailyHour;
}

void RunAndReport(BackupManager& m, const ScheduleDeps& deps, const char* failurePrefix) {
  const Status result = deps.run(m);
  if (!result.ok()) LogLine(failurePrefix + result.error().text);
}

}  // namespace

void StartSchedules(BackupManager& m, const ScheduleDeps& deps) {
  const ScheduleSettings s = ReadSettings(m);
  if (s.enableHourly) {
    if (auto problem = HourlyIntervalProblem(s.hourlyInterval)) {
      LogLine("Hourly backups not started: " + *problem);
    } else {
      const int64_t interval = s.hourlyInterval;
      deps.start("hourly-backup", [&m, deps, interval] { RunHourlyTask(m, deps, interval); });
    }
  }
  // The daily hour is read afresh before every wait; a value that can't run
  // is caught here so that the task never starts with it.
  if (s.enableDaily) {
    if (auto problem = DailyHourProblem(ReadDailyHour(m))) {
      LogLine("Daily backups not started: " + *problem);
    } else {
      deps.start("daily-backup", [&m, deps] { RunDailyTask(m, deps); });
    }
  }
}

void RunHourlyTask(BackupManager& m, const ScheduleDeps& deps, int64_t intervalHours) {
  Clock& clock = *deps.clock;
  HourlyTicker ticker(clock.Monotonic(), HoursToNanos(intervalHours));
  while (clock.SleepUntil(ticker.NextTake(clock.Monotonic()))) {
    // The announcement uses the interval as it is now, which may differ from
    // the period this task keeps until the process restarts.
    const int64_t announced = ReadHourlyInterval(m);
    const Time next = clock.Now().AddNanos(HoursToNanos(announced).count());
    {
      std::unique_lock lock(m.mu);
      m.nextBackupTime = next;
    }
    LogLine("Running scheduled hourly backup...");
    RunAndReport(m, deps, "Hourly backup failed: ");
  }
}

void RunDailyTask(BackupManager& m, const ScheduleDeps& deps) {
  Clock& clock = *deps.clock;
  for (;;) {
    const Time now = clock.Now();
    const std::chrono::nanoseconds nowMono = clock.Monotonic();
    const int64_t hour = ReadDailyHour(m);
    if (auto problem = DailyHourProblem(hour)) {
      LogLine("Daily backups stopped: " + *problem);
      return;
    }
    const std::optional<Time> due = DailyDue(now, hour);
    if (!due) {
      LogLine("Daily backups stopped: daily_hour " + std::to_string(hour) + " can't be placed on the local calendar");
      return;
    }
    // From here on the wait runs on elapsed time: a later change of the
    // wall clock does not move it.
    const std::chrono::nanoseconds wait = NanosBetween(now, *due);
    if (!clock.SleepUntil(SaturatingAdd(nowMono, wait))) return;
    LogLine("Running scheduled daily backup...");
    RunAndReport(m, deps, "Daily backup failed: ");
  }
}

}  // namespace kestrune::engine
