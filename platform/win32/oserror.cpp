#include "oserror.h"

std::string WideToUtf8(const std::wstring& Text) {
  if (Text.empty()) return {};
  int Size = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string Result(static_cast<std::size_t>(Size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Result.data(), Size,
                      nullptr, nullptr);
  return Result;
}

std::wstring Utf8ToWide(const std::string& Text) {
  if (Text.empty()) return {};
  int Size =
      MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring Result(static_cast<std::size_t>(Size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Result.data(), Size);
  return Result;
}

std::string SystemErrorMessage(DWORD Error) {
  wchar_t* Buffer = nullptr;
  DWORD Length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, Error, 0, reinterpret_cast<wchar_t*>(&Buffer), 0, nullptr);
  std::wstring Text =
      Length ? std::wstring(Buffer, Length) : L"System error " + std::to_wstring(Error);
  if (Buffer) LocalFree(Buffer);
  while (!Text.empty() && (Text.back() == L'\n' || Text.back() == L'\r' || Text.back() == L' '))
    Text.pop_back();
  return WideToUtf8(Text);
}

std::string WinErrorText(const std::string& What, const std::filesystem::path& Path, DWORD Error) {
  std::string Text = What;
  if (!Path.empty()) Text += " \"" + WideToUtf8(Path.wstring()) + "\"";
  return Text + ". " + SystemErrorMessage(Error);
}
