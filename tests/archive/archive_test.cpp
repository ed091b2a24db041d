// Archive preparation and the store of text files.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/TextArchive.h"
#include "format/crc32c.h"
#include "platform/exceptions.h"
#include "platform/faults.h"
#include "platform/storage.h"
#include "platform/sysutils.h"
#include "tests/archive/helpers.h"
#include "tests/format/formatbytes.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fp {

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
  // As the program stores: the file held first, as the release test leaves it.
  void Store(const fs::path& Path) { StoreHeld(*HoldDataSet, Path); }

  TTempFolder Temp;
  std::unique_ptr<TClientDataSet> HoldDataSet;
};

TEST(PrepareArchive, ANewArchiveHasTheThreeFieldsInOrderAndNoRecords) {
  TArchiveFolder Folder;
  ASSERT_TRUE(Folder.HoldDataSet);
  EXPECT_FALSE(Folder.HoldDataSet->Active()) << "closed after preparation";
  EXPECT_EQ(Folder.HoldDataSet->FileName, Folder.Archive());
  EXPECT_EQ(Names(Folder.Temp.Root()), std::set<std::string>{ArchiveFileName});

  TClientDataSet DataSet;
  DataSet.FileName = Folder.Archive();
  DataSet.Open();
  ASSERT_EQ(DataSet.Fields.Count(), 3);
  EXPECT_EQ(DataSet.Fields[NameField].FieldName(), NameFieldName);
  EXPECT_EQ(DataSet.Fields[NameField].DataType(), ftString);
  EXPECT_EQ(DataSet.Fields[NameField].Size(), DataSet.Fields[KeyField].Size());
  EXPECT_FALSE(DataSet.Fields[NameField].Required());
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

TEST(StoreTextFiles, ArchivesAnyContentAndDeletesTheFile) {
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

TEST(StoreTextFiles, TheSamePathTwiceLeavesOneRecordWithTheSecondContents) {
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

TEST(StoreTextFiles, KeysDifferFromThePathOnlyInTheLettersAToZ) {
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

TEST(StoreTextFiles, LongPathsSharingTheirFirst127BytesStayTwoRecords) {
  TArchiveFolder Folder;
  const fs::path Deep = Folder.Temp.Root() / std::string(130, 'd');
  fs::create_directory(Deep);
  ASSERT_GT(Bytes(Deep).size(), 127u);
  const fs::path First = Deep / "first.txt", Second = Deep / "second.txt";
  WriteFile(First, "one");
  WriteFile(Second, "two");
  Folder.Store(First);
  Folder.Store(Second);
  const auto Found = Records(Folder.Archive());
  ASSERT_EQ(Found.size(), 2u);
  EXPECT_EQ(Found.at(ArchiveKey(First)), "one");
  EXPECT_EQ(Found.at(ArchiveKey(Second)), "two");
}

// The store of one file by its name opens the file itself; where it cannot, nothing changes.
TEST(StoreTextFile, WhenOpeningTheFileFailsTheArchiveKeepsItsRecordsAndTheFileStays) {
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
      StoreTextFile(*Folder.HoldDataSet, Path);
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

TEST(StoreTextFiles, AnArchiveMissingSinceStartUpChangesNothing) {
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

// A copy of Bytes with the byte at At changed.
std::string Flipped(std::string Bytes, std::size_t At) {
  Bytes[At] = static_cast<char>(Bytes[At] ^ 0x04);
  return Bytes;
}

TEST(StoreTextFiles, DamageAnywhereIsRefusedAndLeftUnchanged) {
  // One store of one.txt, then one that replaced it: the header, the empty archive's commit,
  // the erased first record, its commit, the record, the last commit (naming the erased one).
  TArchiveFolder Folder;
  Folder.Store(Folder.Text("one.txt", "first contents"));
  const std::size_t Erased = ArchiveHeaderV2Bytes().size() + 32;
  Folder.Store(Folder.Text("one.txt", "second contents"));
  const std::string Sound = ReadFile(Folder.Archive());
  const std::size_t Record = Sound.find("RCD1");
  const std::string Key = ArchiveKey(Folder.Temp.Root() / "one.txt");
  const std::size_t KeyAt = Record + 4 + 4 + 3 * 8 + 4;
  const std::size_t ContentsAt = Sound.find("second contents");
  ASSERT_NE(ContentsAt, std::string::npos);
  ASSERT_EQ(Sound.substr(Record, 4), "RCD1");
  ASSERT_EQ(Sound.substr(Erased, 4), "DEL1") << "the replaced record is erased in place";
  // The content length made huge, with the head's checksum made to fit.
  std::string HugeLength = Sound;
  HugeLength[Record + 8 + 8 + 6] = '\x7F';
  // The head's checksum covers the three lengths, the content CRC, the key and the exact name
  // (as long as the key).
  const std::uint32_t HeadCrc =
      Crc32c(0, HugeLength.data() + Record + 8, 3 * 8 + 4 + 2 * Key.size());
  for (std::size_t I = 0; I < 4; ++I)
    HugeLength[Record + 4 + I] = static_cast<char>(HeadCrc >> (8 * I));
  const std::vector<std::pair<const char*, std::string>> Damages = {
      {"header", Flipped(Sound, 20)},
      {"record head", Flipped(Sound, Record + 9)},
      {"key", Flipped(Sound, KeyAt + 2)},
      {"contents", Flipped(Sound, ContentsAt + 3)},
      {"commit", Flipped(Sound, Sound.size() - 6)},
      {"earlier commit", Flipped(Sound, Record - 10)},
      {"a huge length", HugeLength},
      {"wrong magic", "PK\x03\x04" + Sound.substr(4)},
  };
  const fs::path Path = Folder.Text("two.txt", "second");
  for (const auto& [What, Damaged] : Damages) {
    SCOPED_TRACE(What);
    WriteFile(Folder.Archive(), Damaged);
    // Changed in place within one tick of the file system's clock, a file keeps its identity,
    // size, time and last commit: only a new start, which reads it all, can tell.
    PrepareArchive(Folder.HoldDataSet, Folder.Temp.Root());
    try {
      Folder.Store(Path);
      ADD_FAILURE() << "stored";
    } catch (const EDatabaseError& Error) {
      const std::string Text = Error.what();
      EXPECT_NE(Text.find(Bytes(Folder.Archive())), std::string::npos) << Text;
      const bool Named = Text.find("holdtext salvage \"" + Bytes(Folder.Archive()) +
                                   "\" -o <new>") != std::string::npos;
      EXPECT_EQ(Named, std::string(What) != "wrong magic") << Text;
    }
    EXPECT_EQ(ReadFile(Folder.Archive()), Damaged);
    EXPECT_EQ(ReadFile(Path), "second");
    EXPECT_EQ(Names(Folder.Temp.Root()), (std::set<std::string>{ArchiveFileName, "two.txt"}));
  }
  // Damage in an erased frame loses nothing: the commit after it names it, so it is skipped
  // and erased again by the next store.
  for (const std::size_t At : {Erased + 2, Erased + 40}) {
    SCOPED_TRACE(At);
    WriteFile(Folder.Archive(), Flipped(Sound, At));
    Folder.Store(Folder.Text("two.txt", "second"));
    const std::string After = ReadFile(Folder.Archive());
    EXPECT_EQ(After.substr(0, Record), Sound.substr(0, Record)) << "erased again, as it was";
    EXPECT_EQ(Records(Folder.Archive()).size(), 2u);
  }
}

TEST(StoreTextFiles, ATornTailIsIgnoredAndCutByTheNextStore) {
  TArchiveFolder Folder;
  Folder.Store(Folder.Text("one.txt", "first contents"));
  const std::string Sound = ReadFile(Folder.Archive());
  const auto Before = Records(Folder.Archive());
  // What a store cut short can leave after the last commit.
  const std::string Partial = RecordV2Bytes("/X", nullptr, nullptr);
  const std::vector<std::pair<const char*, std::string>> Tails = {
      {"a partial tag", "RC"},
      {"a record head cut short", Partial.substr(0, 20)},
      {"a whole record without its commit", Partial},
      {"zeros", std::string(300, '\0')},
  };
  for (const auto& [What, Tail] : Tails) {
    SCOPED_TRACE(What);
    WriteFile(Folder.Archive(), Sound + Tail);
    EXPECT_EQ(Records(Folder.Archive()), Before) << "the tail is ignored";
    const fs::path Path = Folder.Text("two.txt", What);
    Folder.Store(Path);
    const std::string After = ReadFile(Folder.Archive());
    EXPECT_EQ(After.substr(0, Sound.size()), Sound);
    EXPECT_EQ(After.substr(Sound.size(), 4), "RCD1") << "the tail was cut off first";
    auto Expected = Before;
    Expected[ArchiveKey(Path)] = What;
    EXPECT_EQ(Records(Folder.Archive()), Expected);
    WriteFile(Folder.Archive(), Sound);
    Folder.HoldDataSet = std::make_unique<TClientDataSet>();
    Folder.HoldDataSet->FileName = Folder.Archive();
  }
  // A commit cut short is a store that never finished: its records are not there, and the
  // text file of that store was never deleted.
  WriteFile(Folder.Archive(), Sound.substr(0, Sound.size() - 3));
  EXPECT_TRUE(Records(Folder.Archive()).empty());
}

TEST(StoreTextFiles, AReplacedRecordsBytesAreGoneFromTheFile) {
  TArchiveFolder Folder;
  const std::string Marker = "unique-marker-8f3a2c";
  Folder.Store(Folder.Text("notes.txt", Marker + " in the first version"));
  ASSERT_NE(ReadFile(Folder.Archive()).find(Marker), std::string::npos);
  Folder.Store(Folder.Text("notes.txt", "the second version"));
  EXPECT_EQ(ReadFile(Folder.Archive()).find(Marker), std::string::npos);
  EXPECT_EQ(Records(Folder.Archive()).begin()->second, "the second version");
}

// The erase is not flushed on its own: a power cut may take it back, leaving the replaced
// record whole where its successor's commit says it was superseded. That file is sound, shows
// the current record only, and its next store erases the old bytes again.
TEST(StoreTextFiles, AnEraseTakenBackIsDoneAgainByTheNextStore) {
  TArchiveFolder Folder;
  const std::string Marker = "unique-marker-5d1e07";
  Folder.Store(Folder.Text("notes.txt", Marker + " in the first version"));
  const std::string First = ReadFile(Folder.Archive());
  Folder.Store(Folder.Text("notes.txt", "the second version"));
  std::string TakenBack = ReadFile(Folder.Archive());
  ASSERT_EQ(TakenBack.find(Marker), std::string::npos);
  // The first record's bytes back in place, as the disk may have kept them.
  TakenBack.replace(0, First.size(), First);
  ASSERT_NE(TakenBack.find(Marker), std::string::npos);
  WriteFile(Folder.Archive(), TakenBack);

  Folder.HoldDataSet = std::make_unique<TClientDataSet>();
  Folder.HoldDataSet->FileName = Folder.Archive();
  EXPECT_EQ(Records(Folder.Archive()).begin()->second, "the second version");
  EXPECT_EQ(Records(Folder.Archive()).size(), 1u);
  Folder.Store(Folder.Text("other.txt", "another file"));
  EXPECT_EQ(ReadFile(Folder.Archive()).find(Marker), std::string::npos)
      << "the next store erased the replaced record again";
  EXPECT_EQ(Records(Folder.Archive()).size(), 2u);
}

// Contents go to the archive a megabyte at a time and the head after them; around those
// piece sizes a record must still be whole, and the head never written over its contents.
TEST(StoreTextFiles, RecordsAroundThePieceSizeAreStoredWhole) {
  TArchiveFolder Folder;
  constexpr std::size_t MiB = 1u << 20;
  for (const std::size_t Size :
       {MiB - 200, MiB - 1, MiB, MiB + 1, MiB + 200, 2 * MiB - 100, 2 * MiB + 100, 3 * MiB + 7}) {
    SCOPED_TRACE(Size);
    std::string Content(Size, '\0');
    for (std::size_t I = 0; I < Size; ++I) Content[I] = static_cast<char>('a' + I % 23);
    const fs::path Path = Folder.Text("piece.txt", Content);
    Folder.Store(Path);
    // A fresh dataset reads every record and checks every checksum.
    EXPECT_EQ(Records(Folder.Archive())[ArchiveKey(Path)], Content);
  }
}

TEST(StoreTextFiles, CompactionKeepsTheFileBelowTwiceItsLiveSizeAndAFloor) {
  TArchiveFolder Folder;
  Folder.Store(Folder.Text("other.txt", "a record that stays"));
  const std::string Contents(64 << 10, 'c');
  std::uintmax_t Largest = 0;
  for (int I = 0; I < 50; ++I) {
    Folder.Store(Folder.Text("same.txt", Contents + std::to_string(I)));
    Largest = std::max(Largest, fs::file_size(Folder.Archive()));
  }
  const std::uintmax_t Live = 2 * (Contents.size() + 1000);
  EXPECT_LT(Largest, 2 * Live + ArchiveCompactionFloor) << "dead space is compacted away";
  const auto Found = Records(Folder.Archive());
  EXPECT_EQ(Found.size(), 2u);
  EXPECT_EQ(Found.at(ArchiveKey(Folder.Temp.Root() / "same.txt")), Contents + "49");
  EXPECT_EQ(Names(Folder.Temp.Root()), std::set<std::string>{ArchiveFileName});
}

TEST(StoreTextFiles, AVersion1ArchiveIsConvertedByItsFirstStore) {
  TArchiveFolder Folder;
  const std::string Version1 = ArchiveHeader().U64(1).Value("/OLD/A.TXT").Value("old").Sealed();
  WriteFile(Folder.Archive(), Version1);
  const fs::path Path = Folder.Text("new.txt", "new");
  Folder.Store(Path);
  EXPECT_FALSE(fs::exists(Path));
  TClientDataSet DataSet;
  DataSet.FileName = Folder.Archive();
  DataSet.Open();
  EXPECT_EQ(DataSet.FileVersion(), 2u);
  ASSERT_EQ(DataSet.Fields.Count(), 3) << "the exact name is added";
  DataSet.IndexFieldNames = KeyFieldName;
  ASSERT_TRUE(DataSet.FindKey({"/OLD/A.TXT"}));
  EXPECT_EQ(DataSet.Fields[ContentsField].AsString(), "old");
  EXPECT_TRUE(DataSet.Fields[NameField].IsNull()) << "version 1 kept no exact name";
  ASSERT_TRUE(DataSet.FindKey({ArchiveKey(Path)}));
  EXPECT_EQ(DataSet.Fields[NameField].AsString(), Bytes(Path));
  DataSet.Close();
}

TEST(StoreTextFiles, TheExactNameIsKeptAndANameDifferingInCaseStaysWhereNamesDo) {
  TArchiveFolder Folder;
  const fs::path Lower = Folder.Text("a.txt", "lower");
  Folder.Store(Lower);
  {
    TClientDataSet DataSet;
    DataSet.FileName = Folder.Archive();
    DataSet.Open();
    ASSERT_EQ(DataSet.RecordCount(), 1);
    EXPECT_EQ(DataSet.Fields[NameField].AsString(), Bytes(Lower));
    EXPECT_EQ(DataSet.Fields[KeyField].AsString(), ArchiveKey(Lower));
  }
  if (!NamesDifferInCase) GTEST_SKIP() << "names here are one file whatever their case";
  const fs::path Upper = Folder.Text("A.txt", "upper");
  const fs::path Other = Folder.Text("b.txt", "other");
  const auto Failures = StoreHeldFiles(*Folder.HoldDataSet, {Upper, Other});
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_EQ(Failures[0].first, Upper);
  try {
    std::rethrow_exception(Failures[0].second);
  } catch (const EDatabaseError& Error) {
    EXPECT_NE(std::string(Error.what()).find(Bytes(Lower)), std::string::npos) << Error.what();
  }
  EXPECT_EQ(ReadFile(Upper), "upper") << "left in the folder";
  EXPECT_FALSE(fs::exists(Other)) << "the others go on";
  EXPECT_EQ(Records(Folder.Archive()).at(ArchiveKey(Lower)), "lower");
}

// The held files' bytes go to disk before the commit (so that a power cut cannot bring a
// collected file back torn): when that flush fails, nothing is archived or deleted, and the
// next store takes them.
TEST(StoreTextFiles, AFailedFlushOfTheTextFilesArchivesAndDeletesNothing) {
  TArchiveFolder Folder;
  Folder.Store(Folder.Text("old.txt", "old"));
  const std::string Before = ReadFile(Folder.Archive());
  const fs::path Path = Folder.Text("new.txt", "new");
  TFault Fault;
  Fault.Call = TSyscall::Flush;
  {
    TFaultGuard Guard(Fault);
    EXPECT_THROW(Folder.Store(Path), EOSError);
    EXPECT_EQ(CallCount(TSyscall::Flush), 1) << "the text files' flush, and nothing after it";
  }
  EXPECT_EQ(ReadFile(Path), "new");
  EXPECT_EQ(ReadFile(Folder.Archive()), Before) << "nothing written";
  Folder.Store(Path);
  EXPECT_FALSE(fs::exists(Path));
  EXPECT_EQ(Records(Folder.Archive()).at(ArchiveKey(Path)), "new");
}

TEST(StoreTextFiles, AFailedWriteKeepsTheTextFile) {
  // An append that fails before its commit is durable is cut off again: the old archive stays
  // byte for byte. A failure after it (erasing the replaced record, the folder's flush after a
  // rewrite) leaves the new record, but as the store did not finish the text file is kept all
  // the same. A version 1 archive is rewritten whole, through a temporary file.
  enum TPath { NewKey, Replace, Convert };
  struct TStep {
    const char* What;
    TPath Path;
    TSyscall Call;
    int Nth;
    bool Replaced;
  };
  const std::vector<TStep> Steps = {
      {"opening the archive for writing", NewKey, TSyscall::Open, 2, false},
      // A small file's record and the commit go out in one write.
      {"writing the record and its commit", NewKey, TSyscall::Write, 1, false},
      {"flushing the commit", NewKey, TSyscall::Flush, 1, false},
      {"flushing a replacing commit", Replace, TSyscall::Flush, 1, false},
      {"erasing the replaced record", Replace, TSyscall::Write, 2, true},
      {"creating the temporary file", Convert, TSyscall::Open, 1, false},
      {"writing it", Convert, TSyscall::Write, 1, false},
      {"flushing it", Convert, TSyscall::Flush, 1, false},
      {"renaming it", Convert, TSyscall::Rename, 1, false},
      {"flushing the folder", Convert, TSyscall::FlushFolder, 1, true},
  };
  for (const TStep& Step : Steps) {
    SCOPED_TRACE(Step.What);
    TArchiveFolder Folder;
    if (Step.Path == Convert)
      WriteFile(Folder.Archive(), ArchiveHeader().U64(1).Value("/OLD").Value("old").Sealed());
    else
      Folder.Store(Folder.Text("old.txt", "old marker-51d2"));
    const std::string Before = ReadFile(Folder.Archive());
    const auto Old = Records(Folder.Archive());
    const fs::path Path = Folder.Text(Step.Path == Replace ? "old.txt" : "new.txt", "new");
    TFault Fault;
    Fault.Call = Step.Call;
    Fault.Nth = Step.Nth;
    // The archive's own calls: the text files' flush before the commit has a test of its own.
    if (Step.Call == TSyscall::Open || Step.Call == TSyscall::Flush)
      Fault.PathFilter = Step.Path == Convert ? ".tmp" : ArchiveFileName;
    {
      TFaultGuard Guard(Fault);
      EXPECT_THROW(Folder.Store(Path), EFCreateError);
    }
    EXPECT_FALSE(Folder.HoldDataSet->Active());
    EXPECT_EQ(ReadFile(Path), "new");
    EXPECT_EQ(Names(Folder.Temp.Root()),
              (std::set<std::string>{ArchiveFileName, Bytes(Path.filename())}))
        << "no temporary file left behind";
    if (Step.Replaced) {
      auto Expected = Old;
      Expected[ArchiveKey(Path)] = "new";
      EXPECT_EQ(Records(Folder.Archive()), Expected);
    } else {
      EXPECT_EQ(ReadFile(Folder.Archive()), Before);
    }
    Folder.Store(Path);  // archived again later, replacing its record
    EXPECT_FALSE(fs::exists(Path));
    EXPECT_EQ(Records(Folder.Archive()).at(ArchiveKey(Path)), "new");
    if (Step.Path != Convert) {
      EXPECT_EQ(ReadFile(Folder.Archive()).find("marker-51d2") == std::string::npos,
                Step.Path == Replace)
          << "a replaced record is erased, also after an erase that failed";
    }
  }
}

TEST(StoreTextFiles, AReadOnlyArchiveIsNotReplaced) {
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

TEST(StoreTextFiles, AnOpenerBetweenReadAndDeleteKeepsTheFile) {
  // The fault seam runs while the archive is written, when the text file has been read and
  // is still held.
  TArchiveFolder Folder;
  const fs::path Path = Folder.Text("watched.txt", "contents");
  bool Opened = true;
  std::optional<TErrorKind> Said;
  {
    TFault Fault;
    Fault.Call = TSyscall::Flush;
    Fault.Before = [&] { Opened = OpenAsAnotherProgram(Path); };
    Fault.Fails = false;
    TFaultGuard Guard(Fault);
    try {
      Folder.Store(Path);
    } catch (const Exception& Error) {
      Said = Error.Kind();
    }
  }
  EXPECT_FALSE(Opened) << "the held file was opened";
  EXPECT_EQ(Records(Folder.Archive()).at(ArchiveKey(Path)), "contents") << "the record is stored";
  if (sizeof(fs::path::value_type) == 2) {
    EXPECT_FALSE(Said.has_value());
    EXPECT_FALSE(fs::exists(Path)) << "Windows refused the opener, so the file is deleted";
  } else {
    // Held by its opener now: said so, so that the watcher waits for that program to close it
    // instead of for a name change that may never come.
    EXPECT_EQ(Said, TErrorKind::InUse);
    EXPECT_TRUE(fs::exists(Path)) << "the broken lease keeps the file for a later scan";
    Folder.Store(Path);
    EXPECT_FALSE(fs::exists(Path));
  }
}

}  // namespace

}  // namespace fp
