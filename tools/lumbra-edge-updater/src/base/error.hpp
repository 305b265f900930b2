// The error value of the whole program: a message plus the chain of causes
// beneath it, outermost first. Errors travel as values; nothing throws across
// module lines.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lumbra {

class UpdateError {
 public:
  explicit UpdateError(std::string message) { chain_.push_back(std::move(message)); }

  // The operating system's own description of `errno_value`.
  static UpdateError from_errno(int errno_value);

  // Wraps this error under `context`: the context becomes the message and the
  // previous chain its causes.
  [[nodiscard]] UpdateError with_context(std::string context) &&;

  [[nodiscard]] const std::string& message() const { return chain_.front(); }
  // The causes beneath the message, outermost first.
  [[nodiscard]] std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

  // "{message}: {cause}: {cause}", without a line feed.
  [[nodiscard]] std::string report() const;

 private:
  std::vector<std::string> chain_;  // message first, then the causes
};

// A value or an UpdateError; a small stand-in for std::expected, which the
// compilers we build with do not all offer.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}            // NOLINT(google-explicit-constructor)
  Result(UpdateError error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  [[nodiscard]] const UpdateError& error() const& {
    assert(!has_value());
    return std::get<1>(state_);
  }
  [[nodiscard]] UpdateError&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, UpdateError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(UpdateError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }

  [[nodiscard]] const UpdateError& error() const& {
    assert(error_.has_value());
    return *error_;
  }
  [[nodiscard]] UpdateError&& error() && {
    assert(error_.has_value());
    return std::move(*error_);
  }

 private:
  std::optional<UpdateError> error_;
};

using Status = Result<void>;

}  // namespace lumbra
