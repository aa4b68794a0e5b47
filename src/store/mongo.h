// The service's own MongoDB client: a libmongoc client pool behind a few
// typed operations on the database "backup_manager". Every operation runs
// under a Deadline that the caller makes (5 s for each calling operation,
// covering all of its requests and cursor reads). No lock of the caller may
// be held across these calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/result.h"

namespace kestrune::store {

inline constexpr std::chrono::seconds kOperationTimeout{5};

class Deadline {
 public:
  static Deadline After(std::chrono::steady_clock::duration d) {
    return Deadline(std::chrono::steady_clock::now() + d);
  }
  static Deadline Standard() { return After(kOperationTimeout); }
  bool Expired() const { return std::chrono::steady_clock::now() >= at_; }
  // Time left, never negative.
  std::chrono::milliseconds Remaining() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }
  std::chrono::steady_clock::time_point At() const { return at_; }

 private:
  explicit Deadline(std::chrono::steady_clock::time_point at) : at_(at) {}
  std::chrono::steady_clock::time_point at_;
};

class MongoImpl;

class Mongo {
 public:
  // Sets up the client pool from a connection string; contacts no server.
  // Fails only for settings the driver refuses (e.g. a malformed string).
  static Result<std::shared_ptr<Mongo>> Connect(const std::string& uri);
  ~Mongo();

  // --- "config" collection, document _id "main" ---
  // nullopt: the server answered that there is no such document.
  Result<std::optional<Config>> FindConfig(const Deadline& deadline);
  Status InsertConfig(const Config& config, const Deadline& deadline);
  // Replaces the whole document, creating it when missing.
  Status ReplaceConfig(const Config& config, const Deadline& deadline);

  // --- "backups" collection ---
  Status InsertBackup(const BackupInfo& info, const Deadline& deadline);
  // Calls `each` for every document in the order the server returns them;
  // a document that does not decode as a BackupInfo is passed as nullopt.
  // Fails only when the query itself fails; a failure while reading later
  // results (the deadline passing included) ends the walk without error.
  Status ForEachBackup(const Deadline& deadline, const std::function<void(std::optional<BackupInfo>)>& each);
  // Deletes at most one document whose "name" equals `name`.
  Status DeleteBackupByName(const std::string& name, const Deadline& deadline);

  // --- the server ---
  // Every database name; empty when the listing fails.
  std::vector<std::string> ListDatabaseNames(const Deadline& deadline);
  // "dataSize" of the dbStats reply of `db` when it is a number of any BSON
  // numeric type; nullopt when the command fails or the key is missing.
  std::optional<int64_t> DataSize(const std::string& db, const Deadline& deadline);
  // The server's version from buildInfo.
  Result<std::string> ServerVersion(const Deadline& deadline);

 private:
  explicit Mongo(std::unique_ptr<MongoImpl> impl);
  std::unique_ptr<MongoImpl> impl_;
};

}  // namespace kestrune::store
