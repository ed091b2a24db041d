#pragma once
// Helpers shared by the tests and the benchmarks: child processes, the folder of the built
// programs, temporary folders and files, waiting on a condition, and telling Wine from Windows.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fp {

struct TChildOptions {
  std::vector<std::string> UnsetEnv;  // e.g. {"DISPLAY"}
  std::vector<std::pair<std::string, std::string>> SetEnv;
  std::filesystem::path StdoutFile, StderrFile;  // empty: inherit
  std::filesystem::path WorkingDir;              // empty: inherit
};

// A program started with Args (Program itself is not repeated in them; on Windows ".exe" is
// added to a Program without extension). The constructor raises std::runtime_error when the
// program cannot be started. One thread at a time.
class TChildProcess {
 public:
  TChildProcess(const std::filesystem::path& Program, const std::vector<std::string>& Args,
                TChildOptions Options = {});
  ~TChildProcess();  // kills it if still running, and reaps it
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  bool WaitForExit(std::chrono::milliseconds Limit);  // true when it has ended within Limit
  // Valid after WaitForExit answered true. Linux: killed by a signal gives 128 + its number.
  int ExitCode() const;
  void Kill();  // asks for the end at once; WaitForExit then sees it
  unsigned long Id() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Folder of the running executable (all built programs sit there).
std::filesystem::path TestBinaryDir();

// A fresh unique folder, removed recursively (read-only bits cleared first) on destruction.
class TTempDir {
 public:
  explicit TTempDir(const std::string& Tag);
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Polls Condition with short pauses until it holds (true) or Limit has passed (false).
bool WaitUntil(const std::function<bool()>& Condition,
               std::chrono::milliseconds Limit = std::chrono::seconds(30));

// True when the Windows build runs under Wine; false natively on Linux (and on Windows).
bool RunningUnderWine();

// Makes Link a symbolic link to the folder Target as Linux makes one: natively, and under Wine
// with a Linux ln run through Wine's start /unix (Wine's own CreateSymbolicLinkW makes
// nothing). Answers false, with the reason in Why, where no such link can be made (Windows).
bool MakeLinuxFolderLink(const std::filesystem::path& Target, const std::filesystem::path& Link,
                         std::string& Why);

// The processor time a process has used so far (user and system), in clock ticks, read from
// /proc; Linux only (the benchmarks that need it are built there alone).
long ProcessorTicks(unsigned long Pid);

// A path as UTF-8 text, for command lines and messages.
std::string Utf8(const std::filesystem::path& Path);

// Creates or replaces the file Path with exactly Content; raises std::runtime_error on failure.
void WriteFileContent(const std::filesystem::path& Path, const std::string& Content);

// Another program holding Path open with full sharing, for reading ("read") or writing
// ("write"): the fp_holdfile helper, which holds the file until it is ended.
class THolder {
 public:
  THolder(const char* Mode, const std::filesystem::path& Path);
  bool Holding() const;
  // Waits until it holds the file; false when it ended instead.
  bool WaitHolding();
  // Ends it and waits until it is gone, so the file is released; false when it did not end.
  bool Release();
  TChildProcess& Process() { return process_; }

 private:
  TTempDir readyDir_;
  std::filesystem::path ready_;
  TChildProcess process_;
};

}  // namespace fp
