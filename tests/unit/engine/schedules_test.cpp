// The hourly and daily tasks on virtual time: a test clock that jumps to each
// wake-up, backup runs that only record when they started and how long they
// "took", and configuration changes fired at set virtual moments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/backup_manager.h"
#include "engine/schedule_clock.h"
#include "engine/schedule_logic.h"
#include "engine/schedule_tasks.h"

namespace kestrune::engine {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sets the process's local zone for one test and puts the old one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

Time LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm cal {};
  cal.tm_year = year - 1900;
  cal.tm_mon = month - 1;
  cal.tm_mday = day;
  cal.tm_hour = hour;
  cal.tm_min = minute;
  cal.tm_sec = second;
  cal.tm_isdst = -1;
  return Time::FromUnix(mktime(&cal), 0, true);
}

// Virtual time. Monotonic time starts at zero; the wall clock starts at
// `wallStart` and moves with it unless a test sets it elsewhere. Sleeping
// jumps to the deadline, firing on the way every action scheduled before it;
// a deadline past the horizon stops the clock.
class FakeClock final : public Clock {
 public:
  FakeClock(Time wallStart, nanoseconds horizon) : wallStart_(wallStart), horizon_(horizon) {}

  Time Now() override { return wallStart_.AddNanos((now_ + wallShift_).count()); }
  nanoseconds Monotonic() override { return now_; }

  bool SleepUntil(nanoseconds deadline) override {
    if (deadline > horizon_) {
      AdvanceTo(horizon_);
      return false;
    }
    AdvanceTo(deadline);
    return true;
  }

  // What a long backup run does: time passes while the task is busy.
  void Advance(nanoseconds d) { AdvanceTo(now_ + d); }
  // Runs `action` when virtual time reaches `at`.
  void At(nanoseconds at, std::function<void()> action) { actions_.emplace(at, std::move(action)); }
  // Moves the wall clock without moving elapsed time.
  void ShiftWall(nanoseconds d) { wallShift_ += d; }

 private:
  void AdvanceTo(nanoseconds target) {
    while (!actions_.empty() && actions_.begin()->first <= target) {
      auto node = actions_.extract(actions_.begin());
      if (node.key() > now_) now_ = node.key();
      node.mapped()();
    }
    if (target > now_) now_ = target;
  }

  Time wallStart_;
  nanoseconds horizon_;
  nanoseconds now_{0};
  nanoseconds wallShift_{0};
  std::multimap<nanoseconds, std::function<void()>> actions_;
};

struct RunRecord {
  nanoseconds startedMono;
  nanoseconds endedMono;
  Time startedWall;
  Time nextBackupAtStart;
};

// A BackupManager with a test clock and a backup run that records itself.
class ScheduleRig {
 public:
  ScheduleRig(Time wallStart, nanoseconds horizon) : clock(wallStart, horizon) {
    deps.clock = &clock;
    deps.run = [this](BackupManager& mgr) -> Status {
      RunRecord r{clock.Monotonic(), {}, clock.Now(), {}};
      {
        std::shared_lock lock(mgr.mu);
        r.nextBackupAtStart = mgr.nextBackupTime;
      }
      const size_t index = runs.size();
      clock.Advance(index < durations.size() ? durations[index] : defaultDuration);
      r.endedMono = clock.Monotonic();
      runs.push_back(r);
      if (failing) return Error{"mongodump failed: exit status 1"};
      return Ok();
    };
    deps.start = [this](const char* name, std::function<void()> task) { started.emplace_back(name, std::move(task)); };
  }

  void Configure(int64_t interval, int64_t dailyHour, bool hourly = true, bool daily = true) {
    std::unique_lock lock(m.mu);
    m.config.HourlyInterval = interval;
    m.config.DailyHour = dailyHour;
    m.config.EnableHourly = hourly;
    m.config.EnableDaily = daily;
  }

  std::vector<std::string> RunWallTimes() const {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.startedWall.DateTime());
    return out;
  }

  std::vector<nanoseconds> RunStarts() const {
    std::vector<nanoseconds> out;
    for (const auto& r : runs) out.push_back(r.startedMono);
    return out;
  }

  BackupManager m;
  FakeClock clock;
  ScheduleDeps deps;
  std::vector<RunRecord> runs;
  std::vector<nanoseconds> durations;  // per run, in order
  nanoseconds defaultDuration = minutes(10);
  bool failing = false;
  std::vector<std::pair<std::string, std::function<void()>>> started;
};

const Time kMorning = LocalTime(2024, 3, 1, 10, 0, 0);

TEST(Schedules, HourlyRunsOnWholePeriodsAndAnnouncesTheNextOne) {
  ScheduleRig rig(kMorning, hours(7));
  rig.Configure(2, 2);
  RunHourlyTask(rig.m, rig.deps, 2);

  ASSERT_EQ(rig.RunStarts(), (std::vector<nanoseconds>{hours(2), hours(4), hours(6)}));
  for (const auto& r : rig.runs) {
    EXPECT_EQ(r.nextBackupAtStart, r.startedWall.AddNanos(nanoseconds(hours(2)).count())) << r.startedWall;
    EXPECT_TRUE(r.nextBackupAtStart.IsLocal());
  }
}

TEST(Schedules, HourlyKeepsItsPeriodWhenTheIntervalChangesButAnnouncesTheNewOne) {
  ScheduleRig rig(kMorning, hours(3) + minutes(30));
  rig.Configure(1, 2);
  rig.clock.At(minutes(30), [&] {
    std::unique_lock lock(rig.m.mu);
    rig.m.config.HourlyInterval = 3;
  });
  RunHourlyTask(rig.m, rig.deps, 1);

  ASSERT_EQ(rig.RunStarts(), (std::vector<nanoseconds>{hours(1), hours(2), hours(3)}));
  for (const auto& r : rig.runs) {
    EXPECT_EQ(r.nextBackupAtStart, r.startedWall.AddNanos(nanoseconds(hours(3)).count()));
  }
}

TEST(Schedules, HourlyRunsNeverOverlapAndKeepTheirGridAfterLongRuns) {
  struct Case {
    const char* name;
    std::vector<nanoseconds> durations;
    std::vector<nanoseconds> starts;
  };
  const std::vector<Case> cases = {
      // Ticks at 2 h and 3 h fall due during the first run: one is taken at
      // once when it ends, the other dropped; then back on the grid.
      {"long first run", {hours(2) + minutes(30), minutes(10)}, {hours(1), hours(3) + minutes(30), hours(4), hours(5)}},
      // A run that ends exactly on a grid point: that tick is waiting and
      // taken at once.
      {"run ends on a tick", {hours(1)}, {hours(1), hours(2), hours(3), hours(4), hours(5)}},
      // Two long runs in a row: each followed at once by the next.
      {"chained long runs",
       {minutes(90), minutes(90), minutes(5)},
       {hours(1), hours(2) + minutes(30), hours(4), hours(5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleRig rig(kMorning, hours(5) + minutes(30));
    rig.Configure(1, 2);
    rig.durations = c.durations;
    rig.defaultDuration = minutes(10);
    RunHourlyTask(rig.m, rig.deps, 1);

    EXPECT_EQ(rig.RunStarts(), c.starts);
    for (size_t i = 1; i < rig.runs.size(); ++i) {
      EXPECT_GE(rig.runs[i].startedMono, rig.runs[i - 1].endedMono) << "run " << i << " overlaps the one before";
    }
  }
}

TEST(Schedules, FailedRunsAreLoggedAndTheScheduleGoesOn) {
  ScheduleRig rig(kMorning, hours(2) + minutes(30));
  rig.Configure(1, 2);
  rig.failing = true;
  testing::internal::CaptureStderr();
  RunHourlyTask(rig.m, rig.deps, 1);
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(rig.RunStarts(), (std::vector<nanoseconds>{hours(1), hours(2)}));
  const auto first = log.find("Running scheduled hourly backup...");
  const auto failure = log.find("Hourly backup failed: mongodump failed: exit status 1\n");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(failure, std::string::npos) << log;
  EXPECT_LT(first, failure);
}

class DailySchedule : public testing::Test {
 protected:
  ScopedTimeZone zone_{"Europe/Berlin"};
};

TEST_F(DailySchedule, FirstAndFollowingRunsFallOnTheConfiguredHour) {
  struct Case {
    const char* name;
    int64_t hour;
    Time start;
    std::vector<std::string> runs;
  };
  const std::vector<Case> cases = {
      {"just before the hour", 2, LocalTime(2024, 3, 5, 1, 59, 0),
       {"2024-03-05 02:00:00", "2024-03-06 02:00:00", "2024-03-07 02:00:00"}},
      {"just after the hour", 2, LocalTime(2024, 3, 5, 2, 0, 1), {"2024-03-06 02:00:00", "2024-03-07 02:00:00"}},
      {"exactly on the hour", 2, LocalTime(2024, 3, 5, 2, 0, 0),
       {"2024-03-05 02:00:00", "2024-03-06 02:00:00", "2024-03-07 02:00:00"}},
      {"hour 26 is 02:00 of the next day", 26, LocalTime(2024, 3, 5, 1, 0, 0),
       {"2024-03-06 02:00:00", "2024-03-07 02:00:00"}},
      {"hour 23", 23, LocalTime(2024, 3, 5, 23, 30, 0), {"2024-03-06 23:00:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nanoseconds horizon = NanosBetween(c.start, LocalTime(2024, 3, 7, 12, 0, 0));
    ScheduleRig rig(c.start, horizon);
    rig.Configure(1, c.hour);
    RunDailyTask(rig.m, rig.deps);
    EXPECT_EQ(rig.RunWallTimes(), c.runs);
  }
}

TEST_F(DailySchedule, ANewHourAppliesAfterTheWaitInProgress) {
  const Time start = LocalTime(2024, 3, 5, 0, 30, 0);
  ScheduleRig rig(start, NanosBetween(start, LocalTime(2024, 3, 6, 12, 0, 0)));
  rig.Configure(1, 2);
  rig.clock.At(minutes(30), [&] {  // 01:00
    std::unique_lock lock(rig.m.mu);
    rig.m.config.DailyHour = 5;
  });
  RunDailyTask(rig.m, rig.deps);
  EXPECT_EQ(rig.RunWallTimes(),
            (std::vector<std::string>{"2024-03-05 02:00:00", "2024-03-05 05:00:00", "2024-03-06 05:00:00"}));
}

TEST_F(DailySchedule, DaylightSavingChangesMoveTheNextRunByAnHour) {
  struct Case {
    const char* name;
    Time start;
    Time end;
    std::vector<std::string> runs;
  };
  const std::vector<Case> cases = {
      // Clocks go forward on 31 March: 24 elapsed hours after 05:00 CET is
      // 06:00 CEST.
      {"forward", LocalTime(2024, 3, 30, 4, 0, 0), LocalTime(2024, 4, 1, 12, 0, 0),
       {"2024-03-30 05:00:00", "2024-03-31 06:00:00", "2024-04-01 05:00:00"}},
      // Clocks go back on 27 October: the run comes an hour early, and
      // another follows at the configured hour the same day.
      {"back", LocalTime(2024, 10, 26, 4, 0, 0), LocalTime(2024, 10, 28, 12, 0, 0),
       {"2024-10-26 05:00:00", "2024-10-27 04:00:00", "2024-10-27 05:00:00", "2024-10-28 05:00:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleRig rig(c.start, NanosBetween(c.start, c.end));
    rig.Configure(1, 5);
    RunDailyTask(rig.m, rig.deps);
    EXPECT_EQ(rig.RunWallTimes(), c.runs);
  }
}

TEST_F(DailySchedule, AWaitThatHasBegunIsNotMovedByTheWallClock) {
  const Time start = LocalTime(2024, 3, 5, 0, 30, 0);
  ScheduleRig rig(start, hours(3));
  rig.Configure(1, 2);
  rig.clock.At(minutes(30), [&] { rig.clock.ShiftWall(hours(3)); });
  RunDailyTask(rig.m, rig.deps);
  ASSERT_EQ(rig.RunStarts(), (std::vector<nanoseconds>{minutes(90)}));
}

TEST(Schedules, OnlyEnabledTasksWithRunnableValuesAreStarted) {
  struct Case {
    const char* name;
    bool hourly, daily;
    int64_t interval, hour;
    std::vector<std::string> started;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"both off", false, false, 1, 2, {}, {}},
      {"both on", true, true, 1, 2, {"hourly-backup", "daily-backup"}, {}},
      {"off values are not checked", false, false, 0, -1, {}, {}},
      {"interval zero", true, true, 0, 2, {"daily-backup"},
       {"Hourly backups not started: hourly_interval must be at least 1 hour, got 0"}},
      {"negative interval", true, false, -5, 2, {},
       {"Hourly backups not started: hourly_interval must be at least 1 hour, got -5"}},
      {"largest interval", true, false, kMaxHourlyInterval, 2, {"hourly-backup"}, {}},
      {"interval overflows", true, false, kMaxHourlyInterval + 1, 2, {},
       {"Hourly backups not started: hourly_interval must be at most 2562047 hours, got 2562048"}},
      {"negative hour", true, true, 1, -1, {"hourly-backup"},
       {"Daily backups not started: daily_hour must not be negative, got -1"}},
      {"hour beyond the day", false, true, 1, 24, {"daily-backup"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleRig rig(kMorning, hours(1));
    rig.Configure(c.interval, c.hour, c.hourly, c.daily);
    testing::internal::CaptureStderr();
    StartSchedules(rig.m, rig.deps);
    const std::string log = testing::internal::GetCapturedStderr();

    std::vector<std::string> names;
    for (const auto& s : rig.started) names.push_back(s.first);
    EXPECT_EQ(names, c.started);
    for (const auto& line : c.logged) EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    }
  }
}

TEST(Schedules, StartedTasksRunTheirSchedules) {
  ScheduleRig rig(kMorning, hours(25));
  rig.Configure(8, 2);
  StartSchedules(rig.m, rig.deps);
  ASSERT_EQ(rig.started.size(), 2u);
  rig.started[0].second();  // hourly: 8 h, 16 h, 24 h after start
  EXPECT_EQ(rig.RunStarts(), (std::vector<nanoseconds>{hours(8), hours(16), hours(24)}));
}

}  // namespace
}  // namespace kestrune::engine
