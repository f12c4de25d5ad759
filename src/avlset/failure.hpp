// The failure kinds that the sets and the program module throw.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace failure_detail {

// A failure carrying a message of any bytes. Copies share the message, so copying never throws.
class with_message : public std::exception {
 public:
  explicit with_message(std::string message)
      : message_(std::make_shared<const std::string>(std::move(message))) {}

  // The whole message, zero bytes included.
  const std::string& message() const noexcept { return *message_; }

  // The message, as far as a C string reaches: up to its first zero byte, if it has one.
  const char* what() const noexcept override { return message_->c_str(); }

 private:
  std::shared_ptr<const std::string> message_;
};

}  // namespace failure_detail

// The system's own failures: a broken internal precondition, or a placeholder not yet written.
class Failure : public failure_detail::with_message {
 public:
  using with_message::with_message;
};

// An error of the operating system.
class Sys_error : public failure_detail::with_message {
 public:
  using with_message::with_message;
};

// A clean-up step that failed. It carries that step's own failure, which took the place of
// whatever the guarded work returned or threw.
class Finally_raised : public failure_detail::with_message {
 public:
  explicit Finally_raised(Sys_error failure)
      : with_message("Finally_raised: " + failure.message()), failure_(std::move(failure)) {}

  // The failure of the clean-up step.
  const Sys_error& failure() const noexcept { return failure_; }

 private:
  Sys_error failure_;
};
