// The stored (BSON) forms of Config and BackupInfo.
//
// Written: fields in record order; text as a string, flags as booleans,
// integers as 32-bit when the value fits and 64-bit otherwise, times as UTC
// datetimes in whole milliseconds (the rest truncated toward the past).
// Read: keys matched exactly, unknown keys (the ObjectId _id of a backups
// document among them) ignored, a missing or null member leaves the field's
// zero value; an integer field also takes a 32/64-bit integer or a double
// without a fraction; any other type for a known key fails the decoding.
// Times read back are UTC.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "core/result.h"
#include "store/bson_handles.h"

namespace kestrune::store {

Bson ToBson(const Config& c);
Bson ToBson(const BackupInfo& b);

Result<Config> ConfigFromBson(BsonView doc);
Result<BackupInfo> BackupInfoFromBson(BsonView doc);

// Appends an integer as int32 when it fits, otherwise as int64.
void AppendInteger(bson_t* doc, const char* key, int64_t value);

// A numeric member (int32, int64 or double) as a 64-bit integer; a double is
// cut toward zero and must lie within the int64 range.
Result<int64_t> NumberAsInt64(const bson_iter_t& it);

}  // namespace kestrune::store
