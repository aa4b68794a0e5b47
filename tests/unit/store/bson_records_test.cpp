/*
 * Tests the conversion of Config and BackupInfo records to BSON documents and back, using libbson
 * iterators to inspect what ToBson writes. Integers are stored as int32 when they fit and as int64
 * otherwise, fields keep a fixed order and type, and times are stored as BSON date-times in whole
 * milliseconds, truncated toward the past. Decoding accepts an extra ObjectId _id, treats a
 * missing or null time as the zero time, takes whole numbers of any numeric type, and rejects a
 * field of the wrong type with an error that names it. NumberAsInt64 is also checked on its own.
 */
#include "store/bson_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::store {
namespace {

// The (key, type) pairs of a document, in stored order.
std::vector<std::pair<std::string, bson_type_t>> Layout(const Bson& doc) {
  std::vector<std::pair<std::string, bson_type_t>> out;
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init(&it, doc.get()));
  while (bson_iter_next(&it)) out.emplace_back(bson_iter_key(&it), bson_iter_type(&it));
  return out;
}

bson_iter_t Find(const Bson& doc, const char* key) {
  bson_iter_t it;
  // A missing key fails the test here, but the iterator is still returned, so callers must not
  // rely on its contents after such a failure.
  EXPECT_TRUE(bson_iter_init_find(&it, doc.get(), key)) << key;
  return it;
}

bson_type_t TypeOf(const Bson& doc, const char* key) {
  const bson_iter_t it = Find(doc, key);
  return bson_iter_type(&it);
}

std::string StringOf(const Bson& doc, const char* key) {
  const bson_iter_t it = Find(doc, key);
  // Returning a placeholder for a non-string member turns a wrong type into a readable mismatch
  // instead of reading a value that is not UTF-8.
  return BSON_ITER_HOLDS_UTF8(&it) ? std::string(bson_iter_utf8(&it, nullptr)) : "<not a string>";
}

bool BoolOf(const Bson& doc, const char* key) {
  const bson_iter_t it = Find(doc, key);
  return bson_iter_as_bool(&it);
}

int64_t DateOf(const Bson& doc, const char* key) {
  const bson_iter_t it = Find(doc, key);
  EXPECT_TRUE(BSON_ITER_HOLDS_DATE_TIME(&it));
  return bson_iter_date_time(&it);
}

// A label (or the key concerned) and the member to append.
struct AppendCase {
  const char* label;
  // A plain function pointer: only captureless lambdas convert to it, so each case can hold its
  // own append code in a constant table.
  void (*append)(bson_t*);
};

BackupInfo SampleBackup() {
  BackupInfo b;
  b.Name = "backup_20240301_140509";
  b.Size = "1.5 MB";
  b.CreatedAt = Time::FromUnixMillisUTC(1709301909123);
  b.Databases = 3;
  b.Path = "backups/backup_20240301_140509.zip.enc";
  b.Encrypted = true;
  b.Compressed = true;
  return b;
}

// A stored backups document as the server returns it: ObjectId _id first.
Bson StoredBackup(const BackupInfo& b) {
  Bson doc;
  bson_oid_t oid;
  // A null context lets libbson generate the ObjectId itself. The record's fields are appended
  // after it, so _id comes first, as on the server.
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(doc.get(), "_id", &oid);
  Bson fields = ToBson(b);
  EXPECT_TRUE(bson_concat(doc.get(), fields.get()));
  return doc;
}

TEST(BsonRecords, IntegersAreInt32WhenTheyFitElseInt64) {
  const int64_t i32max = std::numeric_limits<int32_t>::max();
  const int64_t i32min = std::numeric_limits<int32_t>::min();
  const struct {
    int64_t value;
    bson_type_t type;
  } cases[] = {
      {0, BSON_TYPE_INT32},
      {1, BSON_TYPE_INT32},
      {-1, BSON_TYPE_INT32},
      {-5, BSON_TYPE_INT32},
      {i32max, BSON_TYPE_INT32},
      {i32max + 1, BSON_TYPE_INT64},
      {i32min, BSON_TYPE_INT32},
      {i32min - 1, BSON_TYPE_INT64},
      {std::numeric_limits<int64_t>::max(), BSON_TYPE_INT64},
      {std::numeric_limits<int64_t>::min(), BSON_TYPE_INT64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The same value goes into two Config fields and the backup's database count, so the width
    // rule is checked on both record types.
    Config config = DefaultConfig("k", Time::FromUnixMillisUTC(0));
    config.HourlyInterval = c.value;
    config.DailyHour = c.value;
    BackupInfo info = SampleBackup();
    info.Databases = c.value;

    const Bson configDoc = ToBson(config);
    const Bson infoDoc = ToBson(info);
    EXPECT_EQ(TypeOf(configDoc, "hourly_interval"), c.type);
    EXPECT_EQ(TypeOf(configDoc, "daily_hour"), c.type);
    EXPECT_EQ(TypeOf(infoDoc, "databases"), c.type);

    // The value survives the trip whatever width it was stored in.
    Result<Config> readConfig = ConfigFromBson(configDoc.view());
    ASSERT_TRUE(readConfig.ok()) << readConfig;
    EXPECT_EQ(readConfig->HourlyInterval, c.value);
    EXPECT_EQ(readConfig->DailyHour, c.value);
    Result<BackupInfo> readInfo = BackupInfoFromBson(infoDoc.view());
    ASSERT_TRUE(readInfo.ok()) << readInfo;
    EXPECT_EQ(readInfo->Databases, c.value);
  }
}

TEST(BsonRecords, ConfigDocumentHoldsFieldsInRecordOrderWithTheirTypes) {
  // The ordering check also needs DefaultConfig to give both interval fields values that fit in
  // int32.
  const Config config = DefaultConfig("secret", Time::Now());
  const std::vector<std::pair<std::string, bson_type_t>> want = {
      {"_id", BSON_TYPE_UTF8},           {"backup_path", BSON_TYPE_UTF8},    {"mongo_host", BSON_TYPE_UTF8},
      {"port", BSON_TYPE_UTF8},          {"hourly_interval", BSON_TYPE_INT32}, {"daily_hour", BSON_TYPE_INT32},
      {"enable_hourly", BSON_TYPE_BOOL}, {"enable_daily", BSON_TYPE_BOOL},   {"enable_realtime", BSON_TYPE_BOOL},
      {"encryption_key", BSON_TYPE_UTF8}, {"updated_at", BSON_TYPE_DATE_TIME},
  };
  const Bson doc = ToBson(config);
  // Comparing the whole (key, type) list pins both the member order and each member's BSON type.
  // An extra or reordered member fails it.
  EXPECT_EQ(Layout(doc), want);

  // These values come from DefaultConfig. The port is stored as a string, not a number.
  EXPECT_EQ(StringOf(doc, "_id"), "main");
  EXPECT_EQ(StringOf(doc, "port"), "8013");
  EXPECT_EQ(StringOf(doc, "encryption_key"), "secret");
  EXPECT_TRUE(BoolOf(doc, "enable_hourly"));
  EXPECT_FALSE(BoolOf(doc, "enable_realtime"));
}

TEST(BsonRecords, BackupDocumentHoldsFieldsInRecordOrder) {
  const std::vector<std::pair<std::string, bson_type_t>> want = {
      {"name", BSON_TYPE_UTF8}, {"size", BSON_TYPE_UTF8},      {"created_at", BSON_TYPE_DATE_TIME},
      {"databases", BSON_TYPE_INT32}, {"path", BSON_TYPE_UTF8}, {"encrypted", BSON_TYPE_BOOL},
      {"compressed", BSON_TYPE_BOOL},
  };
  EXPECT_EQ(Layout(ToBson(SampleBackup())), want);
}

TEST(BsonRecords, TimesAreStoredInWholeMillisecondsTruncated) {
  const struct {
    const char* name;
    Time written;
    int64_t storedMillis;
  } cases[] = {
      // 0.123999999 s past a second: truncated to 123 ms, not carried up to 124.
      {"just below the next ms", Time::FromUnix(1709301909, 123999999, true), 1709301909123},
      {"exact ms", Time::FromUnix(1709301909, 5000000, false), 1709301909005},
      {"epoch", Time::FromUnix(0, 0, false), 0},
      // Before the epoch the fraction is still cut toward the past.
      {"half a ms before the epoch", Time::FromUnix(-1, 999500000, false), -1},
      {"1969, 0.123999999 s past a second", Time::FromUnix(-10, 123999999, true), -9877},
      {"the zero time", Time(), Time::kZeroUnix * 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackupInfo info = SampleBackup();
    info.CreatedAt = c.written;
    const Bson doc = ToBson(info);
    // Stored values are floor(seconds*1000 + nanos/1e6). For -10 s plus 0.123999999 s that is
    // -9876.000001 ms, which floors to -9877; for -1 s plus 0.9995 s it is -0.5 ms, which floors
    // to -1.
    EXPECT_EQ(DateOf(doc, "created_at"), c.storedMillis);

    Result<BackupInfo> back = BackupInfoFromBson(doc.view());
    ASSERT_TRUE(back.ok()) << back;
    EXPECT_FALSE(back->CreatedAt.IsLocal());
    EXPECT_EQ(back->CreatedAt.UnixMillis(), c.storedMillis);
    EXPECT_EQ(back->CreatedAt.Nanos() % 1000000, 0);
    // Because the fraction is only ever cut toward the past, the time read back is never later
    // than the time written.
    EXPECT_LE(back->CreatedAt, c.written);
  }
}

TEST(BsonRecords, ReadBackTimeIsUtcWithMillisecondPrecision) {
  Config config = DefaultConfig("k", Time::FromUnix(1709301909, 123999999, true));
  Result<Config> back = ConfigFromBson(ToBson(config).view());
  ASSERT_TRUE(back.ok()) << back;
  // Decoding yields a UTC time, so RFC3339 prints a "Z" offset and the fraction cut to .123.
  EXPECT_EQ(back->UpdatedAt.RFC3339(), "2024-03-01T14:05:09.123Z");
  Result<Config> zero = ConfigFromBson(ToBson(DefaultConfig("k", Time())).view());
  ASSERT_TRUE(zero.ok()) << zero;
  // The zero Time is stored as a real date-time (kZeroUnix seconds in milliseconds) and is
  // recognized as zero again on the way back.
  EXPECT_TRUE(zero->UpdatedAt.IsZero());
}

TEST(BsonRecords, MissingOrNullTimeReadsAsZeroTime) {
  Bson missing;
  BSON_APPEND_UTF8(missing.get(), "name", "b");
  Bson null;
  BSON_APPEND_UTF8(null.get(), "name", "b");
  BSON_APPEND_NULL(null.get(), "created_at");
  // Only "name" is present in both documents, so fields missing from a document decode to their
  // defaults instead of failing.
  for (const Bson* doc : {&missing, &null}) {
    Result<BackupInfo> info = BackupInfoFromBson(doc->view());
    ASSERT_TRUE(info.ok()) << info;
    EXPECT_EQ(info->Name, "b");
    EXPECT_TRUE(info->CreatedAt.IsZero()) << info->CreatedAt;
  }
  Bson config;
  BSON_APPEND_UTF8(config.get(), "_id", "main");
  // A config holding nothing but its _id still decodes, and its UpdatedAt becomes the zero time.
  Result<Config> c = ConfigFromBson(config.view());
  ASSERT_TRUE(c.ok()) << c;
  EXPECT_TRUE(c->UpdatedAt.IsZero());
}

TEST(BsonRecords, StoredBackupRoundTripsAndItsObjectIdIsIgnored) {
  const BackupInfo info = SampleBackup();
  Result<BackupInfo> back = BackupInfoFromBson(StoredBackup(info).view());
  ASSERT_TRUE(back.ok()) << back;
  // Equality over the whole record shows that the extra _id member is skipped and every field
  // round-trips, the time included, since it already has whole milliseconds.
  EXPECT_EQ(back.value(), info);
}

TEST(BsonRecords, ConfigRoundTrips) {
  Config config = DefaultConfig("key with \"quotes\" and \xc3\xa9", Time::FromUnixMillisUTC(1709301909123));
  config.HourlyInterval = -5;
  // 2^40 does not fit in int32, so DailyHour is stored as int64 while HourlyInterval of -5 is
  // stored as int32; both must come back equal.
  config.DailyHour = int64_t{1} << 40;
  config.EnableDaily = false;
  config.EnableRealtime = true;
  Result<Config> back = ConfigFromBson(ToBson(config).view());
  ASSERT_TRUE(back.ok()) << back;
  EXPECT_EQ(back.value(), config);
}

TEST(BsonRecords, IntegerFieldsAcceptAnyWholeNumber) {
  const AppendCase cases[] = {
      {"int32", [](bson_t* d) { BSON_APPEND_INT32(d, "databases", 7); }},
      {"int64", [](bson_t* d) { BSON_APPEND_INT64(d, "databases", 7); }},
      {"whole double", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "databases", 7.0); }},
  };
  for (const auto& [name, append] : cases) {
    SCOPED_TRACE(name);
    Bson doc;
    append(doc.get());
    Result<BackupInfo> info = BackupInfoFromBson(doc.view());
    // A double is taken only when it is whole; 7.0 reads as 7.
    ASSERT_TRUE(info.ok()) << info;
    EXPECT_EQ(info->Databases, 7);
  }
}

TEST(BsonRecords, FieldOfWrongTypeFailsTheDecoding) {
  const AppendCase backupCases[] = {
      {"name", [](bson_t* d) { BSON_APPEND_INT32(d, "name", 1); }},
      {"created_at", [](bson_t* d) { BSON_APPEND_UTF8(d, "created_at", "2024-03-01T14:05:09Z"); }},
      {"databases", [](bson_t* d) { BSON_APPEND_UTF8(d, "databases", "3"); }},
      {"databases", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "databases", 2.5); }},
      {"encrypted", [](bson_t* d) { BSON_APPEND_INT32(d, "encrypted", 1); }},
      {"path", [](bson_t* d) { BSON_APPEND_BOOL(d, "path", true); }},
  };
  for (const auto& [key, append] : backupCases) {
    SCOPED_TRACE(key);
    // A valid document with the one member replaced.
    Bson doc = ToBson(SampleBackup());
    Bson mixed;
    // The noinit variant copies into the already-initialized `mixed`, leaving out the member named
    // `key`. The wrong-typed member is then appended at the end, so its position differs from the
    // valid layout.
    bson_copy_to_excluding_noinit(doc.get(), mixed.get(), key, nullptr);
    Bson bad;
    append(bad.get());
    ASSERT_TRUE(bson_concat(mixed.get(), bad.get()));
    Result<BackupInfo> info = BackupInfoFromBson(mixed.view());
    ASSERT_FALSE(info.ok());
    // The error must name the offending key, so a bad stored document can be traced to its field.
    EXPECT_NE(info.error().text.find(key), std::string::npos) << info.error().text;
  }

  const AppendCase configCases[] = {
      {"port", [](bson_t* d) { BSON_APPEND_INT32(d, "port", 8013); }},
      {"hourly_interval", [](bson_t* d) { BSON_APPEND_UTF8(d, "hourly_interval", "3"); }},
      {"enable_hourly", [](bson_t* d) { BSON_APPEND_UTF8(d, "enable_hourly", "true"); }},
      {"updated_at", [](bson_t* d) { BSON_APPEND_INT64(d, "updated_at", 1709301909123); }},
  };
  for (const auto& [key, append] : configCases) {
    SCOPED_TRACE(key);
    Bson doc = ToBson(DefaultConfig("k", Time::Now()));
    Bson mixed;
    bson_copy_to_excluding_noinit(doc.get(), mixed.get(), key, nullptr);
    Bson bad;
    append(bad.get());
    ASSERT_TRUE(bson_concat(mixed.get(), bad.get()));
    Result<Config> config = ConfigFromBson(mixed.view());
    ASSERT_FALSE(config.ok());
    EXPECT_NE(config.error().text.find(key), std::string::npos) << config.error().text;
  }
}

TEST(BsonRecords, NumberAsInt64TakesEveryNumericType) {
  Bson doc;
  BSON_APPEND_INT32(doc.get(), "a", -42);
  BSON_APPEND_INT64(doc.get(), "b", int64_t{1} << 40);
  BSON_APPEND_DOUBLE(doc.get(), "c", 12345.9);
  BSON_APPEND_UTF8(doc.get(), "d", "12");
  BSON_APPEND_DOUBLE(doc.get(), "e", 1e300);
  EXPECT_EQ(NumberAsInt64(Find(doc, "a")), Result<int64_t>(-42));
  EXPECT_EQ(NumberAsInt64(Find(doc, "b")), Result<int64_t>(int64_t{1} << 40));
  // NumberAsInt64 truncates 12345.9 to 12345, while BackupInfoFromBson rejects 2.5 for
  // "databases". The whole-number check therefore belongs to field decoding, not to this helper.
  EXPECT_EQ(NumberAsInt64(Find(doc, "c")), Result<int64_t>(12345));
  EXPECT_FALSE(NumberAsInt64(Find(doc, "d")).ok());
  // 1e300 lies far outside the int64 range, so the conversion fails instead of wrapping. The
  // string "12" is refused even though it holds digits.
  EXPECT_FALSE(NumberAsInt64(Find(doc, "e")).ok());
}

}  // namespace
}  // namespace kestrune::store
