#pragma once
// The command line and the standard streams of a command-line tool. Main thread.

#include <string>
#include <string_view>
#include <vector>

namespace fp {

// The arguments after the program's name, as bytes in the encoding PathBytes uses, so that
// PathFromBytes turns each back into a path and a key can be compared byte for byte.
// Windows: WTF-8 of the UTF-16 command line (argv is not used there: it went through the
// ANSI code page, which loses characters); Linux: argv as it is.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Write UTF-8 text to standard output or standard error, unbuffered. A Windows console gets it
// as UTF-16 text (invalid bytes shown as U+FFFD); anything else gets the bytes as they are,
// with "\n" line ends. Answer whether everything was written.
bool WriteOutput(std::string_view Text);
bool WriteError(std::string_view Text);

// Whether standard error is a terminal (a console on Windows), where a long task may show its
// progress on one line that it rewrites.
bool ErrorIsTerminal();

}  // namespace fp
