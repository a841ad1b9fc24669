// The one error type of the core, engine, store and ingest layers, and the
// result template every fallible operation returns.
//
// ZilkError is a value: copy it, move it, print it. Its display text is fixed
// by kind ("io error: ...", "json error: ...", "protocol error: ...", or a
// command's own message as it stands), because users read it on the terminal
// and scripts match on it.
//
// Result<T> is shaped like std::expected<T, ZilkError> (has_value, value,
// error, operator*, operator->) so it can become an alias once the standard
// library has one. Thread safety: as for any value type.
#pragma once

#include <cassert>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace zilk::core {

class ZilkError {
 public:
  enum class Kind { Io, Json, Protocol, Message };

  // An operating-system error, shown as "<description> (os error N)".
  static ZilkError io(std::error_code ec);
  static ZilkError io_errno(int err);
  // An I/O failure that has no errno of its own ("unexpected end of file").
  static ZilkError io_message(std::string text);
  // A JSON encoding or decoding error; decoding errors carry their position.
  static ZilkError json(std::string text);
  static ZilkError protocol(std::string text);
  // A failure a command describes in full itself, shown as `text` alone
  // ("specify --run-dir or --socket").
  static ZilkError message(std::string text);

  // The same error about `path`: "io error: <path>: <detail>". Errors that
  // concern a file say which one, since a command may read many.
  ZilkError with_path(const std::filesystem::path& path) const;

  Kind kind() const { return kind_; }
  // The error's own text, without the kind prefix.
  const std::string& detail() const { return detail_; }
  // The errno behind an Io error built from one, else 0.
  int os_error() const { return os_error_; }
  // "io error: ...", "json error: ...", "protocol error: ...", or a
  // Message's text.
  std::string to_string() const;
  // The debugging form: the kind's name and its content, e.g.
  // Protocol("frame length 5 exceeds cap 4").
  std::string debug_string() const;

 private:
  ZilkError(Kind kind, std::string detail, int os_error)
      : kind_(kind), detail_(std::move(detail)), os_error_(os_error) {}
  Kind kind_;
  std::string detail_;
  int os_error_ = 0;
};

// The text the system shows for an OS error number: "No such file or
// directory (os error 2)".
std::string os_error_text(int err);

// Prints "<message>" to standard error and aborts. For broken invariants only
// (a poisoned lock, a failed thread, a 65 537th metric name).
[[noreturn]] void fatal(std::string_view message);

template <class T, class E = ZilkError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, E> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  const E& error() const { assert(!has_value()); return std::get<1>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  Result() = default;
  Result(E e) : e_(std::move(e)) {}
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const E& error() const { assert(e_); return *e_; }

 private:
  std::optional<E> e_;
};

using Status = Result<void>;

inline Status ok() { return Status(); }

}  // namespace zilk::core

// Propagates the error of a Result-returning expression. Each use names its
// result apart (__COUNTER__), so a ZILK_TRY inside a lambda within another's
// expression declares no name the outer one already holds.
#define ZILK_TRY(expr) ZILK_TRY_AS_(expr, ZILK_TRY_NAME_(zilk_try_r_, __COUNTER__))
#define ZILK_TRY_NAME_(a, b) ZILK_TRY_JOIN_(a, b)
#define ZILK_TRY_JOIN_(a, b) a##b
#define ZILK_TRY_AS_(expr, r)    \
  do {                           \
    auto r = (expr);             \
    if (!r) return r.error();    \
  } while (0)
