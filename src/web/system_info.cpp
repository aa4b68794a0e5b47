#include "web/system_info.h"

#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/format_size.h"
#include "store/mongo.h"

namespace kestrune::web {

json::Object GetSystemInfo(BackupManager& m) {
  // One deadline for every request to the server, which is asked without
  // holding the lock.
  const store::Deadline deadline = store::Deadline::Standard();

  std::string host;
  std::string port;
  {
    std::shared_lock lock(m.mu);
    host = m.config.MongoHost;
    port = m.config.Port;
  }

  const std::vector<std::string> databases = m.mongoClient->ListDatabaseNames(deadline);
  int64_t dataSize = 0;
  for (const auto& db : databases) {
    if (auto size = m.mongoClient->DataSize(db, deadline)) dataSize += *size;
  }
  auto version = m.mongoClient->ServerVersion(deadline);
  std::string mongoVersion = version ? std::move(version.value()) : std::string("unknown");

  int64_t totalBackups = 0;
  int64_t storage = 0;
  Time last;
  Time next;
  Config config;
  {
    std::shared_lock lock(m.mu);
    totalBackups = static_cast<int64_t>(m.backups.size());
    for (const auto& b : m.backups) {
      struct stat st {};
      if (::stat(b.Path.c_str(), &st) == 0) storage += static_cast<int64_t>(st.st_size);
    }
    last = m.lastBackupTime;
    next = m.nextBackupTime;
    config = m.config;
  }
  config.EncryptionKey.clear();

  return json::SortedObject({
      {"config", ToJson(config)},
      {"databases", static_cast<int64_t>(databases.size())},
      {"host", host},
      // In the time's own zone: UTC when loaded from the catalogue at start,
      // local when a run of this process set it.
      {"lastBackup", last.IsZero() ? std::string() : last.DateTime()},
      {"mongoVersion", mongoVersion},
      {"nextBackup", next.InLocal().DateTime()},
      {"port", port},
      {"storageUsed", formatSize(storage)},
      {"totalBackups", totalBackups},
      {"totalSize", formatSize(dataSize)},
  });
}

}  // namespace kestrune::web
