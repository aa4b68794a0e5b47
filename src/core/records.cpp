/*
 * Builds the default configuration and converts each record to a json::Object whose member order
 * follows its field order. Times are written as RFC 3339 text in the zone each Time carries.
 */
#include "core/records.h"

namespace kestrune {

Config DefaultConfig(std::string encryptionKey, Time now) {
  Config c;
  c.ID = "main";
  c.BackupPath = "./backups";
  c.MongoHost = "localhost:27017";
  c.Port = "8013";
  c.HourlyInterval = 1;
  c.DailyHour = 2;
  c.EnableHourly = true;
  c.EnableDaily = true;
  c.EnableRealtime = false;
  c.EncryptionKey = std::move(encryptionKey);
  c.UpdatedAt = now;
  return c;
}

// The encryption key is one of the members, so any reply built from this object carries the key.
json::Value ToJson(const Config& c) {
  return json::Object{
      {"_id", c.ID},
      {"backup_path", c.BackupPath},
      {"mongo_host", c.MongoHost},
      {"port", c.Port},
      {"hourly_interval", c.HourlyInterval},
      {"daily_hour", c.DailyHour},
      {"enable_hourly", c.EnableHourly},
      {"enable_daily", c.EnableDaily},
      {"enable_realtime", c.EnableRealtime},
      {"encryption_key", c.EncryptionKey},
      {"updated_at", c.UpdatedAt.RFC3339()},
  };
}

json::Value ToJson(const BackupInfo& b) {
  return json::Object{
      {"name", b.Name},
      {"size", b.Size},
      {"created_at", b.CreatedAt.RFC3339()},
      {"databases", b.Databases},
      {"path", b.Path},
      {"encrypted", b.Encrypted},
      {"compressed", b.Compressed},
  };
}

json::Value ToJson(const Message& m) {
  json::Object o{{"type", m.Type}, {"data", m.Data}};
  // type and data are always written, with data null when unset; message and level are written
  // only when non-empty. A LogMessage therefore gives type "log", data null, message and level.
  if (!m.Text.empty()) o.push_back({"message", m.Text});
  if (!m.Level.empty()) o.push_back({"level", m.Level});
  return o;
}

std::string WireForm(const Message& m) { return json::Write(ToJson(m)); }

Message LogMessage(std::string text, std::string level) {
  Message m;
  m.Type = "log";
  m.Text = std::move(text);
  m.Level = std::move(level);
  return m;
}

}  // namespace kestrune
