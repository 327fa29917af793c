// Errors as values. Every fallible operation returns tu::Result<T> (or
// tu::Status when there is no value); the error carries its whole text, with
// the context of each layer joined as "context: cause", and a small kind for
// the few callers that must branch on it (a REST answer, "already exists").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tu {

enum class ErrorKind {
  Other,
  NotFound,       // the named record or file does not exist (REST: 404)
  AlreadyExists,  // a conflict: the record exists already (REST: 409)
  InvalidInput,   // a refused name, document or value (REST: 400)
  Io,
  Storage,  // the configuration database failed (REST: 500)
  Network,
  Unauthorized,
  Cancelled,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& What() const { return text_; }
  ErrorKind Kind() const { return kind_; }

  // "context: cause", keeping the kind of the cause.
  Error Wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, text_), kind_);
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <typename... Args>
std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...), kind));
}

// Wraps the error of a failed result with a context: "context: cause".
inline std::unexpected<Error> Wrap(std::string_view context, const Error& e) {
  return std::unexpected<Error>(e.Wrap(context));
}

inline Status Ok() {
  return {};
}

}  // namespace tu

// TU_TRY(expr): evaluates a Status-returning expression and returns its error
// from the enclosing function. TU_TRY_WRAP adds a context first.
#define TU_TRY(expr)                                               \
  do {                                                             \
    if (auto tu_try_status_ = (expr); !tu_try_status_)             \
      return std::unexpected<::tu::Error>(tu_try_status_.error()); \
  } while (0)

#define TU_TRY_WRAP(context, expr)                                               \
  do {                                                                           \
    if (auto tu_try_status_ = (expr); !tu_try_status_)                           \
      return std::unexpected<::tu::Error>(tu_try_status_.error().Wrap(context)); \
  } while (0)

template <>
struct fmt::formatter<tu::Error> : fmt::formatter<std::string_view> {
  auto format(const tu::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};
