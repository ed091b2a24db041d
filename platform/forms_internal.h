#pragma once
// Shared between the portable part of the window layer and its backends.

#include <exception>
#include <string>

#include "platform/forms.h"
#include "platform/report.h"

namespace fp {

// The platform's own report, used unless a test replaced it (backend).
void ShowStandardReport(const std::exception_ptr& Error, const std::string& Text);
// The same, returning once the user has seen it (backend). Main thread.
void ShowStandardReportAndWait(const std::string& Text);

// Lets the backends run the form's protected hooks. An error from either is shown with the
// standard report and goes no further: the window still opens, or still closes.
struct TFormAccess {
  static void Create(TForm& Form) {
    Guarded([&] { Form.FormCreate(); });
  }
  static void Close(TForm& Form) {
    Guarded([&] { Form.FormClose(); });
  }

 private:
  template <class Hook>
  static void Guarded(Hook&& Run) {
    try {
      Run();
    } catch (...) {
      ShowException(std::current_exception());
    }
  }
};

}  // namespace fp
