// What the release test's open and the store's open do with each kind of entry named like a
// text file: only a regular file of the folder itself is collected; everything else is left as
// it is, refused with a text that says what it is, and never followed or waited on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>

#include "platform/exceptions.h"
#include "platform/files.h"
#include "tests/platform/entries.h"
#include "tests/support/support.h"

namespace fp {

namespace fs = std::filesystem;

namespace {

constexpr bool Windows = sizeof(fs::path::value_type) == 2;

std::string ReadText(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::binary) << Text;
}

// The folder watched, and a folder elsewhere whose file a link or hard link leads to.
struct TPlaces {
  TTempDir Folder{"entries"};
  TTempDir Elsewhere{"elsewhere"};
  fs::path Private() const { return Elsewhere.Path() / "private.txt"; }
};

struct TEntryKind {
  const char* Name;
  // Makes the entry "x.txt" in the folder; false where the platform cannot make it.
  std::function<bool(const TPlaces&, const fs::path&)> Make;
  bool Collected;
  const char* Said = nullptr;  // Linux: what the refusal says the entry is
  const char* WindowsSkip = nullptr;
};

bool Symlink(const fs::path& Target, const fs::path& Path) {
  std::error_code Error;
  fs::create_symlink(Target, Path, Error);
  return !Error;
}

const char* const NoReparsePoints = "Wine cannot make a reparse point that Windows would show";

const TEntryKind Kinds[] = {
    {"RegularFile",
     [](const TPlaces&, const fs::path& Path) {
       WriteText(Path, "mine");
       return true;
     },
     true},
    {"HardLinkToAFileElsewhere",
     [](const TPlaces& Places, const fs::path& Path) {
       std::error_code Error;
       fs::create_hard_link(Places.Private(), Path, Error);
       return !Error;
     },
     true},
    {"SymlinkToAFile",
     [](const TPlaces& Places, const fs::path& Path) { return Symlink(Places.Private(), Path); },
     false, "symbolic link", NoReparsePoints},
    {"SymlinkToAFolder",
     [](const TPlaces& Places, const fs::path& Path) {
       return Symlink(Places.Elsewhere.Path(), Path);
     },
     false, "symbolic link", NoReparsePoints},
    {"DanglingSymlink",
     [](const TPlaces& Places, const fs::path& Path) {
       return Symlink(Places.Elsewhere.Path() / "nothing.txt", Path);
     },
     false, "symbolic link", NoReparsePoints},
    {"Fifo", [](const TPlaces&, const fs::path& Path) { return MakeFifo(Path); }, false, "pipe",
     "Windows has no named pipe in a folder"},
    {"UnixSocket", [](const TPlaces&, const fs::path& Path) { return MakeSocket(Path); }, false,
     "socket", "Windows has no socket entry in a folder"},
    {"Folder", [](const TPlaces&, const fs::path& Path) { return fs::create_directory(Path); },
     false},
};

void PrintTo(const TEntryKind& Kind, std::ostream* Out) { *Out << Kind.Name; }

class EntryKinds : public testing::TestWithParam<TEntryKind> {};

TEST_P(EntryKinds, OnlyARegularFileIsCollected) {
  const TEntryKind& Kind = GetParam();
  if (Windows && Kind.WindowsSkip) GTEST_SKIP() << Kind.WindowsSkip;
  TPlaces Places;
  WriteText(Places.Private(), "secret");
  const fs::path Path = Places.Folder.Path() / "x.txt";
  if (!Kind.Make(Places, Path)) GTEST_SKIP() << "this file system cannot make the entry";

  auto Probe = TExclusiveFile::TryOpen(Path);
  EXPECT_EQ(Probe != nullptr, Kind.Collected) << "the release test's open";
  Probe.reset();

  if (Kind.Collected) {
    auto File = TExclusiveFile::Open(Path);
    const auto Bytes = File->ReadAll();
    EXPECT_FALSE(Bytes.empty());
    EXPECT_TRUE(File->DeleteAndClose());
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path)));
  } else {
    try {
      TExclusiveFile::Open(Path);
      ADD_FAILURE() << "the store's open took it";
    } catch (const EFOpenError& Error) {
      const std::string Text = Error.what();
      EXPECT_EQ(Text.rfind("Cannot open file", 0), 0u) << Text;
      if (!Windows && Kind.Said) {
        EXPECT_NE(Text.find(Kind.Said), std::string::npos) << Text;
      }
    }
    // The release test's attribute writes never reach what a link leads to.
    SetFileAttributes(Path, FILE_ATTRIBUTE_READONLY);
    EXPECT_NE(fs::status(Places.Private()).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_TRUE(fs::exists(fs::symlink_status(Path))) << "the entry is left in place";
    SetFileAttributes(Path, FILE_ATTRIBUTE_NORMAL);
  }
  EXPECT_EQ(ReadText(Places.Private()), "secret") << "the file elsewhere keeps its name and bytes";
}

INSTANTIATE_TEST_SUITE_P(Entries, EntryKinds, testing::ValuesIn(Kinds),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A link reads as a reparse point, as Windows shows one, and takes no attribute write.
TEST(EntryKinds, ALinkReadsAsAReparsePointAndTakesNoAttributes) {
  if (Windows) GTEST_SKIP() << NoReparsePoints;
  TPlaces Places;
  WriteText(Places.Private(), "secret");
  const fs::path File = Places.Folder.Path() / "file.txt";
  const fs::path Folder = Places.Folder.Path() / "folder.txt";
  ASSERT_TRUE(Symlink(Places.Private(), File));
  ASSERT_TRUE(Symlink(Places.Elsewhere.Path(), Folder));
  EXPECT_EQ(GetFileAttributes(File), FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(GetFileAttributes(Folder), FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(SetFileAttributes(File, FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(SetFileAttributes(File, FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributes(Places.Private()), FILE_ATTRIBUTE_NORMAL)
      << "no mode or mark reached the target";
}

}  // namespace

}  // namespace fp
