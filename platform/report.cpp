#include "platform/report.h"

#include <mutex>
#include <utility>

#include "platform/forms_internal.h"

namespace {

std::mutex ReporterLock;
TExceptionReporter Reporter;

// A test's reporter, when one is set, takes the report in place of the standard one.
template <class Standard>
void Report(const std::exception_ptr& Error, Standard&& Show) {
  const std::string Text = ExceptionText(Error);
  TExceptionReporter Replaced;
  {
    std::lock_guard Guard(ReporterLock);
    Replaced = Reporter;
  }
  if (Replaced)
    Replaced(Text);
  else
    Show(Text);
}

}  // namespace

TExceptionReporter SetExceptionReporter(TExceptionReporter NewReporter) {
  std::lock_guard Guard(ReporterLock);
  return std::exchange(Reporter, std::move(NewReporter));
}

void ShowException(const std::exception_ptr& Error) {
  Report(Error, [&Error](const std::string& Text) { ShowStandardReport(Error, Text); });
}

void ShowExceptionAndWait(const std::exception_ptr& Error) {
  Report(Error, [](const std::string& Text) { ShowStandardReportAndWait(Text); });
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

std::optional<TErrorKind> ExceptionKind(const std::exception_ptr& Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const Exception& E) {
    return E.Kind();
  } catch (...) {
    return std::nullopt;
  }
}

void TPendingReports::Add(const std::string& Text) {
  for (const auto& Waiting : listed_)
    if (Waiting == Text) return;
  // Beyond the list only a count is kept; an equal report there may be counted twice.
  if (listed_.size() < MaxListed)
    listed_.push_back(Text);
  else
    ++more_;
}

std::string TPendingReports::Take() {
  std::string Text;
  for (const auto& Waiting : listed_) {
    if (!Text.empty()) Text += "\n\n";
    Text += Waiting;
  }
  if (more_ > 0) Text += "\n\nand " + std::to_string(more_) + " more.";
  listed_.clear();
  more_ = 0;
  return Text;
}
