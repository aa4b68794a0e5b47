/*
 * Decodes request bodies with Boost.JSON. ReadFirstValue parses, KindName names kinds for error
 * texts, and DecodeRecord clears the caller's fields, parses, then copies each object member into
 * the field FindField picks. Fields point into the caller's own record, so decoding writes
 * straight into it.
 */
#include "core/json_body.h"

#include <boost/json/stream_parser.hpp>

namespace kestrune::json {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; all other bytes, non-ASCII included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Field* FindField(const std::vector<Field>& fields, std::string_view key) {
  // Exact matches win: with fields "Name" and "name", the key "name" goes to "name", and only a
  // key such as "NAME" falls back to the first case-insensitive match.
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (EqualFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

Error TypeError(std::string_view got, std::string_view want, std::string_view key) {
  return Error{"json: cannot decode " + std::string(got) + " into field \"" + std::string(key) +
               "\" of type " + std::string(want)};
}

}  // namespace

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Result<boost::json::value> ReadFirstValue(std::string_view body) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  // finish is needed when the body ends before the parser can tell the value is complete, such as
  // a bare number.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    // A body that is empty or holds only spaces, tabs and line breaks gets its own message.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error{"json: empty body"};
    return Error{"json: invalid JSON: " + ec.message()};
  }
  return parser.release();
}

Status DecodeRecord(std::string_view body, const std::vector<Field>& fields) {
  for (const auto& f : fields) {
    // Clearing comes before parsing, so after a failure the fields decoded before the failing
    // member keep their values and the rest stay empty.
    std::visit([](auto* p) { p->clear(); }, f.target);
  }
  auto parsed = ReadFirstValue(body);
  if (!parsed) return parsed.error();
  const boost::json::value& v = parsed.value();
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Error{"json: cannot decode " + std::string(KindName(v)) + " into an object"};

  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    const Field* f = FindField(fields, key);
    if (f == nullptr) continue;
    const boost::json::value& mv = member.value();
    if (auto* text = std::get_if<std::string*>(&f->target)) {
      if (mv.is_null()) continue;
      if (!mv.is_string()) return TypeError(KindName(mv), "string", f->key);
      (*text)->assign(mv.get_string().data(), mv.get_string().size());
    } else {
      auto* list = std::get<std::vector<std::string>*>(f->target);
      if (mv.is_null()) {
        list->clear();
        continue;
      }
      if (!mv.is_array()) return TypeError(KindName(mv), "list of strings", f->key);
      // The list is cleared again so a repeated key replaces it instead of extending it; for
      // strings, assign gives the same last-one-wins result.
      list->clear();
      for (const auto& item : mv.get_array()) {
        if (!item.is_string()) return TypeError(KindName(item), "string", f->key);
        list->emplace_back(item.get_string().data(), item.get_string().size());
      }
    }
  }
  return Ok();
}

}  // namespace kestrune::json
