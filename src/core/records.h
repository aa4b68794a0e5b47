// The three records the service stores or sends, and their JSON forms.
// Field order here is the order of their JSON members and stored documents.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/time.h"

namespace kestrune {

// The configuration document ("config" collection, _id "main").
struct Config {
  std::string ID = "main";            // _id
  std::string BackupPath;             // backup_path
  std::string MongoHost;              // mongo_host
  std::string Port;                   // port
  int64_t HourlyInterval = 0;         // hourly_interval
  int64_t DailyHour = 0;              // daily_hour
  bool EnableHourly = false;          // enable_hourly
  bool EnableDaily = false;           // enable_daily
  bool EnableRealtime = false;        // enable_realtime
  std::string EncryptionKey;          // encryption_key
  Time UpdatedAt;                     // updated_at

  bool operator==(const Config&) const = default;
};

// The record created on first start.
Config DefaultConfig(std::string encryptionKey, Time now);

// One stored backup ("backups" collection).
struct BackupInfo {
  std::string Name;        // name
  std::string Size;        // size
  Time CreatedAt;          // created_at
  int64_t Databases = 0;   // databases
  std::string Path;        // path
  bool Encrypted = false;  // encrypted
  bool Compressed = false; // compressed

  bool operator==(const BackupInfo&) const = default;
};

// One live event.
struct Message {
  std::string Type;   // type
  json::Value Data;   // data (null when there is no payload)
  std::string Text;   // message, written only when not empty
  std::string Level;  // level, written only when not empty
};

json::Value ToJson(const Config& c);
json::Value ToJson(const BackupInfo& b);
json::Value ToJson(const Message& m);

// The wire form of an event: its JSON followed by a newline.
std::string WireForm(const Message& m);

Message LogMessage(std::string text, std::string level);

}  // namespace kestrune
