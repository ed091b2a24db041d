#pragma once
// Runs the real program in a folder of its own and looks at it only from outside, the way a
// user would: by files in the folder, the archive read with holdtext, and its window.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveSchema.h"
#include "tests/support/support.h"

namespace fp {

// One record as `holdtext list` shows it.
struct TListedRecord {
  std::uint64_t Size = 0;
  std::string Key;
};

class TProgramRun {
 public:
  // Copies FileProcessor and holdtext into a fresh folder; does not start anything yet.
  explicit TProgramRun(const std::string& Tag);
  ~TProgramRun();

  const std::filesystem::path& Folder() const { return folder_.Path(); }
  std::filesystem::path Archive() const { return Folder() / ArchiveFileName; }

  // Starts the program and waits until it can take a close request. WithDisplay false runs
  // it without a window (Linux only); DisplayName, when given, is the display it is to open
  // instead of DISPLAY. Raises std::runtime_error with what the program said when it ends
  // first, or when it was to open a window and said it has no display.
  void Start(bool WithDisplay = false, const char* DisplayName = nullptr);
  // Answers once the archive exists, i.e. start-up has prepared it.
  bool WaitUntilReady();
  // Answers once the worker is watching: a probe file it collects proves it. The worker sets
  // its watch up a moment after start-up, and a file written before that waits for the next
  // name change, so each probe that stays is followed by another.
  bool WaitUntilWatching();
  // Asks the program to close as a user would (window close, or SIGTERM without a window).
  void RequestClose();
  // Waits for the program to end; answers its exit code, or nullopt when it did not end in time.
  std::optional<int> WaitForExit(std::chrono::milliseconds Limit = std::chrono::seconds(60));
  TChildProcess& Process() { return *process_; }
  // What the program wrote on standard error (Linux; empty on Windows).
  std::string Errors() const;

  // Runs holdtext with Args; answers its exit code, with its standard output in Out.
  int Holdtext(const std::vector<std::string>& Args, std::string* Out = nullptr) const;
  // The archive as `holdtext list` shows it; throws when holdtext fails.
  std::vector<TListedRecord> List() const;
  // The key the program files Name under (the full path with a-z upper-cased) as `holdtext
  // list` shows it.
  std::string KeyOf(const std::string& Name) const;
  // Writes a file in one go (create, write, close).
  void Write(const std::string& Name, const std::string& Content) const;

 private:
  TTempDir folder_;
  TTempDir scratch_;  // outside the watched folder: captured output, extracted files
  std::unique_ptr<TChildProcess> process_;
};

std::string ReadWhole(const std::filesystem::path& Path);

// The Linux window module's file name; the program runs windowless without it.
extern const char* const WindowModule;

// The program's executable name on this platform ("FileProcessor" or "FileProcessor.exe").
std::string ProgramFile(const std::string& Base);

// Platform parts (tests/e2e/posix, tests/e2e/win32).
void AskToClose(TChildProcess& Process);
// What each thread of a program that did not end in time is waiting in, for the test's output
// (Linux: from /proc; nothing on Windows).
std::string WhereItWaits(TChildProcess& Process);
// The text of a message box the program shows, if one is up (Windows); dismisses it.
std::optional<std::string> TakeMessageBox(TChildProcess& Process);

}  // namespace fp
