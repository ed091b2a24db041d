// Archive preparation and the store of text files.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TextArchive.h"
#include "crc32c.h"
#include "exceptions.h"
#include "faults.h"
#include "helpers.h"
#include "storage.h"
#include "sysutils.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Opens Path for reading as another program would, without waiting, and closes it again.
// Linux: if the store holds the file, this breaks its lease (the open itself is then turned
// away, as the kernel would keep a waiting opener blocked). Windows: it fails while the store
// holds the file, which it opened with no sharing. Answers whether the open succeeded.
bool OpenAsAnotherProgram(const fs::path& Path) {
#ifdef _WIN32
  std::ifstream In(Path, std::ios::binary);
  return In.is_open();
#else
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) return false;
  ::close(Fd);
  return true;
#endif
}

// Injects a fault at the system-call seam and clears it again.
class TFaultGuard {
 public:
  explicit TFaultGuard(const TFault& Fault) {
    ClearFaults();
    InjectFault(Fault);
  }
  ~TFaultGuard() { ClearFaults(); }
  TFaultGuard(const TFaultGuard&) = delete;
  TFaultGuard& operator=(const TFaultGuard&) = delete;
};

// The creation of the temporary file beside the archive.
TFault CreateTemporaryFails() {
  TFault Fault;
  Fault.Call = TSyscall::Open;
  Fault.PathFilter = ".tmp";
  return Fault;
}

// A program folder with a prepared archive.
class TArchiveFolder {
 public:
  TArchiveFolder() { PrepareArchive(HoldDataSet, Temp.Root()); }
  fs::path Archive() const { return Temp.Root() / ArchiveFileName; }
  fs::path Text(const std::string& Name, const std::string& Content) const {
    const fs::path Path = Temp.Root() / Name;
    WriteFile(Path, Content);
    return Path;
  }
  void Store(const fs::path& Path) { StoreTextFile(*HoldDataSet, Path); }

  TTempFolder Temp;
  std::unique_ptr<TClientDataSet> HoldDataSet;
};

TEST(PrepareArchive, ANewArchiveHasTheTwoFieldsInOrderAndNoRecords) {
  TArchiveFolder Folder;
  ASSERT_TRUE(Folder.HoldDataSet);
  EXPECT_FALSE(Folder.HoldDataSet->Active()) << "closed after preparation";
  EXPECT_EQ(Folder.HoldDataSet->FileName, Folder.Archive());
  EXPECT_EQ(Names(Folder.Temp.Root()), std::set<std::string>{ArchiveFileName});

  TClientDataSet DataSet;
  DataSet.FileName = Folder.Archive();
  DataSet.Open();
  ASSERT_EQ(DataSet.Fields.Count(), 2);
  EXPECT_EQ(DataSet.Fields[KeyField].FieldName(), KeyFieldName);
  EXPECT_EQ(DataSet.Fields[KeyField].DataType(), ftString);
  EXPECT_GE(DataSet.Fields[KeyField].Size(), 3 * 32767) << "room for the longest Windows path";
  EXPECT_TRUE(DataSet.Fields[KeyField].Required());
  EXPECT_EQ(DataSet.Fields[ContentsField].FieldName(), ContentsFieldName);
  EXPECT_EQ(DataSet.Fields[ContentsField].DataType(), ftBlob);
  EXPECT_EQ(DataSet.Fields[ContentsField].Size(), 0);
  EXPECT_FALSE(DataSet.Fields[ContentsField].Required());
  EXPECT_EQ(DataSet.RecordCount(), 0);
}

TEST(PrepareArchive, AnExistingFileIsNeitherReadNorWritten) {
  // Sound, damaged or foreign: start-up does not look.
  for (const std::string& Existing : {std::string("not an archive at all"), std::string()}) {
    SCOPED_TRACE(Existing);
    TTempFolder Temp;
    const fs::path Path = Temp.Root() / ArchiveFileName;
    WriteFile(Path, Existing);
    std::unique_ptr<TClientDataSet> HoldDataSet;
    PrepareArchive(HoldDataSet, Temp.Root());
    ASSERT_TRUE(HoldDataSet);
    EXPECT_FALSE(HoldDataSet->Active());
    EXPECT_EQ(ReadFile(Path), Existing);
  }
  TArchiveFolder Folder;
  Folder.Store(Folder.Text("a.txt", "contents"));
  const std::string Before = ReadFile(Folder.Archive());
  std::unique_ptr<TClientDataSet> Again;
  PrepareArchive(Again, Folder.Temp.Root());
  EXPECT_EQ(ReadFile(Folder.Archive()), Before);
}

TEST(PrepareArchive, AFailedSaveLeavesAnOpenDataSetThatStillReleasesCleanly) {
  TTempFolder Temp;
  std::unique_ptr<TClientDataSet> HoldDataSet;
  {
    TFaultGuard Fault(CreateTemporaryFails());
    EXPECT_THROW(PrepareArchive(HoldDataSet, Temp.Root()), EFCreateError);
  }
  ASSERT_TRUE(HoldDataSet) << "created before the failing step";
  EXPECT_TRUE(HoldDataSet->Active());
  HoldDataSet.reset();  // must end without throwing or writing
  EXPECT_TRUE(Names(Temp.Root()).empty());
}

TEST(StoreTextFile, ArchivesAnyContentAndDeletesTheFile) {
  std::string Binary;
  for (int I = 0; I < 200000; ++I) Binary.push_back(static_cast<char>(I % 251));
  const std::vector<std::pair<const char*, std::string>> Cases = {
      {"empty", ""}, {"text", "line one\r\nline two\n"}, {"binary", Binary}};
  TArchiveFolder Folder;
  std::map<std::string, std::string> Expected;
  for (const auto& [Name, Content] : Cases) {
    SCOPED_TRACE(Name);
    const fs::path Path = Folder.Text(std::string(Name) + ".txt", Content);
    Folder.Store(Path);
    EXPECT_FALSE(fs::exists(Path)) << "deleted once archived";
    EXPECT_FALSE(Folder.HoldDataSet->Active());
    Expected[ArchiveKey(Path)] = Content;
    EXPECT_EQ(Records(Folder.Archive()), Expected);
  }
  EXPECT_EQ(Names(Folder.Temp.Root()), std::set<std::string>{ArchiveFileName});
}

TEST(StoreTextFile, TheSamePathTwiceLeavesOneRecordWithTheSecondContents) {
  TArchiveFolder Folder;
  Folder.Store(Folder.Text("other.txt", "unrelated"));
  const fs::path Path = Folder.Text("notes.txt", "first, and longer than the second");
  Folder.Store(Path);
  Folder.Text("notes.txt", "second");
  Folder.Store(Path);
  const auto Found = Records(Folder.Archive());
  EXPECT_EQ(Found.size(), 2u);
  EXPECT_EQ(Found.at(ArchiveKey(Path)), "second");
}

TEST(StoreTextFile, KeysDifferFromThePathOnlyInTheLettersAToZ) {
  TArchiveFolder Folder;
  // Letters outside a-z keep their case, so these two are two records.
  const std::vector<std::pair<std::string, std::string>> Names = {
      {"Mixed-case_\xC3\xA4\xC3\x9F.txt", "MIXED-CASE_\xC3\xA4\xC3\x9F.TXT"},
      {"MIXED-case_\xC3\x84\xC3\x9F.txt", "MIXED-CASE_\xC3\x84\xC3\x9F.TXT"},
      {"digits 0-9 {}~.txt", "DIGITS 0-9 {}~.TXT"},
  };
  std::set<std::string> Keys;
  for (const auto& [Name, KeyName] : Names) {
    SCOPED_TRACE(Name);
    const fs::path Path = Folder.Temp.Root() / *PathFromBytes(Name);
    WriteFile(Path, Name);
    Folder.Store(Path);
    const std::string Expected = AsciiUpperCase(Bytes(Folder.Temp.Root() / "")) + KeyName;
    EXPECT_EQ(ArchiveKey(Path), Expected);
    Keys.insert(Expected);
  }
  const auto Found = Records(Folder.Archive());
  ASSERT_EQ(Found.size(), Names.size());
  for (const auto& [Key, Content] : Found) EXPECT_TRUE(Keys.contains(Key)) << Key;
}

TEST(StoreTextFile, LongPathsSharingTheirFirst127BytesStayTwoRecords) {
  TArchiveFolder Folder;
  const fs::path Deep = Folder.Temp.Root() / std::string(130, 'd');
  fs::create_directory(Deep);
  ASSERT_GT(Bytes(Deep).size(), 127u);
  const fs::path First = Deep / "first.txt", Second = Deep / "second.txt";
  WriteFile(First, "one");
  WriteFile(Second, "two");
  StoreTextFile(*Folder.HoldDataSet, First);
  StoreTextFile(*Folder.HoldDataSet, Second);
  const auto Found = Records(Folder.Archive());
  ASSERT_EQ(Found.size(), 2u);
  EXPECT_EQ(Found.at(ArchiveKey(First)), "one");
  EXPECT_EQ(Found.at(ArchiveKey(Second)), "two");
}

TEST(StoreTextFile, WhenReadingFailsTheArchiveKeepsItsRecordsAndTheFileStays) {
  TArchiveFolder Folder;
  Folder.Store(Folder.Text("kept.txt", "earlier record"));
  const std::string Before = ReadFile(Folder.Archive());
  const std::vector<std::pair<const char*, std::function<fs::path(TArchiveFolder&)>>> Cases = {
      {"held open by another program", [](TArchiveFolder& F) { return F.Text("held.txt", "x"); }},
      {"removed meanwhile", [](TArchiveFolder& F) { return F.Temp.Root() / "gone.txt"; }},
      {"a folder",
       [](TArchiveFolder& F) {
         fs::create_directory(F.Temp.Root() / "folder.txt");
         return F.Temp.Root() / "folder.txt";
       }},
  };
  for (const auto& [What, Make] : Cases) {
    SCOPED_TRACE(What);
    const fs::path Path = Make(Folder);
    const bool Existed = fs::exists(Path);
    std::ifstream Holder(Path, std::ios::binary);  // only the first case's file opens
    try {
      Folder.Store(Path);
      ADD_FAILURE() << "stored";
    } catch (const EFOpenError& Error) {
      EXPECT_TRUE(std::string(Error.what()).starts_with("Cannot open file")) << Error.what();
    }
    Holder.close();
    EXPECT_FALSE(Folder.HoldDataSet->Active());
    EXPECT_EQ(ReadFile(Folder.Archive()), Before);
    EXPECT_EQ(fs::exists(Path), Existed);
  }
  // The same dataset goes on working.
  Folder.Store(Folder.Text("held.txt", "now free"));
  EXPECT_EQ(Records(Folder.Archive()).size(), 2u);
}

TEST(StoreTextFile, AnArchiveMissingSinceStartUpChangesNothing) {
  TArchiveFolder Folder;
  fs::remove(Folder.Archive());
  const fs::path Path = Folder.Text("a.txt", "x");
  try {
    Folder.Store(Path);
    ADD_FAILURE() << "stored";
  } catch (const EDatabaseError& Error) {
    EXPECT_TRUE(std::string(Error.what()).starts_with("Missing data provider or data packet"))
        << Error.what();
  }
  EXPECT_EQ(Names(Folder.Temp.Root()), std::set<std::string>{"a.txt"});
  EXPECT_EQ(ReadFile(Path), "x");
}

TEST(StoreTextFile, ADamagedArchiveIsRefusedAndLeftUnchanged) {
  TArchiveFolder Folder;
  Folder.Store(Folder.Text("one.txt", "first contents"));
  const std::string Sound = ReadFile(Folder.Archive());
  // The first record's key length (after magic, version, count, the two definitions and the
  // record count) made huge, with the checksum made to fit so that only the length is wrong.
  std::string HugeLength = Sound.substr(0, Sound.size() - 4);
  HugeLength[8 + 4 + 4 + (4 + 8 + 12) + (4 + 4 + 12) + 8 + 6] = '\x7F';
  const std::uint32_t Crc = Crc32c(0, HugeLength.data(), HugeLength.size());
  for (int I = 0; I < 4; ++I) HugeLength.push_back(static_cast<char>(Crc >> (8 * I)));
  const std::vector<std::pair<const char*, std::string>> Damages = {
      {"truncated", Sound.substr(0, Sound.size() - 3)},
      {"a flipped byte",
       [&] {
         auto D = Sound;
         D[D.size() - 8] ^= 0x04;
         return D;
       }()},
      {"a huge length", HugeLength},
      {"wrong magic", "PK\x03\x04" + Sound.substr(4)},
  };
  const fs::path Path = Folder.Text("two.txt", "second");
  for (const auto& [What, Damaged] : Damages) {
    SCOPED_TRACE(What);
    WriteFile(Folder.Archive(), Damaged);
    try {
      Folder.Store(Path);
      ADD_FAILURE() << "stored";
    } catch (const EDatabaseError& Error) {
      EXPECT_NE(std::string(Error.what()).find(Bytes(Folder.Archive())), std::string::npos)
          << Error.what();
    }
    EXPECT_EQ(ReadFile(Folder.Archive()), Damaged);
    EXPECT_EQ(ReadFile(Path), "second");
    EXPECT_EQ(Names(Folder.Temp.Root()), (std::set<std::string>{ArchiveFileName, "two.txt"}));
  }
}

TEST(StoreTextFile, AFailedWriteKeepsTheTextFile) {
  // Before the rename the old archive stays; a failure after it (the folder's flush) leaves
  // the new archive, but as its durability is not assured the text file is kept all the same.
  const std::vector<std::pair<TSyscall, bool>> Steps = {{TSyscall::Open, false},
                                                        {TSyscall::Write, false},
                                                        {TSyscall::Flush, false},
                                                        {TSyscall::Rename, false},
                                                        {TSyscall::FlushFolder, true}};
  for (const auto& [Failing, Replaced] : Steps) {
    SCOPED_TRACE(static_cast<int>(Failing));
    TFault Fault = CreateTemporaryFails();
    Fault.Call = Failing;
    if (Failing != TSyscall::Open) Fault.PathFilter.clear();
    TArchiveFolder Folder;
    Folder.Store(Folder.Text("old.txt", "old"));
    const std::string Before = ReadFile(Folder.Archive());
    const fs::path Path = Folder.Text("new.txt", "new");
    {
      TFaultGuard Guard(Fault);
      EXPECT_THROW(Folder.Store(Path), EFCreateError);
    }
    EXPECT_FALSE(Folder.HoldDataSet->Active());
    EXPECT_EQ(ReadFile(Path), "new");
    EXPECT_EQ(Names(Folder.Temp.Root()), (std::set<std::string>{ArchiveFileName, "new.txt"}))
        << "no temporary file left behind";
    if (Replaced)
      EXPECT_EQ(Records(Folder.Archive()).size(), 2u);
    else
      EXPECT_EQ(ReadFile(Folder.Archive()), Before);
    Folder.Store(Path);  // archived again later, replacing its record
    EXPECT_FALSE(fs::exists(Path));
    EXPECT_EQ(Records(Folder.Archive()).at(ArchiveKey(Path)), "new");
  }
}

TEST(StoreTextFile, AReadOnlyArchiveIsNotReplaced) {
  TArchiveFolder Folder;
  const std::string Before = ReadFile(Folder.Archive());
  fs::permissions(Folder.Archive(),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const fs::path Path = Folder.Text("a.txt", "x");
  try {
    Folder.Store(Path);
    ADD_FAILURE() << "stored into a read-only archive";
  } catch (const EFCreateError& Error) {
    EXPECT_NE(std::string(Error.what()).find(ArchiveFileName), std::string::npos) << Error.what();
  }
  fs::permissions(Folder.Archive(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(ReadFile(Folder.Archive()), Before);
  EXPECT_EQ(Names(Folder.Temp.Root()), (std::set<std::string>{ArchiveFileName, "a.txt"}));
}

TEST(StoreTextFile, AnOpenerBetweenReadAndDeleteKeepsTheFile) {
  // The fault seam runs while the archive is written, when the text file has been read and
  // is still held.
  TArchiveFolder Folder;
  const fs::path Path = Folder.Text("watched.txt", "contents");
  bool Opened = true;
  {
    TFault Fault;
    Fault.Call = TSyscall::Rename;
    Fault.Before = [&] { Opened = OpenAsAnotherProgram(Path); };
    Fault.Fails = false;
    TFaultGuard Guard(Fault);
    Folder.Store(Path);
  }
  EXPECT_FALSE(Opened) << "the held file was opened";
  EXPECT_EQ(Records(Folder.Archive()).at(ArchiveKey(Path)), "contents") << "the record is stored";
  if (sizeof(fs::path::value_type) == 2) {
    EXPECT_FALSE(fs::exists(Path)) << "Windows refused the opener, so the file is deleted";
  } else {
    EXPECT_TRUE(fs::exists(Path)) << "the broken lease keeps the file for a later scan";
    Folder.Store(Path);
    EXPECT_FALSE(fs::exists(Path));
  }
}

}  // namespace
