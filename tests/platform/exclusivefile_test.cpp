// The exclusive open that the release test and the store rely on, against a real second
// process.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/files.h"
#include "tests/support/support.h"

namespace fp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Exercises the exclusive open from both sides: what it refuses, and what it guarantees while it
// is held. The refusal table runs each prepared path through TryOpen, which answers null, and
// Open, which raises; the later tests read, delete, release and contend for a file that was
// opened. Contention comes from THolder's separate process, and a test waits for its hold wherever
// the next step depends on it. Files are written through a temporary stream, closed before the
// path is returned, so the test's own writing cannot cause a refusal.
fs::path MakeFile(const fs::path& Dir, const std::string& Name, const std::string& Content) {
  const fs::path Path = Dir / Name;
  std::ofstream(Path, std::ios::binary) << Content;
  return Path;
}

// One path that must not open. Prepare builds it in a fresh folder; a null HeldFor means no second
// process, and a null WineSkip means the case runs everywhere.
struct TRefusal {
  const char* Name;
  std::function<fs::path(const fs::path& Dir)> Prepare;
  const char* HeldFor = nullptr;  // "read" or "write": another process holds it meanwhile
  const char* WineSkip = nullptr;
};

const TRefusal Refusals[] = {
    {"MissingFile", [](const fs::path& Dir) { return Dir / "gone.txt"; }},
    {"Folder",
     [](const fs::path& Dir) {
       fs::create_directory(Dir / "folder.txt");
       return Dir / "folder.txt";
     }},
    {"ReadOnlyFile",
     [](const fs::path& Dir) {
       const fs::path Path = MakeFile(Dir, "notes.txt", "text");
       SetFileAttributes(Path, FILE_ATTRIBUTE_READONLY);
       return Path;
     },
     nullptr, "Wine lets root open a read-only file for writing"},
    {"HeldForReading", [](const fs::path& Dir) { return MakeFile(Dir, "notes.txt", "text"); },
     "read"},
    {"HeldForWriting", [](const fs::path& Dir) { return MakeFile(Dir, "notes.txt", "text"); },
     "write"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const TRefusal& Case, std::ostream* Out) { *Out << Case.Name; }

class ExclusiveOpenRefusal : public testing::TestWithParam<TRefusal> {};

TEST_P(ExclusiveOpenRefusal, TryOpenAnswersNothingAndOpenRaises) {
  const TRefusal& Case = GetParam();
  if (Case.WineSkip && RunningUnderWine()) GTEST_SKIP() << Case.WineSkip;
  TTempDir Dir("exclusive");
  const fs::path Path = Case.Prepare(Dir.Path());
  // Declared after Dir, so it is destroyed before the folder is. The wait below matters: without
  // it TryOpen could get to the file before the other process does.
  std::optional<THolder> Holder;
  if (Case.HeldFor) {
    Holder.emplace(Case.HeldFor, Path);
    ASSERT_TRUE(Holder->WaitHolding());
  }
  EXPECT_EQ(TExclusiveFile::TryOpen(Path), nullptr);
  try {
    TExclusiveFile::Open(Path);
    ADD_FAILURE() << "Open did not raise";
  } catch (const EFOpenError& Error) {
    // Only the prefix is compared, because the reason after it comes from the system and varies;
    // the size check then makes sure that some reason is there.
    const std::string Expected = "Cannot open file \"" + Utf8(Path) + "\". ";
    EXPECT_EQ(Error.Message().substr(0, Expected.size()), Expected) << Error.Message();
    EXPECT_GT(Error.Message().size(), Expected.size()) << "the reason follows";
  }
}

// Name becomes part of the test's name, so it has to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(ByCase, ExclusiveOpenRefusal, testing::ValuesIn(Refusals),
                         [](const testing::TestParamInfo<TRefusal>& Info) {
                           return Info.param.Name;
                         });

TEST(ExclusiveFile, ReadsAllAndDeletesWhileHeld) {
  TTempDir Dir("exclusive");
  std::string Content(200000, '\0');
  // The pattern repeats every 251 bytes (I = 36 gives 252 % 251 = 1), which fits no power-of-two
  // block, so a block read twice or left out would show in the comparison.
  for (std::size_t I = 0; I < Content.size(); ++I) Content[I] = static_cast<char>(I * 7 % 251);
  const fs::path Path = MakeFile(Dir.Path(), "notes.txt", Content);

  auto File = TExclusiveFile::Open(Path);
  EXPECT_EQ(File->Path(), Path);
  const std::vector<std::uint8_t> Bytes = File->ReadAll();
  EXPECT_EQ(std::string(Bytes.begin(), Bytes.end()), Content);
  EXPECT_EQ(File->ReadAll(), Bytes) << "each read starts from the beginning";
  EXPECT_EQ(TExclusiveFile::TryOpen(Path), nullptr) << "a second open from this process";
  EXPECT_TRUE(File->StillExclusive()) << "the second open does not disturb the first";
  EXPECT_TRUE(File->DeleteAndClose());
  EXPECT_FALSE(fs::exists(Path));
  // The object outlives its file: after DeleteAndClose it reports no exclusivity, and reading
  // raises instead of returning empty bytes.
  EXPECT_FALSE(File->StillExclusive());
  EXPECT_THROW(File->ReadAll(), Exception);
}

TEST(ExclusiveFile, ReleasedWhenDestroyed) {
  TTempDir Dir("exclusive");
  const fs::path Path = MakeFile(Dir.Path(), "notes.txt", "text");
  // Destroying the object without DeleteAndClose must let go of the file and leave it in place, or
  // the holder below has nothing to open.
  TExclusiveFile::Open(Path).reset();
  THolder Holder("write", Path);
  EXPECT_TRUE(Holder.WaitHolding()) << "another program can open it at once";
}

// Another program that opens a held file is refused on Windows; on Linux it is noticed (the
// lease breaks, and the process survives the signal that announces it), the file is kept, and
// that program gets its open once the file is let go.
TEST(ExclusiveFile, AnotherProgramsOpenIsRefusedOrNoticed) {
  TTempDir Dir("exclusive");
  const fs::path Path = MakeFile(Dir.Path(), "notes.txt", "text");
  auto File = TExclusiveFile::Open(Path);
  THolder Holder("read", Path);
#ifdef _WIN32
  ASSERT_TRUE(Holder.Process().WaitForExit(60s));
  EXPECT_EQ(Holder.Process().ExitCode(), 1) << "the holder could not open it";
  EXPECT_TRUE(File->StillExclusive());
  EXPECT_TRUE(File->DeleteAndClose());
  EXPECT_FALSE(fs::exists(Path));
#else
  // The break is noticed asynchronously, so it is polled for. Holding is checked before
  // DeleteAndClose, since that call lets the file go even when it answers false, and the holder's
  // open then proceeds.
  ASSERT_TRUE(WaitUntil([&] { return !File->StillExclusive(); }));
  EXPECT_FALSE(Holder.Holding()) << "its open waits while the file is held";
  EXPECT_FALSE(File->DeleteAndClose());
  EXPECT_TRUE(fs::exists(Path));
  EXPECT_TRUE(Holder.WaitHolding()) << "its open goes on once the file is let go";
#endif
}

}  // namespace

namespace {

TEST(Files, ExistenceAndDeletionAsOnWindows) {
  TTempDir Dir("files");
  const fs::path File = MakeFile(Dir.Path(), "notes.txt", "text");
  const fs::path ReadOnly = MakeFile(Dir.Path(), "kept.txt", "text");
  SetFileAttributes(ReadOnly, FILE_ATTRIBUTE_READONLY);
  // Named like a text file, so only the entry's kind can make the calls below refuse it.
  const fs::path Folder = Dir.Path() / "folder.txt";
  fs::create_directory(Folder);

  EXPECT_TRUE(FileExists(File));
  EXPECT_FALSE(FileExists(Folder)) << "a folder is no file";
  EXPECT_FALSE(FileExists(Dir.Path() / "gone.txt"));

  EXPECT_FALSE(DeleteFile(Folder));
  EXPECT_TRUE(fs::exists(Folder));
  EXPECT_FALSE(DeleteFile(ReadOnly)) << "a read-only file is not deleted";
  EXPECT_TRUE(fs::exists(ReadOnly));
  EXPECT_TRUE(DeleteFile(File));
  EXPECT_FALSE(fs::exists(File));
  EXPECT_FALSE(DeleteFile(File)) << "nothing left to delete";
}

}  // namespace

}  // namespace fp
