// Reading a stored backup back: a restore into the server with mongorestore,
// and the list of databases a backup holds.
//
// Both find the backup by name in the in-memory catalogue. A path ending in
// ".enc" is an archive, unpacked into its extraction directory; any other
// path is a dump directory used where it lies. An extraction directory
// belongs to the operation that unpacked it and is removed on every way out.
// The operation holds the archive's lock from before unpacking until that
// removal, so a restore and a listing of the same backup never share (or
// delete under each other) one extraction directory.
#include "engine/restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "engine/archive.h"
#include "engine/os_file.h"
#include "engine/tool_runner.h"

namespace kestrune::engine {
namespace {

namespace fs = std::filesystem;

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes an extraction directory, recursively, when it goes out of scope;
// failures are ignored.
class ExtractionDir {
 public:
  ExtractionDir() = default;
  ExtractionDir(const ExtractionDir&) = delete;
  ExtractionDir& operator=(const ExtractionDir&) = delete;
  ~ExtractionDir() { Remove(); }

  void Own(std::string path) { path_ = std::move(path); }
  void Remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }

 private:
  std::string path_;
};

// The directory to work on: the stored dump directory, or a freshly unpacked
// extraction directory that `owned` removes. Holds the archive's lock in
// `lock` from before unpacking.
struct Opened {
  ArchiveLock lock;
  ExtractionDir owned;
  std::string dir;
};

std::string CurrentKey(const BackupManager& m) {
  std::shared_lock lock(m.mu);
  return m.config.EncryptionKey;
}

std::string CurrentMongoHost(const BackupManager& m) {
  std::shared_lock lock(m.mu);
  return m.config.MongoHost;
}

// Unpacks `path` into `opened` when it is an archive. On failure, gives the
// unpacking error; nothing is removed.
Status Open(const BackupManager& m, const std::string& path, Opened& opened) {
  if (!EndsWith(path, ".enc")) {
    opened.dir = path;
    return Ok();
  }
  opened.lock = LockArchive(path);
  auto extracted = decryptAndExtractBackup(CurrentKey(m), path);
  if (!extracted) return extracted.error();
  opened.dir = extracted.value();
  opened.owned.Own(extracted.value());
  return Ok();
}

// One plain path component: not empty, not "." or "..", no separator.
bool PlainComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

bool Absent(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void RestoreSelected(BackupManager& m, const std::string& dumpDir, const std::string& mongoHost,
                     const std::vector<std::string>& databases) {
  for (const auto& db : databases) {
    const std::string notFound = "Database " + db + " not found in backup";
    if (!PlainComponent(db)) {
      m.sendLog(notFound, "warning");
      continue;
    }
    const std::string dbPath = (fs::path(dumpDir) / db).lexically_normal().string();
    if (Absent(dbPath)) {
      m.sendLog(notFound, "warning");
      continue;
    }
    const std::string tool = ChooseTool("mongorestore");
    m.sendLog("Restoring database: " + db, "info");
    const ToolRun run = RunTool(tool, {"--host", mongoHost, "--drop", "--db", db, dbPath});
    if (!run.status) {
      m.sendLog("Failed to restore " + db + ": " + run.status.error().text + " - " + run.output, "error");
    }
  }
}

Status Restore(BackupManager& m, const std::string& backup, const std::vector<std::string>& databases,
               const std::string& mode, const std::string& password) {
  if (!m.validatePassword(password)) {
    m.sendLog("Invalid password for restore", "error");
    return Error{"invalid password"};
  }
  const std::optional<std::string> path = m.FindBackupPath(backup);
  if (!path) return Error{"backup not found: " + backup};

  m.sendLog("Starting restore from " + backup + "...", "info");
  if (EndsWith(*path, ".enc")) m.sendLog("Decrypting backup...", "info");

  Opened opened;
  if (Status s = Open(m, *path, opened); !s) return s.error().Wrapped("decryption failed: ");

  const std::string mongoHost = CurrentMongoHost(m);
  if (mode == "full" || databases.empty()) {
    m.sendLog("Performing full restore...", "info");
    const std::string tool = ChooseTool("mongorestore");
    const ToolRun run = RunTool(tool, {"--host", mongoHost, "--drop", opened.dir});
    if (!run.status) {
      const std::string why = run.status.error().text + " - " + run.output;
      m.sendLog("Restore failed: " + why, "error");
      return Error{"mongorestore failed: " + why};
    }
  } else {
    RestoreSelected(m, opened.dir, mongoHost, databases);
  }

  m.sendLog("Restore completed from " + backup, "success");
  return Ok();
}

}  // namespace

Status RestoreBackup(BackupManager& m, const std::string& backup, const std::vector<std::string>& databases,
                     const std::string& mode, const std::string& password) {
  try {
    return Restore(m, backup, databases, mode, password);
  } catch (const std::exception& e) {
    return Error{std::string("restore failed: ") + e.what()};
  }
}

Result<std::vector<std::string>> GetDatabaseList(BackupManager& m, const std::string& backup) {
  try {
    const std::optional<std::string> path = m.FindBackupPath(backup);
    if (!path) return Error{"backup not found"};

    Opened opened;
    if (Status s = Open(m, *path, opened); !s) return s.error();

    std::error_code ec;
    fs::directory_iterator it(opened.dir, ec);
    if (ec) return OsError("open", opened.dir, ec.value());
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      std::error_code typeEc;
      entries.emplace_back(it->path().filename().string(),
                           it->symlink_status(typeEc).type() == fs::file_type::directory);
    }
    if (ec) return OsError("readdir", opened.dir, ec.value());

    std::sort(entries.begin(), entries.end());  // std::string compares as bytes
    std::vector<std::string> names;
    for (auto& [name, isDir] : entries) {
      if (isDir && !name.empty() && name[0] != '.') names.push_back(std::move(name));
    }
    return names;
  } catch (const std::exception& e) {
    return Error{std::string("listing databases failed: ") + e.what()};
  }
}

}  // namespace kestrune::engine
