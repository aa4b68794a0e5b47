// Result types shared by every layer: an operation gives a value or an Error
// carrying English text. Errors are passed up (sometimes with a prefix) until
// they reach a reply's "error" key or a process-log line.
#pragma once

#include <cassert>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace kestrune {

struct Error {
  std::string text;

  // Returns a copy whose text is `prefix` followed by this error's text.
  Error Wrapped(const std::string& prefix) const { return Error{prefix + text}; }
  bool operator==(const Error&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << "Error(" << e.text << ")"; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *e_; }

  bool operator==(const Result&) const = default;

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

template <class T>
std::ostream& operator<<(std::ostream& os, const Result<T>& r) {
  if (!r.ok()) return os << r.error();
  if constexpr (std::is_void_v<T>) {
    return os << "Ok";
  } else if constexpr (requires(std::ostream& o, const T& v) { o << v; }) {
    return os << "Ok(" << r.value() << ")";
  } else {
    return os << "Ok(...)";
  }
}

}  // namespace kestrune
