#pragma once
// The error types of the platform stand-ins. The system raises none of its own: every error
// it meets is one of these, carrying the platform's own text and, where there is one, the
// path it concerns.

#include <stdexcept>
#include <string>

// Base of every platform error; what() is the message a user sees.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& Message) : std::runtime_error(Message) {}
  std::string Message() const { return what(); }
};

// A file could not be opened; the text begins "Cannot open file".
class EFOpenError : public Exception {
 public:
  using Exception::Exception;
};

// A file could not be created or written.
class EFCreateError : public Exception {
 public:
  using Exception::Exception;
};

// An operating-system call failed where no more specific error applies.
class EOSError : public Exception {
 public:
  using Exception::Exception;
};

// The dataset refused an operation or a file ("Missing data provider or data packet", ...).
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};
