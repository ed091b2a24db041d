#pragma once
// The backend's one error mapper: errno, what was attempted and the path become the platform's
// errors, and the cause is classified here and nowhere else.

#include <filesystem>
#include <string>

#include "format/pathbytes.h"
#include "platform/exceptions.h"

namespace fp {

// The portable cause of an errno value.
TErrorKind ErrorKindOf(int Error);
// The errno value an injected failure of Kind stands for; ErrorKindOf gives Kind back.
int NativeError(TErrorKind Kind);

// "<What> "<Path>". <strerror(Error)>"
std::string PosixErrorText(const std::string& What, const std::filesystem::path& Path, int Error);

// Throws E with that text and the cause of Error, as in PosixError<EFOpenError>("Cannot open
// file", Path, errno).
template <class E>
[[noreturn]] void PosixError(const std::string& What, const std::filesystem::path& Path,
                             int Error) {
  throw E(PosixErrorText(What, Path, Error), ErrorKindOf(Error));
}

// Throws E for a refusal of the program's own, as "<What> "<Path>". <Reason>".
template <class E>
[[noreturn]] void Refuse(const std::string& What, const std::filesystem::path& Path,
                         const std::string& Reason, TErrorKind Kind = TErrorKind::Other) {
  throw E(What + " " + QuotedPath(Path) + ". " + Reason, Kind);
}

// What an archive that is not a plain file is refused with.
constexpr const char* ArchiveLinkText = "Is a symbolic link; it is neither followed nor replaced";
constexpr const char* ArchiveNotRegularText = "Not a regular file; it is neither read nor replaced";

}  // namespace fp
