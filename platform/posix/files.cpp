// Files with Windows meaning on Linux: attributes, existence and deletion.
//
// Read-only is the owner's write permission bit and directory is a directory. The other DOS
// marks (archive, hidden, system, temporary, offline, not-content-indexed) have no Linux
// counterpart and live in the extended attribute user.DOSATTRIB, in the text form Wine writes:
// "0x" and hex digits, no terminating zero, removed when no mark is left. Wine keeps hidden and
// system there too, so a mark set by either program is seen by the other. Samba keeps a longer,
// binary value under the same name that begins with the same text: only that leading text is
// read, and the value is rewritten only when a mark really changes. Where the file system keeps
// no extended attributes, the marks read as absent.
//
// Nothing is read or written through a symbolic link: a link reads as a reparse point (and a
// directory when it leads to one), as Windows shows it, and an attribute write to it is refused,
// so that a link named like a text file never lets the release test change another file.

#include "platform/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/attributes.h"
#include "platform/posix/syscalls.h"

namespace fp {

namespace {

constexpr const char* DosAttribName = "user.DOSATTRIB";

// The marks an attribute write gives or takes, as SetFileAttributesW does on Windows.
constexpr std::uint32_t SettableMarks = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                        FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY |
                                        FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Bits that come from the file itself, never from a stored value.
constexpr std::uint32_t DerivedBits =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL;

struct TStoredMarks {
  bool Supported = true;   // false: the file system keeps no extended attributes
  std::uint32_t Bits = 0;  // the stored marks, derived bits left out
};

// The number in a leading "0x" and hex digits; 0 for a value that does not begin that way.
std::uint32_t LeadingHex(const char* Text, std::size_t Length) {
  if (Length < 3 || Text[0] != '0' || (Text[1] != 'x' && Text[1] != 'X')) return 0;
  std::uint32_t Value = 0;
  for (std::size_t At = 2; At < Length && At < 10; ++At) {
    const char Digit = Text[At];
    std::uint32_t Nibble;
    if (Digit >= '0' && Digit <= '9')
      Nibble = static_cast<std::uint32_t>(Digit - '0');
    else if (Digit >= 'a' && Digit <= 'f')
      Nibble = static_cast<std::uint32_t>(Digit - 'a' + 10);
    else if (Digit >= 'A' && Digit <= 'F')
      Nibble = static_cast<std::uint32_t>(Digit - 'A' + 10);
    else
      break;
    Value = Value << 4 | Nibble;
  }
  return Value;
}

TStoredMarks ReadMarks(const std::filesystem::path& Path) {
  TStoredMarks Marks;
  char Small[128];
  ssize_t Length = Sys::GetAttribute(Path, DosAttribName, Small, sizeof Small);
  const char* Value = Small;
  std::string Large;
  if (Length < 0 && errno == ERANGE) {  // a long (Samba) value; only its beginning matters
    const ssize_t Size = Sys::GetAttribute(Path, DosAttribName, nullptr, 0);
    if (Size > 0) {
      Large.resize(static_cast<std::size_t>(Size));
      Length = Sys::GetAttribute(Path, DosAttribName, Large.data(), Large.size());
      Value = Large.data();
    }
  }
  if (Length < 0) {
    Marks.Supported = errno != ENOTSUP;  // ENODATA: no marks stored
    return Marks;
  }
  Marks.Bits = LeadingHex(Value, static_cast<std::size_t>(Length)) & ~DerivedBits;
  return Marks;
}

// A name with a leading dot reads as hidden, as Wine shows it.
bool DotName(const std::filesystem::path& Path) {
  std::string Name = Path.filename().native();
  if (Name.empty()) Name = Path.parent_path().filename().native();  // "folder/"
  return Name.size() > 1 && Name[0] == '.' && Name != "..";
}

bool WriteMarks(const std::filesystem::path& Path, std::uint32_t Attributes) {
  const TStoredMarks Old = ReadMarks(Path);
  // Marks an attribute write cannot change are kept, as on Windows.
  std::uint32_t New = (Old.Bits & ~SettableMarks) | (Attributes & SettableMarks);
  // The dot already makes the file hidden: a stored hidden mark is kept, never added, so that
  // writing back what was read changes nothing.
  if (DotName(Path))
    New = (New & ~FILE_ATTRIBUTE_HIDDEN) | (Old.Bits & Attributes & FILE_ATTRIBUTE_HIDDEN);
  if (New == Old.Bits) return true;
  if (!Old.Supported) return false;
  if (New == 0) return Sys::RemoveAttribute(Path, DosAttribName) == 0 || errno == ENODATA;
  char Text[16];
  const int Length = std::snprintf(Text, sizeof Text, "0x%x", static_cast<unsigned>(New));
  return Sys::SetAttribute(Path, DosAttribName, Text, static_cast<std::size_t>(Length)) == 0;
}

}  // namespace

std::uint32_t AttributesOf(const std::filesystem::path& Path, const struct stat& Own,
                           const struct stat* Target) {
  if (S_ISLNK(Own.st_mode)) {
    std::uint32_t Attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    // Only the kind of what it leads to, as Windows marks a folder link.
    if (Target && S_ISDIR(Target->st_mode)) Attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (DotName(Path)) Attributes |= FILE_ATTRIBUTE_HIDDEN;
    return Attributes;
  }
  std::uint32_t Attributes = ReadMarks(Path).Bits;
  if (S_ISDIR(Own.st_mode)) Attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (!(Own.st_mode & S_IWUSR)) Attributes |= FILE_ATTRIBUTE_READONLY;
  if (DotName(Path)) Attributes |= FILE_ATTRIBUTE_HIDDEN;
  // Windows answers "normal" exactly when nothing else applies.
  return Attributes ? Attributes : FILE_ATTRIBUTE_NORMAL;
}

std::uint32_t GetFileAttributes(const std::filesystem::path& Path) {
  struct stat St;
  if (Sys::LinkStat(Path, St) != 0) return INVALID_FILE_ATTRIBUTES;
  if (!S_ISLNK(St.st_mode)) return AttributesOf(Path, St, nullptr);
  struct stat Target;
  return AttributesOf(Path, St, Sys::Stat(Path, Target) == 0 ? &Target : nullptr);
}

bool SetFileAttributes(const std::filesystem::path& Path, std::uint32_t Attributes) {
  struct stat St;
  if (Sys::LinkStat(Path, St) != 0 || S_ISLNK(St.st_mode)) return false;
  const bool ReadOnly = Attributes & FILE_ATTRIBUTE_READONLY;
  auto ChangeMode = [&] {
    if (ReadOnly == !(St.st_mode & S_IWUSR)) return true;
    // Read-only takes every write bit away; clearing it gives the owner's back, as Wine does.
    const mode_t Mode = St.st_mode & 07777;
    return Sys::ChangeMode(Path, ReadOnly ? Mode & ~mode_t{0222} : Mode | S_IWUSR) == 0;
  };
  // Storing marks needs write permission on the file: gain it first, give it up last.
  bool Done = ReadOnly || ChangeMode();
  Done = WriteMarks(Path, Attributes) && Done;
  if (ReadOnly) Done = ChangeMode() && Done;
  return Done;
}

bool FileExists(const std::filesystem::path& Path) {
  struct stat St;
  return Sys::Stat(Path, St) == 0 && !S_ISDIR(St.st_mode);
}

bool DeleteFile(const std::filesystem::path& Path) {
  struct stat St;
  if (Sys::LinkStat(Path, St) != 0) return false;
  // Windows deletes neither a folder nor a read-only file this way.
  if (S_ISDIR(St.st_mode)) return false;
  if (!S_ISLNK(St.st_mode) && !(St.st_mode & S_IWUSR)) return false;
  return Sys::Delete(Path) == 0;
}

bool RenameFileNoReplace(const std::filesystem::path& From, const std::filesystem::path& To) {
  return Sys::Rename(From, To, false) == 0;
}

}  // namespace fp
