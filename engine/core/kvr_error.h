// The one error type of the system. Everything the engine, the service and the tools
// throw is an `Error`, itself a std::exception, so that one catch takes any of them and
// a catch of std::exception also takes what foreign code throws. An error carries its
// details, so that a catch reads them from the error and needs no global.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace kovra {

// What an error is.
enum class ErrorClass {
  m_error,      // an M error of a kind of the error-kind table (`mexception`, rt_error.h)
  system,       // a failure of the system, with its text (`exception`, db_exception.h)
  termination,  // the request to end the process's M work at a safe point (`Termination`)
};

class Error : public std::exception {
 public:
  ErrorClass error_class() const noexcept { return class_; }
  // The error's text: $ZERROR of an M error, the message of a failure of the system.
  const char* what() const noexcept override { return text_ ? text_->c_str() : ""; }

 protected:
  Error(ErrorClass error_class, std::string_view text)
      : class_(error_class), text_(std::make_shared<const std::string>(text)) {}

 private:
  ErrorClass class_;
  std::shared_ptr<const std::string> text_;  // shared: copying an error never throws
};

// Thrown to end the process's M work from a safe point (a terminate request, the
// service's stop); the programs end on it.
struct Termination : Error {
  Termination() : Error(ErrorClass::termination, "termination") {}
};

}  // namespace kovra
