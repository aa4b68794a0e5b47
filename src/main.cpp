// Program entry: the start-up order only.
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/backup_manager.h"
#include "core/process_log.h"
#include "core/time.h"
#include "engine/schedules.h"
#include "store/catalogue.h"
#include "store/config_store.h"
#include "store/mongo.h"
#include "web/http_server.h"
#include "web/live_feed.h"
#include "web/router.h"
#include "web/routes.h"
#include "web/workers.h"

namespace {

using namespace kestrune;

constexpr const char* kDefaultMongoURI = "mongodb://localhost:27017";

// The BackupManager, connected to MongoDB and holding the configuration.
// Connecting only sets the client up; the first exchange with the server is
// loadConfig, which ends the process when the configuration can't be read.
std::unique_ptr<BackupManager> NewBackupManager() {
  auto m = std::make_unique<BackupManager>();
  const char* uri = std::getenv("KESTRUNE_MONGODB_URI");
  auto client = store::Mongo::Connect(uri != nullptr && *uri != '\0' ? uri : kDefaultMongoURI);
  if (!client) Fatal("Failed to connect to MongoDB: " + client.error().text);
  m->mongoClient = std::move(*client);

  store::loadConfig(*m);

  // Hours as a duration in nanoseconds, wrapping on overflow rather than
  // failing: an absurd interval only gives an absurd announced time.
  std::unique_lock lock(m->mu);
  const uint64_t hourNanos = 3600ULL * 1000000000ULL;
  const auto interval = static_cast<int64_t>(static_cast<uint64_t>(m->config.HourlyInterval) * hourNanos);
  m->nextBackupTime = Time::Now().AddNanos(interval);
  return m;
}

}  // namespace

int main() {
  auto m = NewBackupManager();
  store::loadExistingBackups(*m);

  // The live feed's client set lives as long as the process, like the
  // broadcaster that must run before anything sends an event.
  static web::LiveFeed feed;
  std::thread([&m] { web::broadcastMessages(*m, feed); }).detach();

  engine::ScheduledBackups(*m);

  static web::Workers workers;
  web::Router router;
  web::RegisterRoutes(router, *m, feed, workers);

  const std::string port = m->ConfigCopy().Port;
  LogLine("🚀 Kestrune started on http://localhost:" + port);
  LogLine("📦 Backups encrypted with secure server-side validation");
  LogLine("⚙️ Config loaded from MongoDB");

  m->sendLog("System initialized successfully", "success");

  web::HttpServer server(router, workers);
  const Status st = server.ListenAndServe(port);
  Fatal("Server failed: " + st.error().text);
}
