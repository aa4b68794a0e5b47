/*
 * Turns json::Value trees into text. Append walks the variant recursively and sends every string
 * and object key through AppendString, which escapes ASCII specials and checks each non-ASCII
 * sequence with Utf8Len. Integers use to_string and doubles AppendDouble. Write wraps Append and
 * adds the trailing newline.
 */
#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestrune::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 if invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // n counts the bytes left, and it is checked before any lookahead, so a sequence cut off at the
  // end of s gives 0 instead of reading past it.
  const size_t n = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    const unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    const unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    // An F0 lead followed by a byte below 0x90 is an overlong form, and an F4 lead followed by
    // 0x90 or above goes past U+10FFFF; both give 0.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  // Stray continuation bytes 0x80 to 0xBF, the overlong two-byte leads 0xC0 and 0xC1, and leads
  // 0xF5 and up all end here.
  return 0;
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Whole numbers below 1e21 in magnitude print with no fraction or exponent: 3.0 gives "3" and
  // 1e20 gives twenty-one digits.
  if (d == std::trunc(d) && std::fabs(d) < 1e21) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    out += buf;
    return;
  }
  // The %.17g text is only a fallback for when no precision from 1 to 17 reads back exactly; for
  // 0.1 the loop already stops at precision 1 with "0.1".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest text that reads back as the same double.
  for (int prec = 1; prec <= 17; ++prec) {
    char t[64];
    std::snprintf(t, sizeof t, "%.*g", prec, d);
    if (std::strtod(t, nullptr) == d) {
      out += t;
      return;
    }
  }
  out += buf;
}

}  // namespace

Object SortedObject(std::initializer_list<Member> members) { return SortedObject(Object(members)); }

Object SortedObject(Object members) {
  // The sort is stable, so members with equal keys keep the order they were given in.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  return members;
}

Value ListOrNull(Array items) {
  if (items.empty()) return Value(nullptr);
  return Value(std::move(items));
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are the byte sequences E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void Append(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendDouble(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          out.push_back('[');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            Append(out, x[i]);
          }
          out.push_back(']');
        } else {
          // Members are written in vector order; only SortedObject makes that order sorted.
          out.push_back('{');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            AppendString(out, x[i].key);
            out.push_back(':');
            Append(out, x[i].value);
          }
          out.push_back('}');
        }
      },
      v.Variant());
}

std::string Write(const Value& v) {
  std::string out;
  Append(out, v);
  out.push_back('\n');
  return out;
}

}  // namespace kestrune::json
