#pragma once
// The error types of the platform stand-ins. The system raises none of its own: every error
// it meets is one of these, carrying the platform's own text and, where there is one, the
// path it concerns.

#include <stdexcept>
#include <string>

namespace fp {

// The portable cause of a failed system call, decided by the backend's error mapper alone, so
// that a caller can tell a lasting failure from a file that is only held for now without
// reading the text.
enum class TErrorKind {
  NotFound,      // no such file or folder
  AccessDenied,  // permissions, a read-only file or medium
  NoSpace,       // the disk or the quota is full
  IoError,       // the device failed
  InUse,         // held by another program: a sharing violation, a lease held
  Other,
};

// Base of every platform error; what() is the message a user sees.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& Message, TErrorKind Kind = TErrorKind::Other)
      : std::runtime_error(Message), kind_(Kind) {}
  std::string Message() const { return what(); }
  TErrorKind Kind() const { return kind_; }

 private:
  TErrorKind kind_;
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

}  // namespace fp
