// Clean-up of a scope left by an error: `OnError` runs its step when the scope ends while
// an error passes through it, and not when the scope ends normally.
#pragma once

#include <exception>
#include <utility>

namespace kovra {

template <class Step>
class [[nodiscard]] OnError {
 public:
  explicit OnError(Step step) : step_(std::move(step)), errors_(std::uncaught_exceptions()) {}
  OnError(const OnError&) = delete;
  OnError& operator=(const OnError&) = delete;
  ~OnError() {
    if (std::uncaught_exceptions() <= errors_) return;
    try {
      step_();
    } catch (const std::exception&) {
      // The error that left the scope is the one reported; a failing clean-up step was
      // reported where it failed.
    }
  }

 private:
  Step step_;
  int errors_;
};

}  // namespace kovra
