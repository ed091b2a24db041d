#pragma once
// The error report: how an error that nobody else handles reaches the user.

#include <exception>
#include <functional>
#include <string>

// The standard error report: a message box on Windows, a line on standard error on Linux.
// Any thread; on Windows it is shown from the main thread and never blocks the caller.
void ShowException(const std::exception_ptr& Error);

// The message of an error as the report shows it ("Unknown error" for a non-standard one).
std::string ExceptionText(const std::exception_ptr& Error);

// Tests replace the report (e.g. to record it instead of opening a message box); nullptr
// restores the standard one. Answers the previous reporter. Any thread.
using TExceptionReporter = std::function<void(const std::string& Message)>;
TExceptionReporter SetExceptionReporter(TExceptionReporter Reporter);
