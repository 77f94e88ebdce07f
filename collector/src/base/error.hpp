#pragma once
// The one error type of the collector: a message and the chain of causes that led to it.
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct Error {
  std::string message;
  std::vector<std::string> causes;  // innermost last

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  // Wraps this error under a new outer message; the old message becomes the first cause.
  Error context(std::string outer) const {
    Error e(std::move(outer));
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(message);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
  }

  // "message: cause: cause" — the form printed after "Error: ".
  std::string chain() const {
    std::string s = message;
    for (const auto& c : causes) {
      s += ": ";
      s += c;
    }
    return s;
  }
};

// Value or Error. Kept tiny on purpose: ok(), value(), error(), and implicit construction from both sides.
template <class T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}
  Result(Error e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  Error& error() { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Unit) {}
  Result(Error e) : err_(std::move(e)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  Error& error() { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;
