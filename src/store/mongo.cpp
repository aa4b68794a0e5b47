// The MongoDB client: one libmongoc client pool shared by every thread; each
// operation borrows a client for its duration.
//
// libmongoc 1.23 has no per-operation timeout, so a Deadline is enforced in
// three ways: the client-wide server selection, connect and socket timeouts
// default to the operation timeout (unless the connection string sets them),
// commands that take maxTimeMS get the time still left, and the Deadline is
// checked before every request and every cursor read.
#include "store/mongo.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "store/bson_handles.h"
#include "store/bson_records.h"

namespace kestrune::store {
namespace {

constexpr const char* kDatabase = "backup_manager";
constexpr const char* kConfigCollection = "config";
constexpr const char* kBackupsCollection = "backups";
constexpr const char* kConfigID = "main";

Error DeadlineExceeded() { return Error{"context deadline exceeded"}; }

// A failed driver call; when the deadline has passed meanwhile, that is said first.
Error Failure(const bson_error_t& e, const Deadline& d) {
  Error err = FromDriverError(e);
  return d.Expired() ? err.Wrapped("context deadline exceeded: ") : err;
}

int64_t MaxTimeMS(const Deadline& d) { return std::max<int64_t>(1, d.Remaining().count()); }

// The driver's own log lines are dropped: every failure reaches us as an
// error value, and its lines could name hosts or options of the connection
// string, which is never logged.
void DropDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

// Removes the userinfo ("user:password@") of the connection string, and the
// password alone, from a text that is about to be shown.
Error Redacted(Error e, const std::string& uri) {
  const size_t scheme = uri.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = uri.find_first_of("/?", start);
  const size_t at = uri.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return e;
  const std::string userinfo = uri.substr(start, at - start);
  const size_t colon = userinfo.find(':');
  for (const std::string& secret : {userinfo, colon == std::string::npos ? std::string() : userinfo.substr(colon + 1)}) {
    if (secret.empty()) continue;
    for (size_t p = e.text.find(secret); p != std::string::npos; p = e.text.find(secret, p)) {
      e.text.replace(p, secret.size(), "***");
      p += 3;
    }
  }
  return e;
}

// Client-wide timeouts the connection string leaves unset.
void ApplyTimeoutDefaults(mongoc_uri_t* uri) {
  const auto ms = static_cast<int32_t>(std::chrono::milliseconds(kOperationTimeout).count());
  for (const char* key : {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_URI_SOCKETTIMEOUTMS}) {
    if (!mongoc_uri_has_option(uri, key)) mongoc_uri_set_option_as_int32(uri, key, ms);
  }
}

void AppendMaxTime(Bson& doc, const Deadline& d) { BSON_APPEND_INT64(doc.get(), "maxTimeMS", MaxTimeMS(d)); }

// The driver keeps its statistics counters in a shared-memory segment named
// after the process ("/mongoc-<pid>", read by the mongoc-stat tool) and
// removes the name only in mongoc_cleanup, which a process ended by a signal
// never reaches. Each such stop left a file in /dev/shm, and a later process
// given the same pid found it there and wrote an unformatted warning to the
// log at load time. The counters stay mapped once the name is gone, so the
// name is dropped as soon as the driver is up: however the process ends,
// nothing is left behind.
void DropCounterSegmentName() {
  if (std::getenv("MONGOC_DISABLE_SHM") != nullptr) return;
  const std::string name = "/mongoc-" + std::to_string(static_cast<unsigned>(getpid()));
  shm_unlink(name.c_str());
}

}  // namespace

// --- Driver ---

Driver::Driver() {
  mongoc_log_set_handler(DropDriverLog, nullptr);
  mongoc_init();
  DropCounterSegmentName();
}

Driver::~Driver() { mongoc_cleanup(); }

std::shared_ptr<Driver> Driver::Acquire() {
  static std::mutex mu;
  static std::shared_ptr<Driver> holder;
  std::lock_guard lock(mu);
  if (!holder) holder = std::shared_ptr<Driver>(new Driver());
  return holder;
}

// --- MongoImpl ---

class MongoImpl {
 public:
  std::shared_ptr<Driver> driver;  // outlives the pool: declared first
  UriPtr uri;
  PoolPtr pool;

  CollectionPtr Collection(const PooledClient& client, const char* name) const {
    return CollectionPtr(mongoc_client_get_collection(client.get(), kDatabase, name));
  }

  // Runs {<name>: 1} with the time left as maxTimeMS; the answer goes to reply.
  Status RunCommand(const char* db, const char* name, const Deadline& deadline, BsonReply& reply) const {
    if (deadline.Expired()) return DeadlineExceeded();
    PooledClient client(pool.get());
    Bson cmd;
    BSON_APPEND_INT32(cmd.get(), name, 1);
    AppendMaxTime(cmd, deadline);
    bson_error_t err{};
    if (!mongoc_client_read_command_with_opts(client.get(), db, cmd.get(), nullptr, nullptr, reply.out(), &err)) {
      return Failure(err, deadline);
    }
    return Ok();
  }
};

// --- Mongo ---

Mongo::Mongo(std::unique_ptr<MongoImpl> impl) : impl_(std::move(impl)) {}
Mongo::~Mongo() = default;

Result<std::shared_ptr<Mongo>> Mongo::Connect(const std::string& uriText) {
  auto impl = std::make_unique<MongoImpl>();
  impl->driver = Driver::Acquire();
  bson_error_t err{};
  impl->uri.reset(mongoc_uri_new_with_error(uriText.c_str(), &err));
  if (!impl->uri) return Redacted(FromDriverError(err), uriText);
  ApplyTimeoutDefaults(impl->uri.get());
  impl->pool.reset(mongoc_client_pool_new_with_error(impl->uri.get(), &err));
  if (!impl->pool) return Redacted(FromDriverError(err), uriText);
  mongoc_client_pool_set_error_api(impl->pool.get(), MONGOC_ERROR_API_VERSION_2);
  if (mongoc_uri_get_appname(impl->uri.get()) == nullptr) mongoc_client_pool_set_appname(impl->pool.get(), "kestrune");
  return std::shared_ptr<Mongo>(new Mongo(std::move(impl)));
}

Result<std::optional<Config>> Mongo::FindConfig(const Deadline& deadline) {
  if (deadline.Expired()) return DeadlineExceeded();
  PooledClient client(impl_->pool.get());
  CollectionPtr coll = impl_->Collection(client, kConfigCollection);
  Bson filter;
  BSON_APPEND_UTF8(filter.get(), "_id", kConfigID);
  Bson opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  AppendMaxTime(opts, deadline);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    Result<Config> config = ConfigFromBson(BsonView(doc));
    if (!config) return config.error();
    return std::optional<Config>(std::move(config).value());
  }
  bson_error_t err{};
  if (mongoc_cursor_error(cursor.get(), &err)) return Failure(err, deadline);
  return std::optional<Config>();
}

Status Mongo::InsertConfig(const Config& config, const Deadline& deadline) {
  if (deadline.Expired()) return DeadlineExceeded();
  PooledClient client(impl_->pool.get());
  CollectionPtr coll = impl_->Collection(client, kConfigCollection);
  Bson doc = ToBson(config);
  bson_error_t err{};
  if (!mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &err)) return Failure(err, deadline);
  return Ok();
}

Status Mongo::ReplaceConfig(const Config& config, const Deadline& deadline) {
  if (deadline.Expired()) return DeadlineExceeded();
  PooledClient client(impl_->pool.get());
  CollectionPtr coll = impl_->Collection(client, kConfigCollection);
  Bson filter;
  BSON_APPEND_UTF8(filter.get(), "_id", kConfigID);
  Bson doc = ToBson(config);
  Bson opts;
  BSON_APPEND_BOOL(opts.get(), "upsert", true);
  bson_error_t err{};
  if (!mongoc_collection_replace_one(coll.get(), filter.get(), doc.get(), opts.get(), nullptr, &err)) {
    return Failure(err, deadline);
  }
  return Ok();
}

Status Mongo::InsertBackup(const BackupInfo& info, const Deadline& deadline) {
  if (deadline.Expired()) return DeadlineExceeded();
  PooledClient client(impl_->pool.get());
  CollectionPtr coll = impl_->Collection(client, kBackupsCollection);
  Bson doc = ToBson(info);  // the driver puts a new ObjectId _id in front
  bson_error_t err{};
  if (!mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &err)) return Failure(err, deadline);
  return Ok();
}

Status Mongo::ForEachBackup(const Deadline& deadline, const std::function<void(std::optional<BackupInfo>)>& each) {
  if (deadline.Expired()) return DeadlineExceeded();
  PooledClient client(impl_->pool.get());
  CollectionPtr coll = impl_->Collection(client, kBackupsCollection);
  Bson filter;
  Bson opts;
  AppendMaxTime(opts, deadline);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  // The query is sent by the first read: a failure there is the query's.
  // Later failures, the deadline passing included, only end the walk.
  bool first = true;
  const bson_t* doc = nullptr;
  while (!deadline.Expired()) {
    if (!mongoc_cursor_next(cursor.get(), &doc)) {
      bson_error_t err{};
      if (first && mongoc_cursor_error(cursor.get(), &err)) return Failure(err, deadline);
      return Ok();
    }
    first = false;
    Result<BackupInfo> info = BackupInfoFromBson(BsonView(doc));
    each(info.ok() ? std::optional<BackupInfo>(std::move(info).value()) : std::nullopt);
  }
  if (first) return DeadlineExceeded();
  return Ok();
}

Status Mongo::DeleteBackupByName(const std::string& name, const Deadline& deadline) {
  if (deadline.Expired()) return DeadlineExceeded();
  PooledClient client(impl_->pool.get());
  CollectionPtr coll = impl_->Collection(client, kBackupsCollection);
  Bson filter;
  bson_append_utf8(filter.get(), "name", -1, name.data(), static_cast<int>(name.size()));
  bson_error_t err{};
  if (!mongoc_collection_delete_one(coll.get(), filter.get(), nullptr, nullptr, &err)) return Failure(err, deadline);
  return Ok();
}

std::vector<std::string> Mongo::ListDatabaseNames(const Deadline& deadline) {
  std::vector<std::string> names;
  if (deadline.Expired()) return names;
  PooledClient client(impl_->pool.get());
  Bson opts;
  AppendMaxTime(opts, deadline);
  bson_error_t err{};
  StrvPtr list(mongoc_client_get_database_names_with_opts(client.get(), opts.get(), &err));
  if (!list) return names;
  for (char** p = list.get(); *p != nullptr; ++p) names.emplace_back(*p);
  return names;
}

std::optional<int64_t> Mongo::DataSize(const std::string& db, const Deadline& deadline) {
  BsonReply reply;
  if (!impl_->RunCommand(db.c_str(), "dbStats", deadline, reply)) return std::nullopt;
  bson_iter_t it;
  if (!bson_iter_init_find(&it, reply.view().get(), "dataSize")) return std::nullopt;
  Result<int64_t> size = NumberAsInt64(it);
  if (!size) return std::nullopt;
  return size.value();
}

Result<std::string> Mongo::ServerVersion(const Deadline& deadline) {
  BsonReply reply;
  if (Status ran = impl_->RunCommand("admin", "buildInfo", deadline, reply); !ran) return ran.error();
  bson_iter_t it;
  if (!bson_iter_init_find(&it, reply.view().get(), "version") || !BSON_ITER_HOLDS_UTF8(&it)) {
    return Error{"buildInfo reply has no version"};
  }
  uint32_t len = 0;
  const char* v = bson_iter_utf8(&it, &len);
  return std::string(v, len);
}

}  // namespace kestrune::store
