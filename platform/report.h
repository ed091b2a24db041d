#pragma once
// The error report: how an error that nobody else handles reaches the user.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/exceptions.h"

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

// Reports waiting for the next message box. A burst costs one box, not one each, and what
// waits stays small however long the user leaves a box open. Not thread-safe: its owner locks.
class TPendingReports {
 public:
  // The most reports one box lists; it counts the rest.
  static constexpr std::size_t MaxListed = 5;

  // Adds a report; one equal to a report already waiting adds nothing.
  void Add(const std::string& Text);
  bool Empty() const { return listed_.empty(); }
  // The text of the next box and empties the list: the waiting reports, oldest first, each
  // as a paragraph, and "and N more." for those beyond MaxListed. Empty when none waits.
  std::string Take();

 private:
  std::vector<std::string> listed_;
  std::size_t more_ = 0;
};

// Windows only: the message box that shows a report, replaceable in tests. Show returns once
// the box has been dismissed and serves the thread's messages meanwhile, as MessageBoxW
// does; Dismiss ends the open box as if OK had been pressed, from a message Show serves.
// Empty members restore MessageBoxW. Answers the previous box. Main thread.
struct TReportBox {
  std::function<void(const std::string& Caption, const std::string& Text)> Show;
  std::function<void()> Dismiss;
};
TReportBox SetReportBox(TReportBox Box);
