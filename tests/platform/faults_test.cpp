// The fault seam: any system call of the backends can be made to fail as the operating system
// would, and the real error path then answers with the cause the mapper gives it.

#include "platform/faults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/archivestore.h"
#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/instancelock.h"
#include "platform/storage.h"
#include "platform/thread.h"
#include "tests/support/support.h"

namespace fp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const bool Windows = sizeof(fs::path::value_type) == 2;

// What one operation answered: success, an exception (with its cause and text), or a refusal
// (a false, nullptr or error-code answer, which carries no cause).
struct TOutcome {
  enum { Succeeded, Threw, Refused } How = Succeeded;
  TErrorKind Kind = TErrorKind::Other;
  std::string Text;
};

TOutcome Success() { return {}; }
TOutcome Refusal() { return {TOutcome::Refused, TErrorKind::Other, {}}; }

// Runs Operation, turning a platform error into its outcome.
TOutcome Outcome(const std::function<TOutcome()>& Operation) {
  try {
    return Operation();
  } catch (const Exception& Error) {
    return {TOutcome::Threw, Error.Kind(), Error.what()};
  }
}

std::string Describe(const TOutcome& Outcome) {
  switch (Outcome.How) {
    case TOutcome::Succeeded:
      return "succeeded";
    case TOutcome::Refused:
      return "refused";
    case TOutcome::Threw:
      break;
  }
  return "threw kind " + std::to_string(static_cast<int>(Outcome.Kind)) + ": " + Outcome.Text;
}

void WriteFile(const fs::path& Path, const std::string& Content) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Content;
  ASSERT_TRUE(Out.good()) << Utf8(Path);
}

// Gives each operation a file of its own, so that none depends on what an earlier one did.
class TFiles {
 public:
  fs::path New(const std::string& Content = "contents") {
    const fs::path Path = Temp.Path() / ("file" + std::to_string(++count_) + ".dat");
    WriteFile(Path, Content);
    return Path;
  }
  fs::path Target() { return Temp.Path() / ("target" + std::to_string(++count_) + ".dat"); }
  TTempDir Temp{"faults"};

 private:
  int count_ = 0;
};

struct TCallCase {
  TSyscall Call;
  TErrorKind Error;
  // The answer a failing call leads to: Threw (with Text at the start of the message) or Refused.
  decltype(TOutcome::How) Fails;
  const char* Text;
  std::function<TOutcome(TFiles&)> Operation;
  // Which call of the kind within one operation fails; 1 is its first.
  int Which = 1;
};

TOutcome Replace(TFiles& Files) {
  TFileReplacement File(Files.Target());
  File.Write("new", 3);
  File.Commit();
  return Success();
}

// A fresh folder each time, locked and let go again.
TOutcome LockFolder(TFiles& Files) {
  const fs::path Folder = Files.Target();
  fs::create_directory(Folder);
  return TFolderLock::TryAcquire(Folder) ? Success() : Refusal();
}

std::vector<TCallCase> Cases() {
  const auto Threw = TOutcome::Threw;
  const auto Refused = TOutcome::Refused;
  std::vector<TCallCase> Linux, Win32;
  if (Windows)
    Win32 = {
        // The folder's final path names the lock.
        {TSyscall::GetAttributes, TErrorKind::IoError, Threw, "Cannot lock folder", LockFolder},
    };
  else
    Linux = {
        // The descriptor a mapping keeps for its lease: the file is read instead.
        {TSyscall::Map, TErrorKind::NoSpace, TOutcome::Succeeded, "",
         [](TFiles& Files) {
           const auto Content = ReadWholeFile(Files.New());
           return Content && Content->Size == 8 ? Success() : Refusal();
         },
         2},
        // A replaced archive keeps the bits its owner gave it.
        {TSyscall::SetAttributes, TErrorKind::AccessDenied, Threw, "Cannot create file",
         [](TFiles& Files) {
           const fs::path Target = Files.New();
           fs::permissions(Target,
                           fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
           TFileReplacement File(Target);
           File.Write("new", 3);
           File.Commit();
           return (fs::status(Target).permissions() & fs::perms::all) ==
                          (fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
                      ? Success()
                      : Refusal();
         }},
        // The folder's own lock.
        {TSyscall::Lease, TErrorKind::IoError, Threw, "Cannot lock folder", LockFolder},
        // The listing looks at each entry it reads (Windows: the listing itself tells); one it
        // cannot look at reads as removed.
        {TSyscall::GetAttributes, TErrorKind::IoError, Refused, "",
         [](TFiles& Files) {
           const fs::path Folder = Files.Target();
           fs::create_directory(Folder);
           WriteFile(Folder / "a.dat", "contents");
           TSearchRec Rec;
           return FindFirst(Folder / "*.dat", faAnyFile, Rec) == 0 && Rec.Size == 8 ? Success()
                                                                                    : Refusal();
         }},
    };
  std::vector<TCallCase> All = {
      {TSyscall::Open, TErrorKind::AccessDenied, Threw, "Cannot open file",
       [](TFiles& Files) { return ReadWholeFile(Files.New()) ? Success() : Refusal(); }},
      {TSyscall::Read, TErrorKind::Other, Threw, "Cannot read file",
       [](TFiles& Files) {
         const auto File = TExclusiveFile::Open(Files.New());
         return File->ReadAll().size() == 8 ? Success() : Refusal();
       }},
      // Linux reads the file instead where no mapping can be had; Windows reports it.
      {TSyscall::Map, TErrorKind::NoSpace, Windows ? Threw : TOutcome::Succeeded,
       "Cannot read file",
       [](TFiles& Files) {
         const auto Content = ReadWholeFile(Files.New());
         return Content && Content->Size == 8 ? Success() : Refusal();
       }},
      {TSyscall::Write, TErrorKind::NoSpace, Threw, "Cannot write file", Replace},
      {TSyscall::Flush, TErrorKind::IoError, Threw, "Cannot flush file", Replace},
      {TSyscall::Rename, TErrorKind::InUse, Threw, "Cannot create file", Replace},
      {TSyscall::FlushFolder, TErrorKind::IoError, Threw, "Cannot flush folder", Replace},
      {TSyscall::Delete, TErrorKind::AccessDenied, Refused, "",
       [](TFiles& Files) {
         const fs::path Path = Files.New();
         return DeleteFile(Path) && !fs::exists(Path) ? Success() : Refusal();
       }},
      {TSyscall::GetAttributes, TErrorKind::NotFound, Refused, "",
       [](TFiles& Files) {
         return GetFileAttributes(Files.New()) != INVALID_FILE_ATTRIBUTES ? Success() : Refusal();
       }},
      {TSyscall::SetAttributes, TErrorKind::AccessDenied, Refused, "",
       [](TFiles& Files) {
         const fs::path Path = Files.New();
         if (!SetFileAttributes(Path, FILE_ATTRIBUTE_READONLY)) return Refusal();
         return SetFileAttributes(Path, FILE_ATTRIBUTE_NORMAL) ? Success() : Refusal();
       }},
      // What the file opened is: its first look (Linux: before the exclusive open, which the
      // listing's record stands for in a scan), then on the open file itself.
      {TSyscall::GetAttributes, TErrorKind::IoError, Threw, "Cannot read file",
       [](TFiles& Files) { return ReadWholeFile(Files.New()) ? Success() : Refusal(); }},
      {TSyscall::GetAttributes, TErrorKind::AccessDenied, Threw, "Cannot open file",
       [](TFiles& Files) {
         TExclusiveFile::Open(Files.New());
         return Success();
       },
       2},
      {TSyscall::Lease, TErrorKind::InUse, Threw, "Cannot open file",
       [](TFiles& Files) {
         TExclusiveFile::Open(Files.New());
         return Success();
       }},
      // A fresh folder with the same one entry each time, so every listing reads alike.
      {TSyscall::List, TErrorKind::IoError, Refused, "",
       [](TFiles& Files) {
         const fs::path Folder = Files.Target();
         fs::create_directory(Folder);
         WriteFile(Folder / "a.dat", "x");
         TSearchRec Rec;
         return FindFirst(Folder / "*.dat", faAnyFile, Rec) == 0 ? Success() : Refusal();
       }},
      // A fresh folder each time: the count of its entries' opens (Linux) begins with the
      // watch, through the seam as well.
      {TSyscall::Watch, TErrorKind::NotFound, Threw, "Cannot watch folder",
       [](TFiles& Files) {
         const fs::path Folder = Files.Target();
         fs::create_directory(Folder);
         TChangeNotification Watch(Folder);
         return Success();
       }},
      // The archive file's own calls: what the open file is, and the writes in place.
      {TSyscall::GetAttributes, TErrorKind::AccessDenied, Threw, "Cannot open file",
       [](TFiles& Files) {
         return TArchiveFile::Open(Files.New(), false) ? Success() : Refusal();
       }},
      {TSyscall::Read, TErrorKind::IoError, Threw, "Cannot read file",
       [](TFiles& Files) {
         char Bytes[4];
         TArchiveFile::Open(Files.New(), false)->ReadAt(2, Bytes, sizeof Bytes);
         return std::string(Bytes, sizeof Bytes) == "nten" ? Success() : Refusal();
       }},
      {TSyscall::Write, TErrorKind::NoSpace, Threw, "Cannot write file",
       [](TFiles& Files) {
         TArchiveFile::Open(Files.New(), true)->WriteAt(8, "more", 4);
         return Success();
       }},
      {TSyscall::Write, TErrorKind::AccessDenied, Threw, "Cannot write file",
       [](TFiles& Files) {
         TArchiveFile::Open(Files.New(), true)->Cut(3);
         return Success();
       }},
      {TSyscall::Flush, TErrorKind::IoError, Threw, "Cannot flush file",
       [](TFiles& Files) {
         TArchiveFile::Open(Files.New(), true)->Flush();
         return Success();
       }},
  };
  All.insert(All.end(), Linux.begin(), Linux.end());
  All.insert(All.end(), Win32.begin(), Win32.end());
  return All;
}

class FaultSeam : public testing::Test {
 protected:
  void SetUp() override { ClearFaults(); }
  void TearDown() override { ClearFaults(); }
};

TEST_F(FaultSeam, TheNthCallFailsWithTheChosenCauseOnceOrForGood) {
  for (const TCallCase& Case : Cases()) {
    for (const bool Lasting : {false, true}) {
      SCOPED_TRACE(testing::Message() << "call " << static_cast<int>(Case.Call) << " #"
                                      << Case.Which << (Lasting ? ", lasting" : ", once"));
      TFiles Files;
      // One operation without a fault shows how many calls of the kind it makes.
      ClearFaults();
      const TOutcome Plain = Outcome([&] { return Case.Operation(Files); });
      ASSERT_EQ(Plain.How, TOutcome::Succeeded) << Describe(Plain);
      const int PerOperation = CallCount(Case.Call);
      ASSERT_GE(PerOperation, Case.Which) << "the operation passes the seam";

      ClearFaults();
      TFault Fault;
      Fault.Call = Case.Call;
      Fault.Nth = PerOperation + Case.Which;  // a call of the second operation
      Fault.Error = Case.Error;
      Fault.Lasting = Lasting;
      InjectFault(Fault);
      const TOutcome First = Outcome([&] { return Case.Operation(Files); });
      EXPECT_EQ(First.How, TOutcome::Succeeded) << Describe(First);
      EXPECT_EQ(CallCount(Case.Call), PerOperation) << "every call is counted";

      for (const bool Fails : {true, Lasting}) {
        const TOutcome Next = Outcome([&] { return Case.Operation(Files); });
        ASSERT_EQ(Next.How, Fails ? Case.Fails : TOutcome::Succeeded) << Describe(Next);
        if (Next.How == TOutcome::Threw) {
          EXPECT_EQ(Next.Kind, Case.Error) << Describe(Next);
          EXPECT_EQ(Next.Text.rfind(Case.Text, 0), 0u) << "the system's own text: " << Next.Text;
        }
      }

      ClearFaults();
      const TOutcome Restored = Outcome([&] { return Case.Operation(Files); });
      EXPECT_EQ(Restored.How, TOutcome::Succeeded) << "cleared: " << Describe(Restored);
      EXPECT_EQ(CallCount(Case.Call), PerOperation) << "counted again from zero";
    }
  }
}

// Linux looks at the size again once the file is mapped under the lease; a failed look lets the
// mapping go and reads the file instead (a lasting fault would fail the first look as well).
TEST_F(FaultSeam, AFailedLookAtAMappedFileReadsItInstead) {
  if (Windows) GTEST_SKIP() << "Windows maps a file it holds shared for reading: no second look";
  TFiles Files;
  const fs::path Path = Files.New();
  TFault Fault;
  Fault.Call = TSyscall::GetAttributes;
  Fault.Nth = 2;
  InjectFault(Fault);
  const auto Content = ReadWholeFile(Path);
  EXPECT_EQ(CallCount(TSyscall::GetAttributes), 2) << "the look once opened, then once mapped";
  EXPECT_GE(CallCount(TSyscall::Read), 1) << "read instead";
  ASSERT_TRUE(Content.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Content->Data.get()), Content->Size),
            "contents");
}

TEST_F(FaultSeam, APathFilterPicksTheFileByName) {
  TFiles Files;
  const fs::path Spared = Files.New(), Hit = Files.New();
  TFault Fault;
  Fault.Call = TSyscall::Open;
  Fault.Error = TErrorKind::InUse;
  Fault.Lasting = true;
  Fault.PathFilter = Hit.filename();
  InjectFault(Fault);
  EXPECT_TRUE(ReadWholeFile(Spared).has_value());
  try {
    ReadWholeFile(Hit);
    ADD_FAILURE() << "read " << Utf8(Hit);
  } catch (const EFOpenError& Error) {
    EXPECT_EQ(Error.Kind(), TErrorKind::InUse) << Error.what();
  }
  EXPECT_TRUE(ReadWholeFile(Spared).has_value()) << "still spared";
}

TEST_F(FaultSeam, AnActionRunsAtTheChosenCallWhichThenGoesOn) {
  TFiles Files;
  int Ran = 0;
  TFault Fault;
  Fault.Call = TSyscall::Rename;
  Fault.Fails = false;
  Fault.Before = [&] { ++Ran; };
  InjectFault(Fault);
  const fs::path Target = Files.Target();
  TFileReplacement File(Target);
  File.Write("new", 3);
  File.Commit();
  EXPECT_EQ(Ran, 1);
  EXPECT_TRUE(fs::exists(Target));
}

TEST_F(FaultSeam, AFailedRearmLeavesTheWatchSignalled) {
  TFiles Files;
  TChangeNotification Watch(Files.Temp.Path());
  Files.New();
  ASSERT_TRUE(WaitForAny({&Watch}, 20s).has_value()) << "a new file signals";
  TFault Fault;
  Fault.Call = TSyscall::Watch;
  InjectFault(Fault);
  const int Calls = CallCount(TSyscall::Watch);
  Watch.Rearm();
  EXPECT_EQ(CallCount(TSyscall::Watch), Calls + 1);
  // Signalled already, so this returns at once; the limit only bounds a failure.
  EXPECT_TRUE(WaitForAny({&Watch}, 20s).has_value()) << "nothing was cleared";
  Watch.Rearm();
  Files.New();
  EXPECT_TRUE(WaitForAny({&Watch}, 20s).has_value()) << "re-armed, and a change signals again";
}

}  // namespace

}  // namespace fp
