/*
 * Converts Config and BackupInfo records to and from BSON with libbson. The ToBson writers append
 * every field under a fixed key. The FromBson readers walk the document's keys, pass each known
 * key to a typed reader and stop at the first error. The typed readers turn a null or undefined
 * member into a zero value. Other wrong types are rejected through CannotDecode, whose message
 * names the key, the type found (from TypeName) and the type wanted.
 */
#include "store/bson_records.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace kestrune::store {
namespace {

// These names appear in error messages; any type not listed shows as "unknown type".
const char* TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "embedded document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "objectID";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_DATE_TIME: return "UTC datetime";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_DBPOINTER: return "dbPointer";
    case BSON_TYPE_CODE: return "javascript";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_CODEWSCOPE: return "code with scope";
    case BSON_TYPE_INT32: return "32-bit integer";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "64-bit integer";
    case BSON_TYPE_DECIMAL128: return "128-bit decimal";
    case BSON_TYPE_MAXKEY: return "max key";
    case BSON_TYPE_MINKEY: return "min key";
    default: return "unknown type";
  }
}

// Null and undefined both count as absent, so each reader sets its field's zero value for them.
bool IsNullish(const bson_iter_t& it) {
  const bson_type_t t = bson_iter_type(&it);
  return t == BSON_TYPE_NULL || t == BSON_TYPE_UNDEFINED;
}

// Example: key "port" holding an int32 gives "error decoding key port: cannot decode 32-bit
// integer into a string".
Error CannotDecode(const bson_iter_t& it, const char* into) {
  return Error{std::string("error decoding key ") + bson_iter_key(&it) + ": cannot decode " +
               TypeName(bson_iter_type(&it)) + " into " + into};
}

// A BSON symbol is also read as text. The string is copied by its stored length, so an embedded
// NUL does not cut it short.
Status ReadString(const bson_iter_t& it, std::string& out) {
  if (IsNullish(it)) {
    out.clear();
    return Ok();
  }
  uint32_t len = 0;
  const char* s = nullptr;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: s = bson_iter_utf8(&it, &len); break;
    case BSON_TYPE_SYMBOL: s = bson_iter_symbol(&it, &len); break;
    default: return CannotDecode(it, "a string");
  }
  out.assign(s, len);
  return Ok();
}

Status ReadInteger(const bson_iter_t& it, int64_t& out) {
  if (IsNullish(it)) {
    out = 0;
    return Ok();
  }
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32: out = bson_iter_int32(&it); return Ok();
    case BSON_TYPE_INT64: out = bson_iter_int64(&it); return Ok();
    case BSON_TYPE_DOUBLE: {
      // The bounds are -2^63 and 2^63 as doubles. -2^63 is accepted because it is an exact int64;
      // 2^63 is one past the largest int64 and is refused. Example: 3.0 gives 3, while 3.5,
      // infinity and NaN fail.
      const double d = bson_iter_double(&it);
      // Only a whole number within range converts without loss.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return Error{std::string("error decoding key ") + bson_iter_key(&it) + ": double " + std::to_string(d) +
                     " is not a whole number that fits a 64-bit integer"};
      }
      out = static_cast<int64_t>(d);
      return Ok();
    }
    default: return CannotDecode(it, "an integer");
  }
}

// Only a BSON boolean is accepted; an integer 1 or the string "true" fails.
Status ReadBool(const bson_iter_t& it, bool& out) {
  if (IsNullish(it)) {
    out = false;
    return Ok();
  }
  if (bson_iter_type(&it) != BSON_TYPE_BOOL) return CannotDecode(it, "a boolean");
  out = bson_iter_bool(&it);
  return Ok();
}

// A BSON datetime counts milliseconds since the Unix epoch and is read as UTC.
Status ReadTime(const bson_iter_t& it, Time& out) {
  if (IsNullish(it)) {
    out = Time();
    return Ok();
  }
  if (bson_iter_type(&it) != BSON_TYPE_DATE_TIME) return CannotDecode(it, "a time");
  out = Time::FromUnixMillisUTC(bson_iter_date_time(&it));
  return Ok();
}

// A key length of -1 means the key is NUL-terminated; the value's length is passed so the whole
// string is stored.
void AppendString(bson_t* doc, const char* key, const std::string& value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

void AppendTime(bson_t* doc, const char* key, const Time& t) { bson_append_date_time(doc, key, -1, t.UnixMillis()); }

Status BadDocument() { return Error{"document is not valid BSON"}; }

}  // namespace

// Example: 5 is stored as int32, while 3000000000 exceeds 2147483647 and is stored as int64.
// ReadInteger accepts either type.
void AppendInteger(bson_t* doc, const char* key, int64_t value) {
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
    bson_append_int32(doc, key, -1, static_cast<int32_t>(value));
  } else {
    bson_append_int64(doc, key, -1, value);
  }
}

// Unlike ReadInteger, this treats a null member as an error. A fractional double is accepted and
// the cast cuts it toward zero, so -2.7 gives -2.
Result<int64_t> NumberAsInt64(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32: return static_cast<int64_t>(bson_iter_int32(&it));
    case BSON_TYPE_INT64: return bson_iter_int64(&it);
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(&it);
      if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return Error{std::string(bson_iter_key(&it)) + " is out of the range of a 64-bit integer"};
      }
      return static_cast<int64_t>(d);
    }
    default: return CannotDecode(it, "a number");
  }
}

// The config's ID is stored under _id as a string, which ConfigFromBson reads back into ID.
Bson ToBson(const Config& c) {
  Bson doc;
  bson_t* d = doc.get();
  AppendString(d, "_id", c.ID);
  AppendString(d, "backup_path", c.BackupPath);
  AppendString(d, "mongo_host", c.MongoHost);
  AppendString(d, "port", c.Port);
  AppendInteger(d, "hourly_interval", c.HourlyInterval);
  AppendInteger(d, "daily_hour", c.DailyHour);
  bson_append_bool(d, "enable_hourly", -1, c.EnableHourly);
  bson_append_bool(d, "enable_daily", -1, c.EnableDaily);
  bson_append_bool(d, "enable_realtime", -1, c.EnableRealtime);
  AppendString(d, "encryption_key", c.EncryptionKey);
  AppendTime(d, "updated_at", c.UpdatedAt);
  return doc;
}

// No _id is written. BackupInfoFromBson has no _id key, so any _id a stored document carries is
// skipped.
Bson ToBson(const BackupInfo& b) {
  Bson doc;
  bson_t* d = doc.get();
  AppendString(d, "name", b.Name);
  AppendString(d, "size", b.Size);
  AppendTime(d, "created_at", b.CreatedAt);
  AppendInteger(d, "databases", b.Databases);
  AppendString(d, "path", b.Path);
  bson_append_bool(d, "encrypted", -1, b.Encrypted);
  bson_append_bool(d, "compressed", -1, b.Compressed);
  return doc;
}

Result<Config> ConfigFromBson(BsonView doc) {
  bson_iter_t it;
  // A null pointer, or a document that libbson cannot start iterating, fails before any field is
  // read.
  if (doc.get() == nullptr || !bson_iter_init(&it, doc.get())) return BadDocument().error();
  // Decoding starts from the zero record, not from the defaults.
  Config c;
  c.ID.clear();
  // If a key appears twice, the later value wins, because each occurrence overwrites the field.
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    Status st;
    if (std::strcmp(key, "_id") == 0) st = ReadString(it, c.ID);
    else if (std::strcmp(key, "backup_path") == 0) st = ReadString(it, c.BackupPath);
    else if (std::strcmp(key, "mongo_host") == 0) st = ReadString(it, c.MongoHost);
    else if (std::strcmp(key, "port") == 0) st = ReadString(it, c.Port);
    else if (std::strcmp(key, "hourly_interval") == 0) st = ReadInteger(it, c.HourlyInterval);
    else if (std::strcmp(key, "daily_hour") == 0) st = ReadInteger(it, c.DailyHour);
    else if (std::strcmp(key, "enable_hourly") == 0) st = ReadBool(it, c.EnableHourly);
    else if (std::strcmp(key, "enable_daily") == 0) st = ReadBool(it, c.EnableDaily);
    else if (std::strcmp(key, "enable_realtime") == 0) st = ReadBool(it, c.EnableRealtime);
    else if (std::strcmp(key, "encryption_key") == 0) st = ReadString(it, c.EncryptionKey);
    else if (std::strcmp(key, "updated_at") == 0) st = ReadTime(it, c.UpdatedAt);
    // An unmatched key leaves st at its default success, so unknown keys are skipped. The first
    // field that fails ends decoding with its error.
    if (!st) return st.error();
  }
  return c;
}

Result<BackupInfo> BackupInfoFromBson(BsonView doc) {
  bson_iter_t it;
  if (doc.get() == nullptr || !bson_iter_init(&it, doc.get())) return BadDocument().error();
  // Fields whose keys are missing keep whatever a default-constructed BackupInfo holds.
  BackupInfo b;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    Status st;
    if (std::strcmp(key, "name") == 0) st = ReadString(it, b.Name);
    else if (std::strcmp(key, "size") == 0) st = ReadString(it, b.Size);
    else if (std::strcmp(key, "created_at") == 0) st = ReadTime(it, b.CreatedAt);
    else if (std::strcmp(key, "databases") == 0) st = ReadInteger(it, b.Databases);
    else if (std::strcmp(key, "path") == 0) st = ReadString(it, b.Path);
    else if (std::strcmp(key, "encrypted") == 0) st = ReadBool(it, b.Encrypted);
    else if (std::strcmp(key, "compressed") == 0) st = ReadBool(it, b.Compressed);
    if (!st) return st.error();
  }
  return b;
}

}  // namespace kestrune::store
