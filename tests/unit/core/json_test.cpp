/*
 * Pins the exact text that json::Write and its helpers produce. This covers string escaping, key
 * order of sorted maps versus records, null for empty lists, number forms, the wire form of
 * Message and the Config record. Every written value ends with a newline.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "core/records.h"

namespace kestrune {
namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(Json, EscapesStringsForEmbeddingInPages) {
  const EscapeCase cases[] = {
      {"plain", R"("plain")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"nl\ncr\rtab\t", R"("nl\ncr\rtab\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x9a\x80", "\"caf\xc3\xa9 \xf0\x9f\x9a\x80\""},        // valid UTF-8 kept
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},                                    // invalid bytes
      {"cut\xe2\x80", R"("cut\ufffd\ufffd")"},                                    // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                                // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                                          // overlong
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

TEST(Json, MapsSortKeysRecordsKeepFieldOrder) {
  // SortedObject writes keys in byte order whatever the insertion order, while ToJson on the
  // record below keeps its declared field order.
  const json::Value map = json::SortedObject({{"success", false}, {"error", "x"}, {"action", ""}});
  EXPECT_EQ(json::Write(map), "{\"action\":\"\",\"error\":\"x\",\"success\":false}\n");

  BackupInfo b;
  b.Name = "backup_20240301_140509";
  b.Size = "1.5 KB";
  // A UTC time built from milliseconds prints a .123 fraction and a Z zone.
  b.CreatedAt = Time::FromUnixMillisUTC(1709301909123);
  b.Databases = 2;
  b.Path = "backups/backup_20240301_140509.zip.enc";
  b.Encrypted = b.Compressed = true;
  EXPECT_EQ(json::Write(ToJson(b)),
            "{\"name\":\"backup_20240301_140509\",\"size\":\"1.5 KB\",\"created_at\":\"2024-03-01T14:05:09.123Z\","
            "\"databases\":2,\"path\":\"backups/backup_20240301_140509.zip.enc\",\"encrypted\":true,"
            "\"compressed\":true}\n");
}

TEST(Json, EmptyListsAreNullAndValuesEndWithNewline) {
  EXPECT_EQ(json::Write(json::ListOrNull({})), "null\n");
  EXPECT_EQ(json::Write(json::ListOrNull({json::Value("a"), json::Value("b")})), "[\"a\",\"b\"]\n");
  // This integer lies beyond 2^53, so the exact output shows 64-bit integers are not routed
  // through a double. 3.0 printing as 3 shows that whole doubles drop the fraction.
  EXPECT_EQ(json::Write(json::Value(int64_t{-9007199254740993})), "-9007199254740993\n");
  EXPECT_EQ(json::Write(json::Value(2.5)), "2.5\n");
  EXPECT_EQ(json::Write(json::Value(3.0)), "3\n");
}

TEST(Json, MessageWireForm) {
  EXPECT_EQ(WireForm(LogMessage("Connected to Kestrune", "success")),
            "{\"type\":\"log\",\"data\":null,\"message\":\"Connected to Kestrune\",\"level\":\"success\"}\n");

  Message progress;
  progress.Type = "backup_progress";
  progress.Data = json::Object{{"progress", 40}};
  EXPECT_EQ(WireForm(progress), "{\"type\":\"backup_progress\",\"data\":{\"progress\":40}}\n");

  Message empty;  // empty message and level are left out, data is null
  empty.Type = "x";
  EXPECT_EQ(WireForm(empty), "{\"type\":\"x\",\"data\":null}\n");
}

TEST(Json, ConfigKeepsRecordOrder) {
  // The key is cleared so the expected text does not depend on it. The Unix-zero time prints with
  // no fraction.
  Config c = DefaultConfig("secret", Time::FromUnixMillisUTC(0));
  c.EncryptionKey = "";
  EXPECT_EQ(json::Write(ToJson(c)),
            "{\"_id\":\"main\",\"backup_path\":\"./backups\",\"mongo_host\":\"localhost:27017\",\"port\":\"8013\","
            "\"hourly_interval\":1,\"daily_hour\":2,\"enable_hourly\":true,\"enable_daily\":true,"
            "\"enable_realtime\":false,\"encryption_key\":\"\",\"updated_at\":\"1970-01-01T00:00:00Z\"}\n");
}

}  // namespace
}  // namespace kestrune
