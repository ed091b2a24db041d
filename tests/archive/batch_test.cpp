// Several text files stored with one rewrite of the archive.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "archive/TextArchive.h"
#include "platform/exceptions.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "tests/archive/helpers.h"

namespace fp {

namespace {

TEST(StoreTextFiles, StoresWhatItCanInOneCommitAndLeavesTheRestWithTheirErrors) {
  // Held files fail while their bytes are read: each alone, with its own cause.
  TTempFolder Temp;
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Temp.Root());
  const fs::path First = Temp.Root() / "first.txt", Broken = Temp.Root() / "broken.txt",
                 Denied = Temp.Root() / "denied.txt", Last = Temp.Root() / "last.txt";
  for (const fs::path& Path : {First, Broken, Denied, Last}) WriteFile(Path, Bytes(Path));
  ClearFaults();
  for (const auto& [Name, Kind] : {std::pair{"broken.txt", TErrorKind::IoError},
                                   std::pair{"denied.txt", TErrorKind::AccessDenied}}) {
    TFault Fault;
    Fault.Call = TSyscall::Read;
    Fault.PathFilter = Name;
    Fault.Error = Kind;
    Fault.Lasting = true;
    InjectFault(Fault);
  }

  const auto Failures = StoreHeldFiles(*HoldDataSet, {First, Broken, Denied, Last});
  ClearFaults();

  ASSERT_EQ(Failures.size(), 2u);
  for (const auto& [Failed, Path, Kind] :
       {std::tuple{Failures[0], Broken, TErrorKind::IoError},
        std::tuple{Failures[1], Denied, TErrorKind::AccessDenied}}) {
    SCOPED_TRACE(Bytes(Path));
    const auto& [Name, Failure] = Failed;
    EXPECT_EQ(Name, Path) << "each failure names its file";
    try {
      std::rethrow_exception(Failure);
    } catch (const EOSError& Error) {
      EXPECT_EQ(Error.Kind(), Kind) << Error.what();
      EXPECT_NE(std::string(Error.what()).find(Bytes(Path.filename())), std::string::npos)
          << Error.what();
    }
  }
  EXPECT_FALSE(HoldDataSet->Active());
  EXPECT_EQ(Records(Temp.Root() / ArchiveFileName),
            (std::map<std::string, std::string>{{ArchiveKey(First), Bytes(First)},
                                                {ArchiveKey(Last), Bytes(Last)}}));
  // Only the stored files are gone.
  EXPECT_EQ(Names(Temp.Root()),
            (std::set<std::string>{ArchiveFileName, "broken.txt", "denied.txt"}));
}

TEST(StoreTextFiles, AFileThatCannotBeReadWhileItIsWrittenOutStaysAndTheOthersAreStored) {
  // The contents stream from the held file into the archive as it is written; a read error
  // there leaves that file's record as it was, whether it was new or replaced one.
  for (const bool Replacing : {false, true}) {
    SCOPED_TRACE(Replacing ? "replacing" : "new");
    TTempFolder Temp;
    std::unique_ptr<TClientDataSet> HoldDataSet;
    PrepareArchive(HoldDataSet, Temp.Root());
    const fs::path First = Temp.Root() / "first.txt", Bad = Temp.Root() / "bad.txt",
                   Last = Temp.Root() / "last.txt";
    std::map<std::string, std::string> Expected;
    if (Replacing) {
      WriteFile(Bad, "stored before");
      StoreHeld(*HoldDataSet, Bad);
      Expected[ArchiveKey(Bad)] = "stored before";
    }
    WriteFile(First, "one");
    WriteFile(Bad, "unreadable");
    WriteFile(Last, "two");
    FailEveryReadOf("bad.txt");
    const auto Failures = StoreHeldFiles(*HoldDataSet, {First, Bad, Last});
    ClearFaults();
    ASSERT_EQ(Failures.size(), 1u);
    EXPECT_EQ(Failures[0].first, Bad);
    EXPECT_THROW(std::rethrow_exception(Failures[0].second), EOSError);
    Expected[ArchiveKey(First)] = "one";
    Expected[ArchiveKey(Last)] = "two";
    EXPECT_EQ(Records(Temp.Root() / ArchiveFileName), Expected);
    EXPECT_EQ(Names(Temp.Root()), (std::set<std::string>{ArchiveFileName, "bad.txt"}));
    // The same dataset goes on, and stores the file once it can be read.
    EXPECT_TRUE(StoreHeldFiles(*HoldDataSet, {Bad}).empty());
    EXPECT_EQ(Records(Temp.Root() / ArchiveFileName).at(ArchiveKey(Bad)), "unreadable");
  }
}

// Given files already held, the store deletes those it archives and lets go of every other
// one: left in the folder, each can be opened again at once.
TEST(StoreTextFiles, HeldFilesThatAreNotStoredAreLetGoAndStay) {
  const struct {
    const char* What;
    bool ArchiveGone;  // else the second file cannot be read while it is written out
  } Cases[] = {{"a file cannot be read", false}, {"the archive cannot be opened", true}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TTempFolder Temp;
    std::unique_ptr<TClientDataSet> HoldDataSet;
    PrepareArchive(HoldDataSet, Temp.Root());
    const std::vector<fs::path> Paths = {Temp.Root() / "first.txt", Temp.Root() / "bad.txt",
                                         Temp.Root() / "last.txt"};
    std::vector<std::unique_ptr<TExclusiveFile>> Held;
    for (const fs::path& Path : Paths) {
      WriteFile(Path, "text");
      Held.push_back(TExclusiveFile::Open(Path));
    }
    TFault Fault;
    Fault.Call = TSyscall::Read;
    Fault.PathFilter = "bad.txt";
    Fault.Lasting = true;
    ClearFaults();
    if (Case.ArchiveGone)
      fs::remove(Temp.Root() / ArchiveFileName);
    else
      InjectFault(Fault);
    std::set<std::string> Left;
    try {
      for (const auto& [Name, Error] : StoreTextFiles(*HoldDataSet, std::move(Held)))
        Left.insert(Bytes(Name.filename()));
    } catch (const EDatabaseError&) {
      EXPECT_TRUE(Case.ArchiveGone) << "raised for a file of its own";
      Left = {"first.txt", "bad.txt", "last.txt"};
    }
    ClearFaults();
    const std::set<std::string> Expected =
        Case.ArchiveGone ? std::set<std::string>{"first.txt", "bad.txt", "last.txt"}
                         : std::set<std::string>{"bad.txt"};
    EXPECT_EQ(Left, Expected);
    for (const fs::path& Path : Paths) {
      SCOPED_TRACE(Bytes(Path.filename()));
      const bool Stays = Expected.contains(Bytes(Path.filename()));
      EXPECT_EQ(fs::exists(Path), Stays);
      if (Stays) {
        EXPECT_NE(TExclusiveFile::TryOpen(Path), nullptr) << "still held";
      }
    }
  }
}

// A deletion the system refuses follows no name change, so the store must say so itself: the
// file is named with the system's error, and the other files of the batch are deleted.
TEST(StoreTextFiles, AFileWhoseDeletionIsRefusedIsNamedWithItsErrorAndTheRestAreDeleted) {
  const bool Windows = sizeof(fs::path::value_type) == 2;
  const struct {
    const char* What;
    TSyscall Call;
    TErrorKind Error;
    bool LinuxOnly;  // Windows deletes through the held handle and renames nothing aside
  } Cases[] = {
      {"the deletion is refused", TSyscall::Delete, TErrorKind::AccessDenied, false},
      {"the rename aside fails", TSyscall::Rename, TErrorKind::IoError, true},
      {"the rename aside finds no space", TSyscall::Rename, TErrorKind::NoSpace, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    if (Case.LinuxOnly && Windows) continue;
    TTempFolder Temp;
    std::unique_ptr<TClientDataSet> HoldDataSet;
    PrepareArchive(HoldDataSet, Temp.Root());
    const fs::path Kept = Temp.Root() / "kept.txt", Other = Temp.Root() / "other.txt";
    WriteFile(Kept, "kept");
    WriteFile(Other, "other");
    ClearFaults();
    TFault Fault;
    Fault.Call = Case.Call;
    Fault.Error = Case.Error;
    Fault.PathFilter = "kept.txt";
    InjectFault(Fault);
    const auto Failures = StoreHeldFiles(*HoldDataSet, {Kept, Other});
    ClearFaults();
    ASSERT_EQ(Failures.size(), 1u);
    EXPECT_EQ(Failures[0].first, Kept);
    try {
      std::rethrow_exception(Failures[0].second);
    } catch (const Exception& Error) {
      EXPECT_EQ(Error.Kind(), Case.Error) << Error.what();
      EXPECT_TRUE(std::string(Error.what()).starts_with("Cannot delete file")) << Error.what();
      EXPECT_NE(std::string(Error.what()).find("kept.txt"), std::string::npos) << Error.what();
    }
    EXPECT_EQ(Names(Temp.Root()), (std::set<std::string>{ArchiveFileName, "kept.txt"}))
        << "stays under its own name";
    EXPECT_EQ(Records(Temp.Root() / ArchiveFileName).size(), 2u) << "both are archived";
  }
}

TEST(StoreTextFiles, WhenTheArchiveCannotBeOpenedEveryFileStays) {
  TTempFolder Temp;
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Temp.Root());
  fs::remove(Temp.Root() / ArchiveFileName);
  WriteFile(Temp.Root() / "a.txt", "a");
  WriteFile(Temp.Root() / "b.txt", "b");
  EXPECT_THROW(StoreHeldFiles(*HoldDataSet, {Temp.Root() / "a.txt", Temp.Root() / "b.txt"}),
               EDatabaseError);
  EXPECT_EQ(Names(Temp.Root()), (std::set<std::string>{"a.txt", "b.txt"}));
}

}  // namespace

}  // namespace fp
