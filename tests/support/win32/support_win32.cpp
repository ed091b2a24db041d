/*
 * Starts, waits for and ends the tests' child processes through CreateProcessW, and makes Linux
 * links when running under Wine. The constructor turns the UTF-8 arguments and environment into
 * one quoted command line and one sorted block, opens redirected outputs as inheritable files, and
 * closes its own handles to them after the start. The process handle kept in Impl then serves
 * waiting, ending and the exit code until the destructor closes it. For a link, both paths are
 * translated by Wine's kernel32 and handed to the Linux ln.
 */
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <stdexcept>

#include "tests/support/support.h"

namespace fp {

namespace {

std::wstring Widen(const std::string& Text) {
  // MultiByteToWideChar fails on a length of 0, so empty text is answered here.
  if (Text.empty()) return {};
  // The first call only measures. As the length is given, no terminating null is counted or
  // written.
  const int Size =
      MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring Result(static_cast<std::size_t>(Size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Result.data(), Size);
  return Result;
}

// Quotes one argument so that the child's CommandLineToArgvW (and the C run-time) give it
// back unchanged: backslashes count only before a quote.
std::wstring Quote(const std::wstring& Arg) {
  // An empty argument still gets its quotes, or it would vanish from the command line.
  if (!Arg.empty() && Arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return Arg;
  std::wstring Result = L"\"";
  std::size_t Backslashes = 0;
  for (wchar_t Char : Arg) {
    if (Char == L'\\') {
      ++Backslashes;
      continue;
    }
    // Before a quote the backslashes are doubled and one more escapes the quote: one backslash and
    // a quote become three backslashes and a quote. Before other characters they stay as they are.
    Result.append(Char == L'"' ? Backslashes * 2 + 1 : Backslashes, L'\\');
    Backslashes = 0;
    Result += Char;
  }
  // The closing quote follows, so trailing backslashes are doubled; otherwise the last one would
  // escape it.
  Result.append(Backslashes * 2, L'\\');
  return Result + L"\"";
}

// True when Entry is Name, in any case, followed by an equals sign: "Path=x" matches PATH, while
// "PATHEXT=x" does not.
bool SameName(const std::wstring& Entry, const std::wstring& Name) {
  if (Entry.size() <= Name.size() || Entry[Name.size()] != L'=') return false;
  for (std::size_t I = 0; I < Name.size(); ++I)
    if (std::towupper(Entry[I]) != std::towupper(Name[I])) return false;
  return true;
}

// Environment names are case-insensitive on Windows, and the block is kept sorted that way.
std::wstring EnvironmentBlock(const TChildOptions& Options) {
  std::vector<std::wstring> Entries;
  if (wchar_t* Current = GetEnvironmentStringsW()) {
    // The entries lie one after another, each ended by a null; an empty one ends the block.
    for (const wchar_t* Entry = Current; *Entry; Entry += wcslen(Entry) + 1) {
      const std::wstring Text = Entry;
      bool Dropped = false;
      for (const auto& Name : Options.UnsetEnv) Dropped = Dropped || SameName(Text, Widen(Name));
      for (const auto& Pair : Options.SetEnv)
        Dropped = Dropped || SameName(Text, Widen(Pair.first));
      if (!Dropped) Entries.push_back(Text);
    }
    FreeEnvironmentStringsW(Current);
  }
  for (const auto& [Name, Value] : Options.SetEnv) Entries.push_back(Widen(Name + "=" + Value));
  std::stable_sort(Entries.begin(), Entries.end(),
                   [](const std::wstring& A, const std::wstring& B) {
                     return _wcsicmp(A.c_str(), B.c_str()) < 0;
                   });
  std::wstring Block;
  // Each entry keeps its own null, and one more after the last ends the block.
  for (const auto& Entry : Entries) Block += Entry + L'\0';
  return Block + L'\0';
}

HANDLE OutputFile(const std::filesystem::path& Path) {
  // TRUE makes the handle inheritable, without which the child could not write to it. The caller
  // closes it.
  SECURITY_ATTRIBUTES Inherited{sizeof Inherited, nullptr, TRUE};
  HANDLE File = CreateFileW(Path.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &Inherited,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (File == INVALID_HANDLE_VALUE)
    throw std::runtime_error("Cannot create " + Path.string() + ": error " +
                             std::to_string(GetLastError()));
  return File;
}

}  // namespace

struct TChildProcess::Impl {
  PROCESS_INFORMATION Info{};
};

TChildProcess::TChildProcess(const std::filesystem::path& Program,
                             const std::vector<std::string>& Args, TChildOptions Options)
    : impl_(std::make_unique<Impl>()) {
  std::filesystem::path Executable = Program;
  if (!Executable.has_extension()) Executable += ".exe";
  // The program's name goes first, because the child takes the first word of its command line as
  // its own name.
  std::wstring CommandLine = Quote(Executable.wstring());
  for (const auto& Arg : Args) CommandLine += L" " + Quote(Widen(Arg));
  std::wstring Environment = EnvironmentBlock(Options);

  STARTUPINFOW Startup{};
  Startup.cb = sizeof Startup;
  HANDLE Stdout = nullptr, Stderr = nullptr;
  const bool Redirected = !Options.StdoutFile.empty() || !Options.StderrFile.empty();
  if (Redirected) {
    Stdout = Options.StdoutFile.empty() ? nullptr : OutputFile(Options.StdoutFile);
    Stderr = Options.StderrFile.empty() ? nullptr : OutputFile(Options.StderrFile);
    // With this flag the child takes all three handles from Startup, so the ones not redirected
    // are filled in with ours.
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    Startup.hStdOutput = Stdout ? Stdout : GetStdHandle(STD_OUTPUT_HANDLE);
    Startup.hStdError = Stderr ? Stderr : GetStdHandle(STD_ERROR_HANDLE);
  }
  // CreateProcessW may write into the command line, so it gets a buffer of our own. The flag tells
  // it that the environment block is wide text. Handles are inherited only when an output is
  // redirected.
  const BOOL Started = CreateProcessW(
      Executable.c_str(), CommandLine.data(), nullptr, nullptr, Redirected ? TRUE : FALSE,
      CREATE_UNICODE_ENVIRONMENT, Environment.data(),
      Options.WorkingDir.empty() ? nullptr : Options.WorkingDir.c_str(), &Startup, &impl_->Info);
  // Read before the CloseHandle calls, which could overwrite it.
  const DWORD Error = GetLastError();
  if (Stdout) CloseHandle(Stdout);
  if (Stderr) CloseHandle(Stderr);
  if (!Started)
    throw std::runtime_error("Cannot start " + Executable.string() + ": error " +
                             std::to_string(Error));
  // Only the process handle is used later.
  CloseHandle(impl_->Info.hThread);
}

TChildProcess::~TChildProcess() {
  // A wait of 0 only asks whether the child has ended. After a kill the destructor gives it up to
  // 60 seconds to be gone.
  if (WaitForSingleObject(impl_->Info.hProcess, 0) != WAIT_OBJECT_0) {
    Kill();
    WaitForSingleObject(impl_->Info.hProcess, 60 * 1000);
  }
  CloseHandle(impl_->Info.hProcess);
}

bool TChildProcess::WaitForExit(std::chrono::milliseconds Limit) {
  return WaitForSingleObject(impl_->Info.hProcess, static_cast<DWORD>(Limit.count())) ==
         WAIT_OBJECT_0;
}

int TChildProcess::ExitCode() const {
  // While the child still runs, the code read here is STILL_ACTIVE (259), so it means something
  // only after the end was seen.
  DWORD Code = 0;
  GetExitCodeProcess(impl_->Info.hProcess, &Code);
  return static_cast<int>(Code);
}

// A child ended this way has exit code 1. TerminateProcess does not wait for the end, so callers
// wait on the process afterwards.
void TChildProcess::Kill() { TerminateProcess(impl_->Info.hProcess, 1); }

unsigned long TChildProcess::Id() const { return impl_->Info.dwProcessId; }

std::filesystem::path TestBinaryDir() {
  std::wstring Name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD Length = GetModuleFileNameW(nullptr, Name.data(), static_cast<DWORD>(Name.size()));
    // A name that does not fit is cut and fills the buffer, giving Length equal to its size; the
    // buffer then doubles, from 260 to 520 and so on.
    if (Length < Name.size()) {
      Name.resize(Length);
      break;
    }
    Name.resize(Name.size() * 2);
  }
  return std::filesystem::path(Name).parent_path();
}

bool RunningUnderWine() {
  // Wine's ntdll exports wine_get_version; Windows' does not.
  const HMODULE Ntdll = GetModuleHandleW(L"ntdll.dll");
  return Ntdll && GetProcAddress(Ntdll, "wine_get_version") != nullptr;
}

namespace {

// The Linux path of a Windows one, from Wine's kernel32; empty where there is none.
std::string UnixPathOf(const std::filesystem::path& Path) {
  using TUnixName = char*(CDECL*)(LPCWSTR);
  const auto Convert = reinterpret_cast<TUnixName>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  // Windows' own kernel32 lacks this function, so Convert is null there and the answer is empty.
  char* Name = Convert ? Convert(Path.c_str()) : nullptr;
  if (!Name) return {};
  std::string Unix(Name);
  // Wine allocates the name on the process heap and leaves it to the caller to free.
  HeapFree(GetProcessHeap(), 0, Name);
  return Unix;
}

}  // namespace

bool MakeLinuxFolderLink(const std::filesystem::path& Target, const std::filesystem::path& Link,
                         std::string& Why) {
  if (!RunningUnderWine()) {
    Why = "a Linux link is made only under Wine";
    return false;
  }
  const std::string From = UnixPathOf(Target), To = UnixPathOf(Link);
  // A quote inside a path would end the quoting in the command built below.
  if (From.empty() || To.empty() || From.find('"') != std::string::npos ||
      To.find('"') != std::string::npos) {
    Why = "no Linux path for the link";
    return false;
  }
  const std::string Command = "start /unix /bin/ln -s \"" + From + "\" \"" + To + "\"";
  // The result is not looked at: whether the link appears, checked next, decides the answer.
  std::system(Command.c_str());
  // start comes back before the Linux program has ended.
  if (!WaitUntil([&] { return GetFileAttributesW(Link.c_str()) != INVALID_FILE_ATTRIBUTES; })) {
    Why = "Wine's start /unix made no link";
    return false;
  }
  return true;
}

}  // namespace fp
