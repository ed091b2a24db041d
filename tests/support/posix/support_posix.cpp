/*
 * Starts, waits for and ends the tests' child processes on Linux with posix_spawn, and answers a
 * few questions about the running system from /proc. The constructor builds the environment,
 * arguments, redirections and signal state, spawns, then opens a pidfd on the child. WaitForExit
 * sleeps on that pidfd and collects the status through Impl::Reap, the one place that calls
 * waitpid. The Reaped flag guards the process number: Kill signals only while it is false, and
 * ExitCode decodes the Status that Reap left.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/support.h"

extern char** environ;

namespace fp {

struct TChildProcess::Impl {
  pid_t Pid = -1;
  int PidFd = -1;  // becomes readable when the child ends; -1 where pidfd_open is missing
  bool Reaped = false;
  // Raw waitpid status, set by Reap. Before that its 0 would decode as a normal exit with code 0.
  int Status = 0;

  // Collects the child at most once and remembers it, because a second waitpid for the same number
  // would fail. Without Block, waitpid gives 0 while the child still runs, which is not Pid, so
  // the answer is false.
  bool Reap(bool Block) {
    if (Reaped) return true;
    int Raw = 0;
    pid_t Done;
    // A signal handled by this thread can interrupt waitpid; that says nothing about the child, so
    // it is asked again.
    while ((Done = waitpid(Pid, &Raw, Block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (Done != Pid) return false;
    Reaped = true;
    Status = Raw;
    return true;
  }
};

TChildProcess::TChildProcess(const std::filesystem::path& Program,
                             const std::vector<std::string>& Args, TChildOptions Options)
    : impl_(std::make_unique<Impl>()) {
  // Matches the whole name up to the equals sign: DISPLAY matches "DISPLAY=:0" but not
  // "DISPLAYS=1".
  auto Named = [](const std::string& Entry, const std::string& Name) {
    return Entry.size() > Name.size() && Entry.compare(0, Name.size(), Name) == 0 &&
           Entry[Name.size()] == '=';
  };
  std::vector<std::string> Env;
  for (char** Entry = environ; *Entry; ++Entry) {
    const std::string Text = *Entry;
    // Inherited entries that SetEnv replaces are dropped too, so that the child does not find the
    // old value first.
    const bool Dropped = std::any_of(Options.UnsetEnv.begin(), Options.UnsetEnv.end(),
                                     [&](const std::string& Name) { return Named(Text, Name); }) ||
                         std::any_of(Options.SetEnv.begin(), Options.SetEnv.end(),
                                     [&](const auto& Pair) { return Named(Text, Pair.first); });
    if (!Dropped) Env.push_back(Text);
  }
  for (const auto& [Name, Value] : Options.SetEnv) Env.push_back(Name + "=" + Value);

  std::vector<std::string> Argv{Program.string()};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  // These point into the strings of Argv and Env, which must not change until the spawn is done.
  // Both lists end with a null pointer, as posix_spawn requires.
  std::vector<char*> ArgvPointers, EnvPointers;
  for (auto& Arg : Argv) ArgvPointers.push_back(Arg.data());
  ArgvPointers.push_back(nullptr);
  for (auto& Entry : Env) EnvPointers.push_back(Entry.data());
  EnvPointers.push_back(nullptr);

  // Files are opened before the change of folder, so that relative names mean ours.
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  if (!Options.StdoutFile.empty())
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, Options.StdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!Options.StderrFile.empty())
    posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, Options.StderrFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!Options.WorkingDir.empty())
    posix_spawn_file_actions_addchdir_np(&Actions, Options.WorkingDir.c_str());

  // The child starts with no signal blocked and the usual ones at their defaults, whatever the
  // test's own threads have arranged for themselves.
  posix_spawnattr_t Attributes;
  posix_spawnattr_init(&Attributes);
  sigset_t None, Defaults;
  sigemptyset(&None);
  sigemptyset(&Defaults);
  for (int Signal :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGIO})
    sigaddset(&Defaults, Signal);
  posix_spawnattr_setsigmask(&Attributes, &None);
  posix_spawnattr_setsigdefault(&Attributes, &Defaults);
  // Without these flags the mask and the defaults set above would be ignored.
  posix_spawnattr_setflags(&Attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn returns the error number itself, so the cleanup below cannot disturb it.
  const int Error = posix_spawn(&impl_->Pid, Program.c_str(), &Actions, &Attributes,
                                ArgvPointers.data(), EnvPointers.data());
  posix_spawnattr_destroy(&Attributes);
  posix_spawn_file_actions_destroy(&Actions);
  if (Error != 0)
    throw std::runtime_error("Cannot start " + Program.string() + ": " + std::strerror(Error));
  impl_->PidFd = static_cast<int>(syscall(SYS_pidfd_open, impl_->Pid, 0));
}

// The blocking reap after the kill leaves no zombie behind.
TChildProcess::~TChildProcess() {
  if (!impl_->Reaped) {
    Kill();
    impl_->Reap(true);
  }
  if (impl_->PidFd >= 0) close(impl_->PidFd);
}

bool TChildProcess::WaitForExit(std::chrono::milliseconds Limit) {
  using Clock = std::chrono::steady_clock;
  const auto Deadline = Clock::now() + Limit;
  for (;;) {
    // Reaping comes before the look at the clock, so a Limit of 0 is a single check without
    // waiting.
    if (impl_->Reap(false)) return true;
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now());
    if (Left.count() <= 0) return false;
    if (impl_->PidFd >= 0) {
      pollfd Fd{impl_->PidFd, POLLIN, 0};
      // The wait is capped at 1000 seconds to fit poll's int; a longer Limit, or an interrupted
      // poll, just goes round the loop again.
      poll(&Fd, 1, static_cast<int>(std::min<long long>(Left.count(), 1000 * 1000)));
    } else {
      std::this_thread::sleep_for(std::min(Left, std::chrono::milliseconds(10)));
    }
  }
}

int TChildProcess::ExitCode() const {
  if (WIFEXITED(impl_->Status)) return WEXITSTATUS(impl_->Status);
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(impl_->Status)) return 128 + WTERMSIG(impl_->Status);
  return -1;
}

void TChildProcess::Kill() {
  // Until it is reaped the child's number cannot go to another process.
  if (!impl_->Reaped) kill(impl_->Pid, SIGKILL);
}

unsigned long TChildProcess::Id() const { return static_cast<unsigned long>(impl_->Pid); }

std::filesystem::path TestBinaryDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

bool RunningUnderWine() { return false; }

bool MakeLinuxFolderLink(const std::filesystem::path& Target, const std::filesystem::path& Link,
                         std::string& Why) {
  std::error_code Error;
  std::filesystem::create_directory_symlink(Target, Link, Error);
  Why = Error.message();
  return !Error;
}

long ProcessorTicks(unsigned long Pid) {
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string Text((std::istreambuf_iterator<char>(Stat)), {});
  // Nothing could be read, as when the process is gone.
  if (Text.empty()) return 0;
  // The name in parentheses may hold spaces; fields 14 and 15 (utime, stime) follow it.
  std::istringstream Fields(Text.substr(Text.rfind(')') + 2));
  std::string Skip;
  // Reading starts at field 3, just past the last parenthesis and a space; eleven fields, 3 to 13,
  // are skipped.
  for (int I = 3; I < 14; ++I) Fields >> Skip;
  long User = 0, System = 0;
  Fields >> User >> System;
  return User + System;
}

}  // namespace fp
