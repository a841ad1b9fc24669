/*
 * Builds ZilkError values and renders them as text. The kind's prefix is added only by to_string,
 * so with_path can put a path before the detail and the prefix still comes first. fatal stands
 * apart: it ends the process instead of returning an error.
 */
#include "core/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zilk::core {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly not buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

ZilkError ZilkError::io(std::error_code ec) {
  // Values of these two categories are treated as errno numbers; a number from another category
  // would mislead, so only its message is kept.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return io_errno(ec.value());
  return ZilkError(Kind::Io, ec.message(), 0);
}

ZilkError ZilkError::io_errno(int err) { return ZilkError(Kind::Io, os_error_text(err), err); }

ZilkError ZilkError::io_message(std::string text) { return ZilkError(Kind::Io, std::move(text), 0); }

ZilkError ZilkError::json(std::string text) { return ZilkError(Kind::Json, std::move(text), 0); }

ZilkError ZilkError::protocol(std::string text) {
  return ZilkError(Kind::Protocol, std::move(text), 0);
}

ZilkError ZilkError::message(std::string text) { return ZilkError(Kind::Message, std::move(text), 0); }

ZilkError ZilkError::with_path(const std::filesystem::path& path) const {
  // Calls nest: adding path b to an error already about a gives "b: a: ...".
  return ZilkError(kind_, path.native() + ": " + detail_, os_error_);
}

std::string ZilkError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "io error: " + detail_;
    case Kind::Json: return "json error: " + detail_;
    case Kind::Protocol: return "protocol error: " + detail_;
    case Kind::Message: return detail_;
  }
  return detail_;
}

std::string ZilkError::debug_string() const {
  const char* name = kind_ == Kind::Io         ? "Io"
                     : kind_ == Kind::Json     ? "Json"
                     : kind_ == Kind::Protocol ? "Protocol"
                                               : "Message";
  return std::string(name) + "(\"" + detail_ + "\")";
}

void fatal(std::string_view message) {
  // The precision bounds the output, since a string_view need not end in a zero byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zilk::core
