// The JSON values the service writes, and the writer that turns them into
// reply bodies and feed messages.
//
// Objects keep the order in which their members were added (records are
// written in field order); SortedObject() builds a key/value map, whose keys
// are written in byte order. Strings are escaped so that a reply can be
// embedded in a page: < > & U+2028 U+2029 become \u escapes and bytes that
// are not valid UTF-8 become \ufffd.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrune::json {

struct Member;
class Value;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}         // NOLINT
  Value(bool b) : v_(b) {}                       // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(int64_t v) : v_(v) {}                    // NOLINT
  Value(double v) : v_(v) {}                     // NOLINT
  Value(const char* s) : v_(std::string(s)) {}   // NOLINT
  Value(std::string s) : v_(std::move(s)) {}     // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}           // NOLINT
  Value(Object o) : v_(std::move(o)) {}          // NOLINT

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const auto& Variant() const { return v_; }

 private:
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
};

// A key/value map: members sorted by key (byte order).
Object SortedObject(std::initializer_list<Member> members);
Object SortedObject(Object members);

// A list, written as null when it has no elements.
Value ListOrNull(Array items);

// Appends the JSON text of v (no trailing newline).
void Append(std::string& out, const Value& v);
void AppendString(std::string& out, std::string_view s);

// One JSON value followed by a newline: the body of every JSON reply and the
// payload of every feed message.
std::string Write(const Value& v);

}  // namespace kestrune::json
