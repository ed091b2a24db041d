#include "report.h"

#include <mutex>
#include <utility>

#include "forms_internal.h"

namespace {

std::mutex ReporterLock;
TExceptionReporter Reporter;

}  // namespace

TExceptionReporter SetExceptionReporter(TExceptionReporter NewReporter) {
  std::lock_guard Guard(ReporterLock);
  return std::exchange(Reporter, std::move(NewReporter));
}

void ShowException(const std::exception_ptr& Error) {
  const std::string Text = ExceptionText(Error);
  TExceptionReporter Replaced;
  {
    std::lock_guard Guard(ReporterLock);
    Replaced = Reporter;
  }
  if (Replaced)
    Replaced(Text);
  else
    ShowStandardReport(Error, Text);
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
