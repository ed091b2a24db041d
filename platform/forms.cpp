#include "forms.h"

#include <mutex>
#include <utility>

#include "exceptions.h"
#include "forms_internal.h"

TApplication* Application = nullptr;

namespace {

std::mutex ReporterLock;
TExceptionReporter Reporter;

}  // namespace


TExceptionReporter SetExceptionReporter(TExceptionReporter NewReporter) {
  std::lock_guard Guard(ReporterLock);
  return std::exchange(Reporter, std::move(NewReporter));
}

// Answers the replaced reporter, or an empty one when the standard report applies.
TExceptionReporter CurrentExceptionReporter() {
  std::lock_guard Guard(ReporterLock);
  return Reporter;
}

std::string ExceptionText(const std::exception_ptr& Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "Unknown error";
  }
}
