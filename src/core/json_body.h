// Reading request bodies. Only the first complete JSON value of a body is
// read; whatever follows it is ignored. A record is decoded member by member:
// each key goes to the field whose key matches exactly or, when none does,
// ignoring ASCII letter case; unknown keys are ignored; null leaves a field
// empty; any other type than the field's fails the whole decoding.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace kestrune::json {

// The first complete JSON value of body.
Result<boost::json::value> ReadFirstValue(std::string_view body);

struct Field {
  std::string_view key;
  std::variant<std::string*, std::vector<std::string>*> target;
};

// Decodes body into the given fields (which it clears first). A body that is
// JSON null leaves every field empty; anything but an object or null fails.
Status DecodeRecord(std::string_view body, const std::vector<Field>& fields);

// "string", "number", "object", ... as used in error texts.
std::string_view KindName(const boost::json::value& v);

}  // namespace kestrune::json
