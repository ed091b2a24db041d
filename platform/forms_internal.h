#pragma once
// Shared between the portable part of the window layer and its backends.

#include <exception>
#include <string>

#include "forms.h"

std::string ExceptionText(const std::exception_ptr& Error);
TExceptionReporter CurrentExceptionReporter();

// Lets the backends call the form's protected hooks.
struct TFormAccess {
  static void Create(TForm& Form) { Form.FormCreate(); }
  static void Close(TForm& Form) { Form.FormClose(); }
};
