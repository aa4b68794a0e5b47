// One backup run: mongodump into a fresh dump directory, pack and seal it
// into "<dump dir>.zip.enc", record it in MongoDB and at the front of the
// in-memory catalogue, and tell the browsers how it went.
//
// Runs are serialised by a ticket lock, in the order they were asked for
// (manual requests and both schedules alike), and each run picks a name no
// earlier run has used: when backup_<now> is taken, in the catalogue or on
// disk, it moves on by whole seconds. So two runs can never share a dump
// directory or an archive.
//
// A run that fails after mongodump has been started removes its dump
// directory once it has reported the failure: the directory holds a plain,
// unencrypted copy of the data and nothing would ever use it again.
#include "engine/backup_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/format_size.h"
#include "core/process_log.h"
#include "engine/archive.h"
#include "engine/os_file.h"
#include "engine/tool_runner.h"
#include "store/catalogue.h"

namespace kestrune::engine {
namespace {

namespace fs = std::filesystem;

constexpr auto kProgressPause = std::chrono::milliseconds(500);

// A FIFO lock: each caller draws a ticket and waits until it is served.
class TicketLock {
 public:
  class Turn {
   public:
    explicit Turn(TicketLock& lock) : lock_(lock) { lock_.acquire(); }
    ~Turn() { lock_.release(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    TicketLock& lock_;
  };

 private:
  void acquire() {
    std::unique_lock lock(mu_);
    const uint64_t mine = next_++;
    cv_.wait(lock, [&] { return serving_ == mine; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

TicketLock& RunQueue() {
  static TicketLock queue;
  return queue;
}

bool EntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates path and its missing parents with the given mode (before umask).
Status MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return OsError("mkdir", path, ENOTDIR);
  }
  const std::string parent = fs::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (Status s = MakeDirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return OsError("mkdir", path, err);
  }
  return Ok();
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // a failure leaves the directory; nothing more to do
}

struct RunPaths {
  std::string name;
  std::string dumpDir;
  std::string archive;
};

RunPaths PathsAt(const std::string& backupPath, const Time& t) {
  RunPaths p;
  p.name = "backup_" + t.Stamp();
  p.dumpDir = (fs::path(backupPath) / p.name).lexically_normal().string();
  p.archive = p.dumpDir + ".zip.enc";
  return p;
}

// The first name from `start` on, second by second, that no record bears and
// whose dump directory and archive do not exist yet.
RunPaths FreshPaths(const BackupManager& m, const std::string& backupPath, Time start) {
  for (Time t = start;; t = t.AddNanos(1'000'000'000)) {
    RunPaths p = PathsAt(backupPath, t);
    if (!m.FindBackupPath(p.name) && !EntryExists(p.dumpDir) && !EntryExists(p.archive)) return p;
  }
}

// Eleven progress events, 0 to 100, half a second apart. It follows the
// clock, not the run.
void StartProgressAnnouncer(BackupManager& m) {
  EventChannel* channel = &m.broadcast;
  try {
    std::thread([channel] {
      for (int progress = 0; progress <= 100; progress += 10) {
        channel->Send(Message{"backup_progress", json::Object{{"progress", progress}}, "", ""});
        std::this_thread::sleep_for(kProgressPause);
      }
    }).detach();
  } catch (const std::system_error& e) {
    LogLine(std::string("Progress announcer not started: ") + e.what());
  }
}

Status RunOnce(BackupManager& m) {
  std::string backupPath;
  {
    std::shared_lock lock(m.mu);
    backupPath = m.config.BackupPath;
  }
  const RunPaths paths = FreshPaths(m, backupPath, Time::Now());

  if (Status s = MakeDirAll(paths.dumpDir, 0755); !s) return s.error().Wrapped("failed to create backup directory: ");

  std::string mongoHost;
  {
    std::shared_lock lock(m.mu);
    mongoHost = m.config.MongoHost;
  }
  const std::string tool = ChooseTool("mongodump");
  const std::vector<std::string> args{"--host", mongoHost, "--out", paths.dumpDir};

  m.sendLog("Starting backup process...", "info");
  StartProgressAnnouncer(m);

  const ToolRun dump = RunTool(tool, args);
  if (!dump.status) {
    const std::string& why = dump.status.error().text;
    m.sendLog("Backup failed: " + why, "error");
    RemoveTree(paths.dumpDir);
    return Error{"mongodump failed: " + why + " - " + dump.output};
  }

  const int databases = countDatabases(paths.dumpDir);
  m.sendLog("Compressing and encrypting backup...", "info");

  std::string key;
  {
    std::shared_lock lock(m.mu);
    key = m.config.EncryptionKey;
  }
  if (Status packed = compressAndEncryptBackup(key, paths.dumpDir); !packed) {
    m.sendLog("Compression/encryption failed: " + packed.error().text, "error");
    RemoveTree(paths.dumpDir);
    return packed;
  }

  struct stat st;
  if (::stat(paths.archive.c_str(), &st) != 0) {
    return OsError("stat", paths.archive, errno).Wrapped("backup archive unreadable after writing: ");
  }

  BackupInfo info;
  info.Name = paths.name;
  info.Size = formatSize(static_cast<int64_t>(st.st_size));
  info.CreatedAt = Time::Now();
  info.Databases = databases;
  info.Path = paths.archive;
  info.Encrypted = true;
  info.Compressed = true;

  store::saveBackupInfo(m, info);
  m.AddBackupFront(info);

  m.sendLog("Backup completed successfully (" + info.Size + ") - Encrypted & Compressed", "success");
  m.broadcast.Send(Message{"backup_complete", json::Object{{"backup", ToJson(info)}}, "", ""});
  return Ok();
}

}  // namespace

Status CreateBackup(BackupManager& m) {
  TicketLock::Turn turn(RunQueue());
  try {
    return RunOnce(m);
  } catch (const std::exception& e) {
    return Error{std::string("backup run failed: ") + e.what()};
  }
}

int countDatabases(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  int count = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code typeEc;  // the entry vanished: not counted
    if (it->symlink_status(typeEc).type() == fs::file_type::directory) ++count;
  }
  return ec ? 0 : count;
}

}  // namespace kestrune::engine
