#include "platform/console.h"

#include <windows.h>

#include <string>

#include "format/pathbytes.h"
#include "platform/win32/oserror.h"

namespace fp {

// The C runtime's own split of the UTF-16 command line, the one wmain would receive; msvcrt
// exports it, and calling it for ourselves lets the program keep a plain main.
extern "C" int __wgetmainargs(int* Argc, wchar_t*** Argv, wchar_t*** Env, int ExpandWildcards,
                              int* StartInfo);

namespace {

bool WriteAll(DWORD Which, std::string_view Text) {
  const HANDLE Stream = GetStdHandle(Which);
  if (Stream == INVALID_HANDLE_VALUE || Stream == nullptr) return false;
  DWORD Mode;
  // Succeeds only for a console; a stream redirected to a file or pipe gets the bytes unchanged
  // below.
  if (GetConsoleMode(Stream, &Mode)) {
    const std::wstring Wide = Utf8ToWide(std::string(Text));
    DWORD Put = 0;
    // Done counts UTF-16 units. A call that writes none counts as failure, or the loop would stand
    // still.
    for (std::size_t Done = 0; Done < Wide.size(); Done += Put)
      if (!WriteConsoleW(Stream, Wide.data() + Done, static_cast<DWORD>(Wide.size() - Done), &Put,
                         nullptr) ||
          Put == 0)
        return false;
    return true;
  }
  while (!Text.empty()) {
    DWORD Put = 0;
    if (!WriteFile(Stream, Text.data(), static_cast<DWORD>(Text.size()), &Put, nullptr) || Put == 0)
      return false;
    Text.remove_prefix(Put);
  }
  return true;
}

}  // namespace

std::vector<std::string> CommandLineArguments(int, char**) {
  int Argc = 0;
  wchar_t** Argv = nullptr;
  wchar_t** Env = nullptr;
  int StartInfo = 0;
  std::vector<std::string> Arguments;
  // The 0 turns wildcard expansion off, so *.txt arrives as typed.
  if (__wgetmainargs(&Argc, &Argv, &Env, 0, &StartInfo) < 0 || !Argv) return Arguments;
  for (int I = 1; I < Argc; ++I) {
    const std::wstring Wide(Argv[I]);
    Arguments.push_back(Wtf8FromUtf16(std::u16string(Wide.begin(), Wide.end())));
  }
  return Arguments;
}

bool WriteOutput(std::string_view Text) { return WriteAll(STD_OUTPUT_HANDLE, Text); }
bool WriteError(std::string_view Text) { return WriteAll(STD_ERROR_HANDLE, Text); }

bool ErrorIsTerminal() {
  DWORD Mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &Mode) != 0;
}

}  // namespace fp
