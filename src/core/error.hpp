// core::Error and core::Result: errors are values. An Error is a message joined to the message of
// its cause by ": ", and it keeps the cause, so a caller can still ask what went wrong underneath.
//
// Thread-safety: Error is an immutable value; copies share their cause and may be used from any
// thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#ifndef __cpp_lib_expected
#include "core/expected_fallback.hpp"
#endif

namespace core {

// What kind of failure an error is, for callers that must decide (retry or not). Never decide on
// message text.
enum class ErrorCode {
  kGeneric,
  kNotFound,         // a file, key or record that does not exist
  kCancelled,        // stopped on request
  kTimeout,          // a deadline passed
  kNetwork,          // a connection could not be made or broke
  kHttpStatus,       // the server answered with a failing status
  kUnauthenticated,  // the server refused the credentials or token it was given (HTTP 401)
  kInvalidInput,     // bad arguments or malformed data
  kPermission,       // no right to do it
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kGeneric)
      : message_(std::move(message)), code_(code) {}

  // "context: <cause's message>", keeping the cause and its code.
  static Error Wrap(std::string_view context, const Error& cause);

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // Whether this error or any of its causes has the code.
  bool is(ErrorCode code) const;

 private:
  std::string message_;
  ErrorCode code_;
  std::shared_ptr<const Error> cause_;
};

#ifdef __cpp_lib_expected
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using UnexpectedOf = std::unexpected<E>;
#else
// Only toolchains whose library has no std::expected (the fuzz build's clang).
template <class T, class E>
using Expected = fallback::Expected<T, E>;
template <class E>
using UnexpectedOf = fallback::Unexpected<E>;
#endif
// A result or the launcher's Error; an error of another type through Expected and UnexpectedOf.
template <class T>
using Result = Expected<T, Error>;
using Unexpected = UnexpectedOf<Error>;
using Status = Result<void>;

inline Status Ok() {
  return {};
}

// An error whose message is formatted with fmt.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
Unexpected Fail(fmt::format_string<Args...> format, Args&&... args) {
  return Unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline Unexpected Fail(Error error) {
  return Unexpected(std::move(error));
}
inline Unexpected FailWrap(std::string_view context, const Error& cause) {
  return Unexpected(Error::Wrap(context, cause));
}

// A deliberate drop of an error: the name makes every such place easy to find.
template <class T>
void IgnoreError(const Result<T>&) {}

namespace detail {
inline Error WrapOptional(Error error) {
  return error;
}
inline Error WrapOptional(Error error, std::string_view context) {
  return Error::Wrap(context, error);
}
}  // namespace detail

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  auto format(const core::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};

#define KESTRUNE_CONCAT_INNER(a, b) a##b
#define KESTRUNE_CONCAT(a, b) KESTRUNE_CONCAT_INNER(a, b)

// RETURN_IF_ERROR(expr) returns expr's error unchanged; RETURN_IF_ERROR(expr, "failed to x")
// returns "failed to x: <error>".
#define RETURN_IF_ERROR(expr, ...)                                                            \
  do {                                                                                        \
    auto&& kestrune_status_ = (expr);                                                         \
    if (!kestrune_status_.has_value())                                                        \
      return ::core::Unexpected(                                                              \
          ::core::detail::WrapOptional(kestrune_status_.error() __VA_OPT__(, ) __VA_ARGS__)); \
  } while (false)

// ASSIGN_OR_RETURN(auto text, read_file(path), "failed to read config file") declares text from
// the result's value, or returns the (optionally wrapped) error.
#define ASSIGN_OR_RETURN(lhs, expr, ...) \
  ASSIGN_OR_RETURN_IMPL(KESTRUNE_CONCAT(kestrune_result_, __LINE__), lhs, expr, __VA_ARGS__)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ...)                             \
  auto tmp = (expr);                                                           \
  if (!tmp.has_value())                                                        \
    return ::core::Unexpected(                                                 \
        ::core::detail::WrapOptional(tmp.error() __VA_OPT__(, ) __VA_ARGS__)); \
  lhs = std::move(*tmp)
