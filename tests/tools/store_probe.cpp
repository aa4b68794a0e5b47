// store_probe: runs one store operation against the server named by
// KESTRUNE_MONGODB_URI and prints its outcome as one JSON value, for the
// integration tests.
//
//   store_probe catalogue
//       loadExistingBackups on a fresh BackupManager: the in-memory list in
//       order and lastBackupTime
//   store_probe save NAME SIZE UNIX_SECONDS NANOS DATABASES PATH
//       saveBackupInfo of that record (created_at in the local zone)
//   store_probe delete NAME
//       DeleteBackupByName
//   store_probe load-config
//       loadConfig on a fresh BackupManager: the configuration it holds
//   store_probe save-config HOURLY_INTERVAL
//       loadConfig, then the interval changed and saveConfig
//   store_probe server
//       database names, each one's dbStats dataSize, and the server version
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/backup_manager.h"
#include "core/json.h"
#include "core/records.h"
#include "store/catalogue.h"
#include "store/config_store.h"
#include "store/mongo.h"

namespace {

using namespace kestrune;

int Usage() {
  std::cerr << "usage: store_probe catalogue | save NAME SIZE UNIX_SECONDS NANOS DATABASES PATH | delete NAME |"
               " load-config | save-config HOURLY_INTERVAL | server\n";
  return 2;
}

json::Value TimeJson(const Time& t) {
  return json::Object{{"rfc3339", t.RFC3339()}, {"zero", t.IsZero()}, {"local", t.IsLocal()}};
}

json::Value StatusJson(const Status& st) {
  if (st.ok()) return json::Object{{"ok", true}};
  return json::Object{{"ok", false}, {"error", st.error().text}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  const char* uri = std::getenv("KESTRUNE_MONGODB_URI");
  auto client = store::Mongo::Connect(uri != nullptr ? uri : "mongodb://localhost:27017");
  if (!client) {
    std::cerr << "connect: " << client.error().text << "\n";
    return 1;
  }
  BackupManager m;
  m.mongoClient = client.value();

  json::Value out;
  if (cmd == "catalogue" && argc == 2) {
    store::loadExistingBackups(m);
    json::Array list;
    for (const BackupInfo& b : m.BackupsCopy()) {
      list.push_back(json::Object{{"record", ToJson(b)}, {"created_at", TimeJson(b.CreatedAt)}});
    }
    std::shared_lock lock(m.mu);
    out = json::Object{{"backups", json::Value(std::move(list))}, {"lastBackupTime", TimeJson(m.lastBackupTime)}};
  } else if (cmd == "save" && argc == 8) {
    BackupInfo b;
    b.Name = argv[2];
    b.Size = argv[3];
    b.CreatedAt = Time::FromUnix(std::stoll(argv[4]), std::stoi(argv[5]), true);
    b.Databases = std::stoll(argv[6]);
    b.Path = argv[7];
    b.Encrypted = true;
    b.Compressed = true;
    store::saveBackupInfo(m, b);  // a failure shows as its process-log line
    out = json::Object{{"done", true}};
  } else if (cmd == "delete" && argc == 3) {
    out = StatusJson(m.mongoClient->DeleteBackupByName(argv[2], store::Deadline::Standard()));
  } else if (cmd == "load-config" && argc == 2) {
    store::loadConfig(m);
    const Config c = m.ConfigCopy();
    out = json::Object{{"config", ToJson(c)}, {"updated_at", TimeJson(c.UpdatedAt)}};
  } else if (cmd == "save-config" && argc == 3) {
    store::loadConfig(m);
    {
      std::unique_lock lock(m.mu);
      m.config.HourlyInterval = std::stoll(argv[2]);
    }
    const Status st = store::saveConfig(m);
    const Config c = m.ConfigCopy();
    out = json::Object{{"status", StatusJson(st)}, {"config", ToJson(c)}, {"updated_at", TimeJson(c.UpdatedAt)}};
  } else if (cmd == "server" && argc == 2) {
    const store::Deadline deadline = store::Deadline::Standard();
    json::Array names;
    json::Object sizes;
    for (const std::string& db : m.mongoClient->ListDatabaseNames(deadline)) {
      names.push_back(db);
      const auto size = m.mongoClient->DataSize(db, deadline);
      sizes.push_back({db, size ? json::Value(*size) : json::Value()});
    }
    const Result<std::string> version = m.mongoClient->ServerVersion(deadline);
    out = json::Object{{"databases", json::Value(std::move(names))},
                       {"dataSize", json::Value(std::move(sizes))},
                       {"version", version.ok() ? json::Value(version.value()) : json::Value()},
                       {"versionError", version.ok() ? json::Value() : json::Value(version.error().text)}};
  } else {
    return Usage();
  }
  std::cout << json::Write(out) << std::flush;
  return 0;
}
