/*
 * Turns an error into text and hands it to the replacement reporter if one is set, otherwise to
 * the standard display. One lock guards that reporter across threads. Apart from this, a bounded
 * queue holds distinct texts until its owner takes a batch, and a batch is joined into the text of
 * one box.
 */
#include "platform/report.h"

#include <mutex>
#include <utility>

#include "platform/forms_internal.h"

namespace fp {

namespace {

std::mutex ReporterLock;
TExceptionReporter Reporter;

// A test's reporter, when one is set, takes the report in place of the standard one.
template <class Standard>
void Report(const std::exception_ptr& Error, Standard&& Show) {
  const std::string Text = ExceptionText(Error);
  TExceptionReporter Replaced;
  {
    // Only the copy is made under the lock; the reporter runs after its release, so it may itself
    // report an error or call SetExceptionReporter without deadlock.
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
    // Error must not be null: rethrowing a null pointer is undefined.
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
  if (kept_.count(Text)) return;
  // Tested after the duplicate check, so a repeat of a waiting text is not counted as dropped even
  // when the queue is full.
  if (waiting_.size() >= MaxWaiting) {
    ++dropped_;
    return;
  }
  waiting_.push_back(Text);
  kept_.insert(Text);
}

std::vector<std::string> TPendingReports::Take(std::size_t Most) {
  std::vector<std::string> Taken;
  while (!waiting_.empty() && Taken.size() < Most) {
    // Must come before the move, which leaves the front string unspecified; from here the same
    // text can be queued again.
    kept_.erase(waiting_.front());
    Taken.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  return Taken;
}

std::string ReportBoxText(const std::vector<std::string>& Reports, std::size_t Following,
                          std::size_t Dropped) {
  std::string Text;
  for (const auto& Report : Reports) {
    if (!Text.empty()) Text += "\n\n";
    Text += Report;
  }
  if (Following > 0)
    Text += "\n\n" + std::to_string(Following) +
            (Following == 1 ? " more report follows" : " more reports follow") +
            " when this one is closed.";
  if (Dropped > 0)
    Text += "\n\n" + std::to_string(Dropped) +
            " more came while too many waited; they are on standard error only.";
  return Text;
}

}  // namespace fp
