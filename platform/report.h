#pragma once
// The error report: how an error that nobody else handles reaches the user.

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/exceptions.h"

namespace fp {

// The standard error report: a message box on Windows; on Linux a line on standard error and,
// while the main window is open, a report window as well. Any thread, and it never blocks the
// caller. The box or window is shown by the main loop, one at a time; reports that come while
// one is open wait and are folded into the next.
void ShowException(const std::exception_ptr& Error);

// The same report for an error after which the program ends, shown at once: it returns once
// the user has seen it (the box or report window has been dismissed; windowless Linux: the
// line is written), so that a close that follows cannot take it away unread. Main thread.
void ShowExceptionAndWait(const std::exception_ptr& Error);

// The message of an error as the report shows it ("Unknown error" for a non-standard one).
std::string ExceptionText(const std::exception_ptr& Error);

// The cause of a platform error (Exception::Kind); nullopt for any other error.
std::optional<TErrorKind> ExceptionKind(const std::exception_ptr& Error);

// Tests replace the report (e.g. to record it instead of opening a message box); nullptr
// restores the standard one. Answers the previous reporter. Any thread.
using TExceptionReporter = std::function<void(const std::string& Message)>;
TExceptionReporter SetExceptionReporter(TExceptionReporter Reporter);

// Reports waiting to be shown. A burst costs one dialog, not one each; every report that waits
// is kept until it has been shown, so that none is only counted, up to a bound that keeps what
// waits small however long the user leaves a dialog open. Not thread-safe: its owner locks.
class TPendingReports {
 public:
  // The most reports kept waiting; beyond it a report is only counted (it is on standard error).
  static constexpr std::size_t MaxWaiting = 10000;

  // Adds a report; one equal to a report already waiting adds nothing.
  void Add(const std::string& Text);
  bool Empty() const { return waiting_.empty() && dropped_ == 0; }
  // Takes up to Most of the waiting reports, oldest first; the rest wait for the next dialog.
  std::vector<std::string> Take(std::size_t Most = MaxWaiting);
  // How many wait.
  std::size_t Count() const { return waiting_.size(); }
  // How many came while MaxWaiting were waiting and were not kept; answers it and forgets it.
  std::size_t TakeDropped() { return std::exchange(dropped_, 0); }

 private:
  std::deque<std::string> waiting_;
  std::unordered_set<std::string> kept_;
  std::size_t dropped_ = 0;
};

// The text of one message box holding Reports, each as a paragraph; when Following more wait
// behind them, a last paragraph says that they come next, and Dropped counts those not kept.
std::string ReportBoxText(const std::vector<std::string>& Reports, std::size_t Following,
                          std::size_t Dropped);

// The most reports one message box lists; the others follow in the next boxes.
constexpr std::size_t ReportsPerBox = 5;

// Windows only: the message box that shows a report, replaceable in tests. Show returns once
// the box has been dismissed and serves the thread's messages meanwhile, as MessageBoxW
// does; Dismiss ends the open box as if OK had been pressed, from a message Show serves.
// Empty members restore MessageBoxW. Answers the previous box. Main thread.
struct TReportBox {
  std::function<void(const std::string& Caption, const std::string& Text)> Show;
  std::function<void()> Dismiss;
};
TReportBox SetReportBox(TReportBox Box);

}  // namespace fp
