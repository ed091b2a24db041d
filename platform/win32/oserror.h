#pragma once
// The backend's one error mapper: GetLastError() codes, what was attempted and the path
// become the platform's errors, and the cause is classified here and nowhere else. Also the
// conversions between the system's UTF-16 and the UTF-8 of exception texts.

#include <windows.h>

#include <filesystem>
#include <string>

#include "format/pathbytes.h"
#include "platform/exceptions.h"

namespace fp {

std::string WideToUtf8(const std::wstring& Text);
std::wstring Utf8ToWide(const std::string& Text);

// The portable cause of an error code.
TErrorKind ErrorKindOf(DWORD Error);
// The error code an injected failure of Kind stands for; ErrorKindOf gives Kind back.
DWORD NativeError(TErrorKind Kind);

// The system's text for an error code, without the trailing line break.
std::string SystemErrorMessage(DWORD Error);

// "<What> "<Path>". <system message>"
std::string WinErrorText(const std::string& What, const std::filesystem::path& Path, DWORD Error);

// Throws E with that text and the cause of Error, as in WinError<EFOpenError>("Cannot open
// file", Path, GetLastError()).
template <class E>
[[noreturn]] void WinError(const std::string& What, const std::filesystem::path& Path,
                           DWORD Error) {
  throw E(WinErrorText(What, Path, Error), ErrorKindOf(Error));
}

// Throws E for a refusal of the program's own, as "<What> "<Path>". <Reason>".
template <class E>
[[noreturn]] void Refuse(const std::string& What, const std::filesystem::path& Path,
                         const std::string& Reason, TErrorKind Kind = TErrorKind::Other) {
  throw E(What + " " + QuotedPath(Path) + ". " + Reason, Kind);
}

// What an archive that is not a plain file is refused with.
constexpr const char* ArchiveReparseText =
    "Is a symbolic link or other reparse point; it is neither followed nor replaced";
constexpr const char* ArchiveNotRegularText = "Not a regular file; it is neither read nor replaced";

}  // namespace fp
