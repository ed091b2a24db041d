/*
 * Translates between Win32's conventions and the program's own: UTF-16 and UTF-8 text, error codes
 * and error kinds, and a code and the message reported for it. WinErrorText puts the failed action
 * and its path before the text from SystemErrorMessage. Nothing here calls GetLastError, so the
 * caller must fetch the code before another call replaces it.
 */
#include "platform/win32/oserror.h"

#include "format/pathbytes.h"

namespace fp {

std::string WideToUtf8(const std::wstring& Text) {
  return Wtf8FromUtf16(std::u16string(Text.begin(), Text.end()));
}

std::wstring Utf8ToWide(const std::string& Text) {
  // MultiByteToWideChar fails on a length of zero, so empty text returns early.
  if (Text.empty()) return {};
  int Size =
      MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  // Size counts no terminator, as the input length was explicit: the two bytes of "é" give 1.
  std::wstring Result(static_cast<std::size_t>(Size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Result.data(), Size);
  return Result;
}

TErrorKind ErrorKindOf(DWORD Error) {
  switch (Error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return TErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return TErrorKind::AccessDenied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return TErrorKind::NoSpace;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
      return TErrorKind::IoError;
    // Another program holds the file; antivirus scanners and indexers do so for a moment.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return TErrorKind::InUse;
    default:
      return TErrorKind::Other;
  }
}

// Several codes share a kind, so ERROR_PATH_NOT_FOUND comes back as ERROR_FILE_NOT_FOUND, but
// ErrorKindOf turns each result into the same kind again.
DWORD NativeError(TErrorKind Kind) {
  switch (Kind) {
    case TErrorKind::NotFound:
      return ERROR_FILE_NOT_FOUND;
    case TErrorKind::AccessDenied:
      return ERROR_ACCESS_DENIED;
    case TErrorKind::NoSpace:
      return ERROR_DISK_FULL;
    case TErrorKind::IoError:
      return ERROR_IO_DEVICE;
    case TErrorKind::InUse:
      return ERROR_SHARING_VIOLATION;
    case TErrorKind::Other:
      break;
  }
  return ERROR_INVALID_FUNCTION;
}

std::string SystemErrorMessage(DWORD Error) {
  wchar_t* Buffer = nullptr;
  // No arguments are passed, so inserts such as %1 must stay unexpanded.
  DWORD Length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, Error, 0, reinterpret_cast<wchar_t*>(&Buffer), 0, nullptr);
  std::wstring Text =
      Length ? std::wstring(Buffer, Length) : L"System error " + std::to_wstring(Error);
  if (Buffer) LocalFree(Buffer);
  // System messages end in a line break, which would split the report.
  while (!Text.empty() && (Text.back() == L'\n' || Text.back() == L'\r' || Text.back() == L' '))
    Text.pop_back();
  return WideToUtf8(Text);
}

std::string WinErrorText(const std::string& What, const std::filesystem::path& Path, DWORD Error) {
  std::string Text = What;
  if (!Path.empty()) Text += " " + QuotedPath(Path);
  return Text + ". " + SystemErrorMessage(Error);
}

}  // namespace fp
