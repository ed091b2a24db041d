#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace fp {

namespace {

bool WriteAll(int Fd, std::string_view Text) {
  while (!Text.empty()) {
    const ssize_t Put = ::write(Fd, Text.data(), Text.size());
    if (Put < 0 && errno == EINTR) continue;
    // Zero counts as failure too: with no progress the loop would never end.
    if (Put <= 0) return false;
    // A write may take only part of Text; the rest goes round again.
    Text.remove_prefix(static_cast<std::size_t>(Put));
  }
  return true;
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  std::vector<std::string> Arguments;
  for (int I = 1; I < argc; ++I) Arguments.emplace_back(argv[I]);
  return Arguments;
}

bool WriteOutput(std::string_view Text) { return WriteAll(STDOUT_FILENO, Text); }
bool WriteError(std::string_view Text) { return WriteAll(STDERR_FILENO, Text); }

bool ErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace fp
