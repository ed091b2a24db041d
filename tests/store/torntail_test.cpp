// A torn last store is cut by the next store, and said once: when the text files it held are
// still in the folder, the cut loses nothing and they are collected again; when one is gone,
// the tail is not what it seems, and nothing is cut or written until it is salvaged.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/report.h"
#include "tests/archive/helpers.h"
#include "tests/store/crashstates.h"

namespace fp {

namespace {

using namespace crash;

// The reports made while it lives.
class TReports {
 public:
  TReports() {
    previous_ = SetExceptionReporter([this](const std::string& Text) { Made.push_back(Text); });
  }
  ~TReports() { SetExceptionReporter(previous_); }
  TReports(const TReports&) = delete;
  TReports& operator=(const TReports&) = delete;
  std::vector<std::string> Made;

 private:
  TExceptionReporter previous_;
};

// An archive holding a.txt whose last store, of b.txt, reached the disk up to just past its
// record's head: the state a crash leaves when the contents and the commit never came.
void MakeTornTail(const fs::path& Folder) {
  ASSERT_TRUE(Store(Folder, {{"a.txt", "alpha"}}));
  const std::string Before = ReadBytes(ArchiveIn(Folder));
  ASSERT_TRUE(Store(Folder, {{"b.txt", std::string(3000, 'b')}}));
  const std::string After = ReadBytes(ArchiveIn(Folder));
  ASSERT_GT(After.size(), Before.size() + 2000);
  WriteBytes(ArchiveIn(Folder), After.substr(0, Before.size() + 1000));
}

TEST(TornTail, ACutWhoseFilesAreStillInTheFolderIsReportedOnceAndTheyAreCollectedAgain) {
  TTempDir Folder("torntail");
  MakeTornTail(Folder.Path());
  WriteBytes(Folder.Path() / "b.txt", std::string(3000, 'b'));  // the torn store never deleted it
  TReports Reports;
  ASSERT_TRUE(Store(Folder.Path(), {{"c.txt", "gamma"}}));
  ASSERT_EQ(Reports.Made.size(), 1u);
  const std::string& Made = Reports.Made[0];
  EXPECT_NE(Made.find(QuotedPath(ArchiveIn(Folder.Path()))), std::string::npos) << Made;
  EXPECT_NE(Made.find("1000 bytes"), std::string::npos) << Made;
  EXPECT_NE(Made.find("(1 records"), std::string::npos) << Made;
  EXPECT_NE(Made.find("collected again"), std::string::npos) << Made;
  // Nothing of it is kept anywhere: the report says what happened to the bytes.
  EXPECT_NE(Made.find("cut off the end of the archive"), std::string::npos) << Made;
  EXPECT_EQ(Made.find("set aside"), std::string::npos) << Made;
  ASSERT_TRUE(Store(Folder.Path(), {{"b.txt", std::string(3000, 'b')}}));
  EXPECT_EQ(Reports.Made.size(), 1u) << "a cut is said once";
  std::string Refused;
  const auto Held = Load(ArchiveIn(Folder.Path()), Refused);
  EXPECT_EQ(Refused, "");
  EXPECT_EQ(Held.size(), 3u);
}

TEST(TornTail, ATornStoreWhoseFileIsGoneIsNeitherCutNorWrittenAndNamesSalvage) {
  TTempDir Folder("torntail");
  MakeTornTail(Folder.Path());
  const std::string Torn = ReadBytes(ArchiveIn(Folder.Path()));
  TReports Reports;
  const fs::path C = Folder.Path() / "c.txt";
  WriteBytes(C, "gamma");
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Folder.Path());
  try {
    StoreHeldFiles(*HoldDataSet, {C});
    ADD_FAILURE() << "stored over a tail whose file is gone";
  } catch (const Exception& Error) {
    const std::string Message = Error.Message();
    EXPECT_NE(Message.find(QuotedPath(Folder.Path() / "b.txt")), std::string::npos) << Message;
    EXPECT_NE(Message.find("holdtext salvage"), std::string::npos) << Message;
  }
  EXPECT_EQ(ReadBytes(ArchiveIn(Folder.Path())), Torn);
  EXPECT_TRUE(fs::exists(C));
  // Retried on the watcher's schedule, the archive is not read whole again: the dataset keeps
  // what it read while the file is the same, tail and all.
  ClearFaults();
  EXPECT_THROW(StoreHeldFiles(*HoldDataSet, {C}), Exception);
  EXPECT_LE(CallCount(TSyscall::Read), 1) << "read again, unchanged";
  EXPECT_EQ(ReadBytes(ArchiveIn(Folder.Path())), Torn);
  EXPECT_TRUE(Reports.Made.empty());
  std::string Refused;
  EXPECT_EQ(Load(ArchiveIn(Folder.Path()), Refused).size(), 1u);
  EXPECT_EQ(Refused, "");
}

}  // namespace

}  // namespace fp
