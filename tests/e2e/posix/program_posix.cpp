#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/program.h"

namespace fp {

void AskToClose(TChildProcess& Process) { kill(static_cast<pid_t>(Process.Id()), SIGTERM); }

std::optional<std::string> TakeMessageBox(TChildProcess&) { return std::nullopt; }

std::string WhereItWaits(TChildProcess& Process) {
  // Per thread: its state, the system call it is blocked in (the first number of "syscall")
  // and the kernel function it sleeps in.
  std::ostringstream Out;
  Out << "its threads (state, system call, kernel wait):";
  const std::filesystem::path Tasks =
      std::filesystem::path("/proc") / std::to_string(Process.Id()) / "task";
  std::error_code Error;
  for (const auto& Task : std::filesystem::directory_iterator(Tasks, Error)) {
    std::string Stat, Syscall, Wchan;
    std::getline(std::ifstream(Task.path() / "stat"), Stat);
    std::getline(std::ifstream(Task.path() / "syscall"), Syscall);
    std::getline(std::ifstream(Task.path() / "wchan"), Wchan);
    const auto StateAt = Stat.rfind(')');
    Out << "\n  " << Task.path().filename().string() << ": "
        << (StateAt == std::string::npos ? "?" : Stat.substr(StateAt + 2, 1)) << ", "
        << Syscall.substr(0, Syscall.find(' ')) << ", " << Wchan;
  }
  return Out.str();
}

}  // namespace fp
