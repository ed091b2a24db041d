// The release test against real files, real folders and a real second process.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/support.h"
#include "watcher/TextFileProcessu.h"

namespace fp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Writes the fixed line that StillTheSameFile later compares byte for byte, which is why the
// stream is binary: in text mode Windows would turn "\r\n" into "\r\r\n". The stream is a
// temporary and closes at the end of its statement, so this process no longer holds the file when
// the path is returned.
fs::path MakeFile(const fs::path& Dir, const std::string& Name) {
  const fs::path Path = Dir / Name;
  std::ofstream(Path, std::ios::binary) << "a line of text\r\n";
  return Path;
}

// A text file with the given attribute marks, which must read back as set.
fs::path MarkedFile(const fs::path& Dir, std::uint32_t Marks) {
  const fs::path Path = MakeFile(Dir, "notes.txt");
  SetFileAttributes(Path, Marks);
  // This must be a non-fatal check because the function returns a value, which the ASSERT macros
  // do not allow. The test body looks at HasFailure() after Prepare and stops there.
  EXPECT_EQ(GetFileAttributes(Path) & Marks, Marks) << "the marks could not be set up";
  return Path;
}

// True when all the bits of Marks are set. The test for INVALID_FILE_ATTRIBUTES has to stay: on
// Windows that value has all bits set, so without it a missing file would seem to carry any mark
// asked for.
bool Has(const fs::path& Path, std::uint32_t Marks) {
  const std::uint32_t Attributes = GetFileAttributes(Path);
  return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & Marks) == Marks;
}

// Not the opposite of Has. For temporary and offline together, a file that carries just offline
// gets false from both, and so does a path whose attributes cannot be read.
bool HasNone(const fs::path& Path, std::uint32_t Marks) {
  const std::uint32_t Attributes = GetFileAttributes(Path);
  return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & Marks) == 0;
}

// One row of the table, filled by position, so a row that gives WineSkip but needs no holder must
// pass nullptr for HeldFor. An empty After means that nothing more is checked once the answer is
// in.
struct TCase {
  const char* Name;
  // Runs inside the test body on a fresh folder. The path it returns need not exist, as in the
  // MissingPath row.
  std::function<fs::path(const fs::path& Dir)> Prepare;
  bool InUse;  // the expected answer
  // Checked on the entry after the call; Before is what its attributes were before it.
  std::function<void(const fs::path& Path, std::uint32_t Before)> After;
  const char* HeldFor = nullptr;   // "read" or "write": fp_holdfile holds the file so meanwhile
  const char* WineSkip = nullptr;  // why Wine cannot reproduce the row
};

// Rows print as their names in test output.
void PrintTo(const TCase& Case, std::ostream* Out) { *Out << Case.Name; }

void StillTheSameFile(const fs::path& Path, std::uint32_t) {
  std::string Content;
  {
    // The inner block closes this stream before TryOpen below. Left open, it would itself count as
    // a holder of the file and could make the exclusive open fail.
    std::ifstream In(Path, std::ios::binary);
    Content.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(Content, "a line of text\r\n") << "nothing is read or written";
  EXPECT_NE(TExclusiveFile::TryOpen(Path), nullptr)
      << "the test released the file before answering";
}

// Compares the whole attribute value and not selected marks, so a mark that was added fails the
// check as well as one that was lost.
void Untouched(const fs::path& Path, std::uint32_t Before) {
  EXPECT_EQ(GetFileAttributes(Path), Before) << "the attributes are left alone";
}

const TCase Cases[] = {
    {"ReleasedWritableFile", [](const fs::path& Dir) { return MakeFile(Dir, "notes.txt"); }, false,
     StillTheSameFile},
    {"HiddenFile", [](const fs::path& Dir) { return MarkedFile(Dir, FILE_ATTRIBUTE_HIDDEN); },
     false,
     [](const fs::path& Path, std::uint32_t) {
       EXPECT_TRUE(Has(Path, FILE_ATTRIBUTE_HIDDEN)) << "still hidden";
     }},
    {"NotContentIndexedFile",
     [](const fs::path& Dir) { return MarkedFile(Dir, FILE_ATTRIBUTE_NOT_CONTENT_INDEXED); }, false,
     [](const fs::path& Path, std::uint32_t) {
       EXPECT_TRUE(HasNone(Path, FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)) << "the mark is gone";
     },
     nullptr, "Wine accepts the not-content-indexed mark and drops it, so no file can carry it"},
    {"ArchiveHiddenSystemTemporaryOfflineFile",
     [](const fs::path& Dir) {
       // In Windows values the file starts with 0x1126 (archive 0x20, hidden 0x2, system 0x4,
       // temporary 0x100, offline 0x1000). Afterwards the three bits of 0x26 must still be there,
       // and 0x100 and 0x1000 must be gone.
       return MarkedFile(Dir, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY |
                                  FILE_ATTRIBUTE_OFFLINE);
     },
     false,
     [](const fs::path& Path, std::uint32_t) {
       EXPECT_TRUE(
           Has(Path, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
           << "archive, hidden and system are restored";
       EXPECT_TRUE(HasNone(Path, FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE))
           << "every other mark is cleared";
     },
     nullptr, "Wine accepts the temporary and offline marks and drops them"},
    {"HeldForReadingByAnotherProcess",
     [](const fs::path& Dir) { return MakeFile(Dir, "notes.txt"); }, true, nullptr, "read"},
    {"HeldForWritingByAnotherProcess",
     [](const fs::path& Dir) { return MakeFile(Dir, "notes.txt"); }, true, nullptr, "write"},
    {"ReadOnlyFile", [](const fs::path& Dir) { return MarkedFile(Dir, FILE_ATTRIBUTE_READONLY); },
     true, Untouched},
    {"ReadOnlyHiddenFile",
     [](const fs::path& Dir) {
       // Hidden alone is answered "not in use" in the row further up, so it is the read-only mark
       // that decides here, and the file must keep both marks.
       return MarkedFile(Dir, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
     },
     true, Untouched},
    {"MissingPath", [](const fs::path& Dir) { return Dir / "gone.txt"; }, true,
     [](const fs::path& Path, std::uint32_t) { EXPECT_FALSE(fs::exists(Path)); }},
    {"Folder",
     [](const fs::path& Dir) {
       // The folder has a .txt name, so its name does not tell it from a text file.
       fs::create_directory(Dir / "folder.txt");
       return Dir / "folder.txt";
     },
     true, [](const fs::path& Path, std::uint32_t) { EXPECT_TRUE(fs::is_directory(Path)); }},
    {"ReadOnlyFolder",
     [](const fs::path& Dir) {
       fs::create_directory(Dir / "folder.txt");
       // Differs from the Folder row by this mark alone, and the expected answer turns from true
       // to false with it.
       SetFileAttributes(Dir / "folder.txt", FILE_ATTRIBUTE_READONLY);
       EXPECT_TRUE(Has(Dir / "folder.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
       return Dir / "folder.txt";
     },
     false, Untouched, nullptr, "Wine does not mark a folder read-only"},
};

class IsFileInUseCase : public testing::TestWithParam<TCase> {};

TEST_P(IsFileInUseCase, Answers) {
  const TCase& Case = GetParam();
  if (Case.WineSkip && RunningUnderWine()) GTEST_SKIP() << Case.WineSkip;
  TTempDir Dir("release"), ReadyDir("release-ready");
  const fs::path Path = Case.Prepare(Dir.Path());
  // A mark that could not be set fails without ending the test. Going on would check the answer
  // for a file that is not the one the row describes.
  if (HasFailure()) return;

  // Declared after both folders, so on an early return the holder object is destroyed before they
  // are.
  std::optional<TChildProcess> Holder;
  if (Case.HeldFor) {
    // Under Wine this is the Windows build of the holder: Wine does not see files that Linux
    // processes hold.
    const fs::path Ready = ReadyDir.Path() / "ready";
    Holder.emplace(TestBinaryDir() / "fp_holdfile",
                   std::vector<std::string>{Case.HeldFor, Utf8(Path), Utf8(Ready)});
    // Ends on either outcome: the ready file appears, or the holder has exited. WaitForExit(0ms)
    // just polls, so a holder that fails at once does not use up the whole wait, and the next line
    // can report its exit code.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Ready) || Holder->WaitForExit(0ms); }));
    ASSERT_TRUE(fs::exists(Ready)) << "the holder ended with " << Holder->ExitCode();
  }

  // Must be read before IsFileInUse, which may itself clear marks; read afterwards, Untouched
  // would compare the result with itself.
  const std::uint32_t Before = GetFileAttributes(Path);
  EXPECT_EQ(IsFileInUse(Path), Case.InUse);
  if (Case.After) Case.After(Path, Before);

  if (Holder) {
    // Asking a process to end does not mean it has ended, so its exit is awaited first. The
    // release is then polled for, since the file may come free a moment later.
    Holder->Kill();
    ASSERT_TRUE(Holder->WaitForExit(60s));
    EXPECT_TRUE(WaitUntil([&] { return !IsFileInUse(Path); })) << "released once the holder ended";
  }
}

// The row's Name becomes part of the test's name, so it must be unique and consist of letters,
// digits and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(ByCase, IsFileInUseCase, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<TCase>& Info) { return Info.param.Name; });

// The writes of the reset are left out where they would change nothing, and where the
// attributes could not be read: a missing path is answered "in use" without them.
TEST(AttributesNeedReset, OnlyWhenAMarkTheResetClearsIsSet) {
  // The first row guards the order of checks: with all bits set, INVALID_FILE_ATTRIBUTES would
  // pass a plain test for the temporary or offline bit and ask for a reset of a file that is not
  // there.
  const struct {
    const char* What;
    std::uint32_t Attributes;
    bool Needed;
  } Rules[] = {
      {"unreadable, as for a missing path", INVALID_FILE_ATTRIBUTES, false},
      {"normal", FILE_ATTRIBUTE_NORMAL, false},
      {"archive, hidden and system, which are written back as they were",
       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, false},
      {"a folder", FILE_ATTRIBUTE_DIRECTORY, false},
      {"not content indexed", FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, true},
      {"temporary beside archive", FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_ARCHIVE, true},
      {"offline beside hidden", FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_HIDDEN, true},
  };
  for (const auto& Rule : Rules)
    EXPECT_EQ(AttributesNeedReset(Rule.Attributes), Rule.Needed)
        << Rule.What << std::hex << " 0x" << Rule.Attributes;
}

// While this process itself holds the file exclusively (as the worker does while a file is
// archived), the test answers "in use" and leaves that hold intact.
TEST(IsFileInUse, FileHeldByThisProcessStaysHeld) {
  TTempDir Dir("release-self");
  const fs::path Path = MakeFile(Dir.Path(), "notes.txt");
  auto Held = TExclusiveFile::Open(Path);
  EXPECT_TRUE(IsFileInUse(Path));
  // Asked after the test above has run, because a probe that opened and closed the file could have
  // cost this process its hold.
  EXPECT_TRUE(Held->StillExclusive());
  // Letting go turns the answer to false, which shows that the hold alone had caused the "in use"
  // before.
  Held.reset();
  EXPECT_FALSE(IsFileInUse(Path));
}

}  // namespace

}  // namespace fp
