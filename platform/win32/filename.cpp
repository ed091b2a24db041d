#include "platform/filename.h"

#include <windows.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/sysutils.h"
#include "platform/win32/syscalls.h"

namespace fp {

namespace {

// The names Win32 maps to devices in every folder, with or without an extension.
bool IsDeviceName(std::wstring Stem) {
  Stem = AsciiUpperCase(std::move(Stem));
  for (const wchar_t* Device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
    if (Stem == Device) return true;
  // COM1-COM9 and LPT1-LPT9, also with the superscript digits Windows accepts.
  if (Stem.size() == 4 && (Stem.starts_with(L"COM") || Stem.starts_with(L"LPT"))) {
    const wchar_t Digit = Stem[3];
    return (Digit >= L'1' && Digit <= L'9') || Digit == L'\u00B9' || Digit == L'\u00B2' ||
           Digit == L'\u00B3';
  }
  return false;
}

// The path of the file or folder at Path as the system resolves it: every link and junction
// followed, in its long form.
std::optional<std::wstring> FinalPathOf(const std::filesystem::path& Path) {
  const THandle Opened =
      Sys::Open(Path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!Opened.Valid()) return std::nullopt;
  std::wstring Final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD Length =
        GetFinalPathNameByHandleW(Opened.Get(), Final.data(), static_cast<DWORD>(Final.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (Length == 0) return std::nullopt;
    if (Length < Final.size()) {
      Final.resize(Length);
      return Final;
    }
    Final.resize(Length);
  }
}

}  // namespace

bool IsPlainFolder(const std::filesystem::path& Folder) {
  // The entry itself, as its parent lists it: its attributes and its long name.
  WIN32_FIND_DATAW Entry;
  if (!Sys::FindFirst(Folder, Entry).Valid()) return false;
  if (!(Entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (Entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  std::filesystem::path Parent = Folder.parent_path();
  if (Parent.empty()) Parent = L".";
  const std::optional<std::wstring> Final = FinalPathOf(Folder), Above = FinalPathOf(Parent);
  if (!Final || !Above) return false;
  std::wstring Expected = *Above;
  if (!Expected.ends_with(L'\\')) Expected += L'\\';
  Expected += Entry.cFileName;
  return CompareStringOrdinal(Final->c_str(), -1, Expected.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool IsPlainFileName(const std::filesystem::path& Name) {
  const std::wstring& Text = Name.native();
  if (Text.empty() || Text == L"." || Text == L"..") return false;
  for (const wchar_t C : Text)
    if (C < 0x20 || std::wstring_view(L"<>:\"/\\|?*").find(C) != std::wstring_view::npos)
      return false;
  if (Text.back() == L'.' || Text.back() == L' ') return false;
  // The device check looks at the part before the first dot, trailing spaces dropped.
  std::wstring Stem = Text.substr(0, Text.find(L'.'));
  while (!Stem.empty() && Stem.back() == L' ') Stem.pop_back();
  return !IsDeviceName(Stem);
}

std::filesystem::path FileNameCollation(const std::filesystem::path& Name) {
  // NTFS compares names through its table of upper-case letters, which is the invariant
  // locale's simple upper-casing; a mapping that fails leaves the name as it is.
  const std::wstring& Text = Name.native();
  if (Text.empty()) return Name;
  std::wstring Upper(Text.size(), L'\0');
  const int Length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, Text.c_str(),
                                   static_cast<int>(Text.size()), Upper.data(),
                                   static_cast<int>(Upper.size()), nullptr, nullptr, 0);
  if (Length <= 0) return Name;
  Upper.resize(static_cast<std::size_t>(Length));
  return Upper;
}

}  // namespace fp
