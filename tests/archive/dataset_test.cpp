// The dataset: its file as the documentation describes it, refusals, and its operations.

#include "platform/dataset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/archivestore.h"
#include "platform/exceptions.h"
#include "platform/faults.h"
#include "platform/filename.h"
#include "tests/archive/helpers.h"
#include "tests/format/formatbytes.h"

namespace fp {

namespace {

// The text of the EDatabaseError with which Open refuses Path; the dataset must stay closed.
std::string OpenRefusal(const fs::path& Path) {
  // A failure added by ADD_FAILURE does not stop the function, so after an unexpected opening it
  // still closes the dataset and returns an empty message. An exception of another type is not
  // caught here and ends the calling test.
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  std::string Message;
  try {
    DataSet.Open();
    ADD_FAILURE() << "opened";
  } catch (const EDatabaseError& Error) {
    Message = Error.what();
  }
  EXPECT_FALSE(DataSet.Active());
  // Close after a refused Open has to be harmless, so it is called here although the dataset is
  // not active.
  DataSet.Close();
  return Message;
}

// --- The file -----------------------------------------------------------------------------

TEST(Format, TheDatasetWritesExactlyTheDocumentedBytes) {
  // The expected file is put together by the byte helpers and not by the dataset, then compared
  // whole, so a change to the layout on the writing side shows up even if the reader was changed
  // to match it.
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / ArchiveFileName;
  MakeArchive(Path, {{"/A/NOTES.TXT", "hello"}, {"/A/EMPTY.TXT", ""}});
  const std::string Hello = "hello", Empty;
  const std::string Header = ArchiveHeaderV2Bytes();
  // Values are passed by pointer: nullptr stands for a null value, while a pointer to an empty
  // string stands for a value of length zero. The two give different bytes, so Empty cannot be
  // replaced by nullptr here.
  const std::string First = RecordV2Bytes("/A/NOTES.TXT", &Hello, nullptr),
                    Second = RecordV2Bytes("/A/EMPTY.TXT", &Empty, nullptr);
  std::uint32_t Chain = HeaderChain(Header);
  // The commit is given the offset where it starts, which is the sum of all that precedes it, and
  // the offset and length of each frame it adds. The first frame starts right after the header,
  // the second right after the first.
  const std::string Commit =
      CommitV2Bytes(1, Header.size() + First.size() + Second.size(), Chain,
                    {{Header.size(), First.size()}, {Header.size() + First.size(), Second.size()}});
  EXPECT_EQ(ReadFile(Path), Header + First + Second + Commit);

  // A null value is the length of all ones, and the reader gives it back as null.
  const std::string Null = RecordV2Bytes("/A/X.TXT", nullptr, nullptr);
  // The next file is a new one with its own first commit, so the chain starts from the header
  // again and not from where the commit above left it.
  Chain = HeaderChain(Header);
  WriteFile(Path, Header + Null +
                      CommitV2Bytes(1, Header.size() + Null.size(), Chain,
                                    {{Header.size(), Null.size()}}));
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  DataSet.Open();
  ASSERT_EQ(DataSet.RecordCount(), 1);
  EXPECT_EQ(DataSet.Fields[0].AsString(), "/A/X.TXT");
  EXPECT_TRUE(DataSet.Fields[1].IsNull());
  EXPECT_TRUE(DataSet.Fields[2].IsNull());
  EXPECT_FALSE(DataSet.Fields[0].IsNull());
}

// Both changes are posted before the one Close, so they reach the file together as commit 2. The
// expected bytes are derived from the original file in the same order: erase in place, append the
// records, append the commit.
TEST(Format, AStoreAppendsAndErasesOnlyTheReplacedRecordByteForByte) {
  // Records that did not change keep their bytes; a replaced one becomes an erased frame of its
  // length, named by the commit that follows its successor.
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / ArchiveFileName;
  const std::string Header = ArchiveHeaderV2Bytes();
  const std::string Empty, Old = "old", Long(5000, 'd');
  const std::vector<std::string> Originals = {
      RecordV2Bytes("/A", nullptr, nullptr), RecordV2Bytes("/B", &Empty, nullptr),
      RecordV2Bytes("/C", &Old, nullptr), RecordV2Bytes("/D", &Long, nullptr)};
  std::string File = Header;
  std::vector<TFrameAt> Frames;
  for (const std::string& Record : Originals) {
    // The frame is noted before the record is appended, while File.size() is still the offset at
    // which that record will start.
    Frames.push_back({File.size(), Record.size()});
    File += Record;
  }
  std::uint32_t Chain = HeaderChain(Header);
  File += CommitV2Bytes(1, File.size(), Chain, Frames);
  WriteFile(Path, File);
  {
    TClientDataSet DataSet;
    DataSet.FileName = Path;
    DataSet.Open();
    // Set before FindKey, as it names the field that the key is compared with.
    DataSet.IndexFieldNames = KeyFieldName;
    ASSERT_TRUE(DataSet.FindKey({"/C"}));
    DataSet.Edit();
    DataSet.Fields[1].SetAsString("new");
    DataSet.Post();
    DataSet.Insert();
    // Only the key is set, so the contents of /E stay null. That is why its expected record below
    // is built with nullptr and not with an empty string.
    DataSet.Fields[0].SetAsString("/E");
    DataSet.Post();
    DataSet.Close();
  }
  const std::string New = "new";
  const std::string C2 = RecordV2Bytes("/C", &New, nullptr),
                    E = RecordV2Bytes("/E", nullptr, nullptr);
  // Index 2 is /C, the third of the originals and the only record the dataset replaces.
  const TFrameAt OldC = Frames[2];
  std::string Expected = File;
  // The erased frame has exactly the length of the old one, so /D and the first commit keep their
  // offsets and the frames named by commit 1 still fit.
  Expected.replace(OldC.Offset, OldC.Length, ErasedV2Bytes(OldC.Length));
  // The end of the original file, commit 1 included, is where the appended records start: the new
  // /C at At, /E at At plus the length of the new /C. The second commit follows both, so its own
  // offset is taken after they are added.
  const std::size_t At = Expected.size();
  Expected += C2 + E;
  Expected += CommitV2Bytes(2, Expected.size(), Chain,
                            {{At, C2.size()}, {At + C2.size(), E.size()}}, {OldC});
  EXPECT_EQ(ReadFile(Path), Expected);
  EXPECT_EQ(ReadFile(Path).find("old"), std::string::npos) << "the replaced contents are gone";
  // Records gives null and empty contents alike as an empty string, so /A, /B and /E look the same
  // here. The byte comparison above is what tells them apart.
  EXPECT_EQ(Records(Path), (std::map<std::string, std::string>{
                               {"/A", ""}, {"/B", ""}, {"/C", "new"}, {"/D", Long}, {"/E", ""}}));
}

// Replaces /BIG's contents with Contents through a dataset of its own.
void ReplaceBig(const fs::path& Path, const std::string& Contents) {
  // One call is one store: open, a single post, close. Exceptions from the dataset pass through to
  // the caller, which the test with failing writes relies on. A failed ASSERT_TRUE returns from
  // this helper only, before anything is posted.
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  DataSet.Open();
  DataSet.IndexFieldNames = KeyFieldName;
  ASSERT_TRUE(DataSet.FindKey({"/BIG"}));
  DataSet.Edit();
  DataSet.Fields[ContentsField].SetAsString(Contents);
  DataSet.Post();
  DataSet.Close();
}

// Old and new contents have the same size, so a rewritten file would be about as long as before,
// while an appended one is longer by about 4 MiB. The size check below tells the two apart.
TEST(Format, AReplacedLargeRecordIsErasedInPlaceAndItsBlocksGoBackAtOnce) {
  // No whole rewrite and no megabytes of zeros written: the old frame becomes an erased frame
  // whose zeros are a hole, so the file takes about its live records on disk from that store on.
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / ArchiveFileName;
  const std::string Old(4u << 20, 'o'), New(4u << 20, 'n');
  MakeArchive(Path, {{"/KEEP", "k"}, {"/BIG", Old}});
  const std::string Before = ReadFile(Path);
  // Searching backwards from the contents finds the nearest frame marker before them, which is the
  // start of the frame of /BIG. A forward search would stop at an earlier record.
  const std::size_t OldAt = Before.find(Old), OldFrame = Before.rfind("RCD1", OldAt);
  ReplaceBig(Path, New);
  const std::string After = ReadFile(Path);
  ASSERT_GT(After.size(), Before.size()) << "appended, not rewritten";
  // The span runs from the marker to the last byte of the old contents, so it covers the key and
  // the lengths before the contents as well.
  const std::size_t Length = OldAt + Old.size() - OldFrame;
  EXPECT_EQ(After.substr(OldFrame, Length), ErasedV2Bytes(Length)) << "the documented frame";
  EXPECT_EQ(After.substr(Length + OldFrame, Before.size() - OldFrame - Length),
            Before.substr(Length + OldFrame))
      << "what followed the old frame is as it was";
  // Size counts the holes and Allocated does not. With 4 MiB of new contents the limit is 4 MiB
  // plus an eighth, 4.5 MiB, while the file itself is more than 8 MiB long; blocks that were not
  // given back would exceed it.
  const auto File = TArchiveFile::Open(Path, false);
  if (RunningUnderWine())
    EXPECT_EQ(File->Allocated(), File->Size()) << "no holes there: the zeros are written";
  else
    EXPECT_LT(File->Allocated(), New.size() + (New.size() >> 3))
        << "the old record's blocks are given back; the file is " << File->Size() << " bytes";
  EXPECT_EQ(Records(Path), (std::map<std::string, std::string>{{"/KEEP", "k"}, {"/BIG", New}}));
}

// Each round starts from the same saved archive and makes a later write fail. The loop ends with
// the first round whose fault is never reached. If a store made five writes, rounds 1 to 5 would
// be struck and round 6 would run undisturbed and be the last.
TEST(Format, AnEraseWhoseHoleFailsWritesItsZerosInstead) {
  // Each write of the replacing store failing once in turn, the hole's call among them: a store
  // that returns leaves the old contents nowhere in the file.
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / ArchiveFileName, Saved = Temp.Root() / "saved";
  const std::string Old(3u << 19, 'o'), New(3u << 19, 'n');
  MakeArchive(Path, {{"/KEEP", "k"}, {"/BIG", Old}});
  fs::copy_file(Path, Saved);
  bool Struck = true;
  int Returned = 0;
  for (int N = 1; Struck; ++N) {
    SCOPED_TRACE("write " + std::to_string(N) + " fails");
    fs::remove(Path);  // not overwrite_existing, which the Windows build's library refuses
    fs::copy_file(Saved, Path);
    // Faults are armed only after the copy is in place, so preparing the archive cannot use up the
    // failure meant for the store.
    ClearFaults();
    TFault Fault;
    Fault.Call = TSyscall::Write;
    Fault.Nth = N;
    Fault.PathFilter = ArchiveFileName;
    InjectFault(Fault);
    bool Failed = false;
    try {
      ReplaceBig(Path, New);
    } catch (const Exception&) {
      Failed = true;
    }
    // Read before ClearFaults and before the archive is read again, so that it tells about the
    // store alone.
    Struck = CallCount(TSyscall::Write) >= N;
    ClearFaults();
    // The archive must open with both records even after a store that failed. Which contents /BIG
    // then has is not checked; only a store that returned promises the new ones.
    const auto Found = Records(Path);
    ASSERT_EQ(Found.size(), 2u);
    if (Failed) continue;
    ++Returned;
    EXPECT_EQ(Found.at("/BIG"), New);
    // A long run of the letter is searched for, since a single one could turn up elsewhere in the
    // file. The new contents consist of another letter and cannot match.
    EXPECT_EQ(ReadFile(Path).find(std::string(4096, 'o')), std::string::npos)
        << "the old contents are erased";
  }
  // Where holes are made, the failed hole is one more write the store survives.
  EXPECT_GT(Returned, RunningUnderWine() ? 0 : 1);
}

// Each call of Replace is a store that leaves one more dead record of over 64 KiB behind. Forty of
// them add more than 2.5 MiB to the file's length, because erased frames still count in file_size
// even where their blocks are given back.
TEST(Format, ACompactionWaitsForRoomForItsCopyAndStoresAppendMeanwhile) {
  // A whole rewrite holds a second copy of the live records until it replaces the file: on a
  // disk without room for it past the reserve, the store appends instead of failing (and every
  // store after it with it), and the compaction comes with the first store that has room.
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / ArchiveFileName;
  const std::string Contents(64u << 10, 'c');
  MakeArchive(Path, {{"/KEEP", "k"}, {"/SAME", Contents}});
  constexpr std::uint64_t Total = 100ull << 30;  // the reserve: 1 GiB
  bool Room = false;
  const auto Replace = [&](int I) {
    TClientDataSet DataSet;
    DataSet.FileName = Path;
    // The answer replaces the real disk's. Without room it leaves 64 KiB past the reserve, just
    // less than the contents of /SAME with their number appended, so a copy of the live records
    // cannot fit. Room is captured by reference, so setting it later changes the next answer.
    DataSet.RoomQuery = [&]() -> std::optional<TDiskSpace> {
      return TDiskSpace{Room ? Total / 2 : (1ull << 30) + (64u << 10), Total};
    };
    DataSet.Open();
    DataSet.IndexFieldNames = KeyFieldName;
    ASSERT_TRUE(DataSet.FindKey({"/SAME"}));
    DataSet.Edit();
    DataSet.Fields[ContentsField].SetAsString(Contents + std::to_string(I));
    DataSet.Post();
    DataSet.Close();
  };
  for (int I = 0; I < 40; ++I) Replace(I);
  // A generous estimate: it counts two records of 64 KiB plus 1000 bytes each, 133,072 bytes,
  // though /KEEP holds a single letter. The same limit is used before and after, so the file has
  // to cross it downwards.
  const std::uint64_t Live = 2 * (Contents.size() + 1000);
  EXPECT_GT(fs::file_size(Path), 2 * Live + ArchiveCompactionFloor) << "not compacted";
  EXPECT_EQ(Records(Path).at("/SAME"), Contents + "39");
  Room = true;
  Replace(40);
  EXPECT_LT(fs::file_size(Path), 2 * Live + ArchiveCompactionFloor) << "compacted with room";
  EXPECT_EQ(Records(Path),
            (std::map<std::string, std::string>{{"/KEEP", "k"}, {"/SAME", Contents + "40"}}));
}

// Opening and closing must leave the old file byte for byte as it was; the conversion comes only
// with a posted change, and has to carry over the records that were not touched.
TEST(Format, AVersion1FileIsReadAsItIsAndWrittenAsVersion2) {
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / ArchiveFileName;
  // The number is the count of records, followed by key and contents for each. The second has null
  // contents, which Records gives as an empty string.
  const std::string Version1 =
      ArchiveHeader().U64(2).Value("/A/ONE.TXT").Value("one").Value("/A/TWO.TXT").Null().Sealed();
  WriteFile(Path, Version1);
  {
    TClientDataSet DataSet;
    DataSet.FileName = Path;
    DataSet.Open();
    EXPECT_EQ(DataSet.FileVersion(), 1u);
    EXPECT_EQ(DataSet.Fields.Count(), 2) << "its own two fields";
    DataSet.Close();
  }
  EXPECT_EQ(ReadFile(Path), Version1) << "reading converts nothing";
  EXPECT_EQ(Records(Path),
            (std::map<std::string, std::string>{{"/A/ONE.TXT", "one"}, {"/A/TWO.TXT", ""}}));
  {
    TClientDataSet DataSet;
    DataSet.FileName = Path;
    DataSet.Open();
    DataSet.Insert();
    DataSet.Fields[0].SetAsString("/A/THREE.TXT");
    DataSet.Fields[1].SetAsString("three");
    DataSet.Post();
    DataSet.Close();
  }
  // A fresh dataset is used so that the version comes from the file and not from the state of the
  // one that wrote it.
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  DataSet.Open();
  EXPECT_EQ(DataSet.FileVersion(), 2u) << "the first store converted it";
  DataSet.Close();
  EXPECT_EQ(Records(Path),
            (std::map<std::string, std::string>{
                {"/A/ONE.TXT", "one"}, {"/A/TWO.TXT", ""}, {"/A/THREE.TXT", "three"}}));
  // The conversion must leave no other file in the folder.
  EXPECT_EQ(Names(Temp.Root()), std::set<std::string>{ArchiveFileName});
}

// The second dataset declares no fields of its own, so all it knows of names, types, sizes and
// required flags has come from the file.
TEST(Format, DefinitionsAndRecordsSurviveAWriteAndARead) {
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / "data.cds";
  std::string Binary;
  // As 7 is odd, the low byte of I * 7 takes all 256 values in every 256 steps, so zeros, line
  // ends and bytes above 127 are all among the contents.
  for (int I = 0; I < 300000; ++I) Binary.push_back(static_cast<char>(I * 7));
  {
    TClientDataSet DataSet;
    DataSet.FileName = Path;
    DataSet.FieldDefs.Add("Key", ftString, 20, true);
    DataSet.FieldDefs.Add("Body", ftBlob);
    DataSet.FieldDefs.Add("Note", ftString, 5);
    DataSet.CreateDataSet();
    for (const auto& [Key, Body] :
         {std::pair<std::string, std::string>{"big", Binary}, {"nul", std::string("\0\0", 2)}}) {
      DataSet.Insert();
      DataSet.Fields[0].SetAsString(Key);
      DataSet.Fields[1].SetAsString(Body);
      DataSet.Post();
    }
    // The file has to be written before the block ends, since destroying an open dataset writes
    // nothing.
    DataSet.SaveToFile();
  }
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  DataSet.Open();
  const std::vector<std::tuple<std::string, TFieldType, int, bool>> Defs = {
      {"Key", ftString, 20, true}, {"Body", ftBlob, 0, false}, {"Note", ftString, 5, false}};
  ASSERT_EQ(DataSet.Fields.Count(), 3);
  for (int I = 0; I < 3; ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(DataSet.FieldDefs[I].Name, std::get<0>(Defs[static_cast<std::size_t>(I)]));
    EXPECT_EQ(DataSet.Fields[I].DataType(), std::get<1>(Defs[static_cast<std::size_t>(I)]));
    EXPECT_EQ(DataSet.Fields[I].Size(), std::get<2>(Defs[static_cast<std::size_t>(I)]));
    EXPECT_EQ(DataSet.Fields[I].Required(), std::get<3>(Defs[static_cast<std::size_t>(I)]));
  }
  ASSERT_EQ(DataSet.RecordCount(), 2);
  // Open leaves the dataset on the first record, and records come back in the order they were
  // inserted: "big" first, "nul" after Next.
  EXPECT_EQ(DataSet.Fields[1].AsString(), Binary);
  EXPECT_TRUE(DataSet.Fields[2].IsNull());
  DataSet.Next();
  EXPECT_EQ(DataSet.Fields[1].AsString(), std::string("\0\0", 2));
}

// Every case must be refused for its own reason, not just refused, so the message is searched for
// the words belonging to that damage.
TEST(Format, ADamagedTruncatedOrForeignFileIsRefusedAndLeftAsItWas) {
  // The codec's tests go through every kind of damage; here, that the dataset names the file,
  // stays closed and leaves the file as it was, whatever the codec found (version 1 here; the
  // store's tests hold version 2 files).
  const std::string Sound = ArchiveHeader().U64(1).Value("/A/ONE.TXT").Value("contents").Sealed();
  std::string Flipped = Sound;
  // Flipping one bit keeps the length, so the file is not truncated and the checksum has to catch
  // it. In the last case below the extra bytes are added before sealing, so there the complaint is
  // about bytes left over after a count of zero records.
  Flipped[Flipped.size() - 10] ^= 0x20;
  const std::vector<std::pair<std::string, std::string>> Damages = {
      {Sound.substr(0, 5), "truncated"},
      {Flipped, "checksum"},
      {"just some notes\n", "wrong magic"},
      {ArchiveHeader().U64(0).Raw("extra").Sealed(), "follow the last record"},
  };
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / ArchiveFileName;
  for (const auto& [Damaged, Reason] : Damages) {
    SCOPED_TRACE(Reason);
    WriteFile(Path, Damaged);
    const std::string Message = OpenRefusal(Path);
    EXPECT_TRUE(Message.starts_with("Cannot load \"" + Bytes(Path) + "\": ")) << Message;
    EXPECT_NE(Message.find(Reason), std::string::npos) << Message;
    EXPECT_EQ(ReadFile(Path), Damaged) << "the file was changed";
    EXPECT_EQ(Names(Temp.Root()), std::set<std::string>{ArchiveFileName});
  }
  // Without this check a mistake in building Sound would go unnoticed, as the cut and the flipped
  // file would be refused anyway.
  WriteFile(Path, Sound);
  EXPECT_EQ(Records(Path).size(), 1u) << "the sound file itself must open";
}

// A path with no file and an empty path give the same message, and neither attempt may create a
// file.
TEST(Format, AMissingFileIsAMissingDataPacket) {
  TTempFolder Temp;
  for (const fs::path& Name : {Temp.Root() / ArchiveFileName, fs::path()}) {
    SCOPED_TRACE(Bytes(Name));
    const std::string Message = OpenRefusal(Name);
    EXPECT_TRUE(Message.starts_with("Missing data provider or data packet")) << Message;
  }
  EXPECT_TRUE(Names(Temp.Root()).empty());
}

// --- The operations -------------------------------------------------------------

TEST(DataSet, CloseWritesBackOnlyAfterAPost) {
  // The whole file is compared, not its records, so even a commit that changes no record would be
  // noticed. The last part does the same edit with a Post, which shows that the unchanged files
  // above are due to the missing Post.
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / ArchiveFileName;
  MakeArchive(Path, {{"K1", "one"}});
  const std::string Before = ReadFile(Path);
  const std::vector<std::pair<const char*, std::function<void(TClientDataSet&)>>> Cases = {
      {"nothing done", [](TClientDataSet&) {}},
      {"a look-up",
       [](TClientDataSet& D) {
         D.IndexFieldNames = KeyFieldName;
         EXPECT_TRUE(D.FindKey({"K1"}));
       }},
      {"an unposted insert",
       [](TClientDataSet& D) {
         D.Insert();
         D.Fields[0].SetAsString("K2");
       }},
      {"an unposted edit",
       [](TClientDataSet& D) {
         D.Edit();
         D.Fields[1].SetAsString("changed");
       }},
  };
  for (const auto& [What, Act] : Cases) {
    SCOPED_TRACE(What);
    TClientDataSet DataSet;
    DataSet.FileName = Path;
    DataSet.Open();
    Act(DataSet);
    DataSet.Close();
    EXPECT_EQ(ReadFile(Path), Before);
    EXPECT_EQ(Names(Temp.Root()), std::set<std::string>{ArchiveFileName});
  }
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  DataSet.Open();
  DataSet.Edit();
  DataSet.Fields[1].SetAsString("changed");
  DataSet.Post();
  DataSet.Close();
  EXPECT_EQ(Records(Path), (std::map<std::string, std::string>{{"K1", "changed"}}));
}

// Empty contents in the table mean that the key must not be found. "AB" is only the start of
// stored keys and "Abc" differs only in case, so neither may match.
TEST(DataSet, FindKeyMatchesExactlyAndKeysAreNeverCut) {
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / ArchiveFileName;
  MakeArchive(Path, {{"ABC", "upper"}, {"abc", "lower"}, {"ABCD", "longer"}});
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  DataSet.Open();
  DataSet.IndexFieldNames = KeyFieldName;
  for (const auto& [Key, Contents] : std::vector<std::pair<std::string, std::string>>{
           {"ABC", "upper"}, {"abc", "lower"}, {"ABCD", "longer"}, {"AB", ""}, {"Abc", ""}}) {
    SCOPED_TRACE(Key);
    EXPECT_EQ(DataSet.FindKey({Key}), !Contents.empty());
    if (!Contents.empty()) {
      EXPECT_EQ(DataSet.Fields[1].AsString(), Contents);
    }
  }
  DataSet.Close();

  TClientDataSet Small;
  Small.FieldDefs.Add("Key", ftString, 4, true);
  Small.CreateDataSet();
  Small.Insert();
  // The order matters: the refused value must leave the field unset, so the Post that follows
  // fails for want of a required value. The insert is still pending after both errors, and a value
  // of exactly 4 bytes then completes it.
  EXPECT_THROW(Small.Fields[0].SetAsString("12345"), EDatabaseError)
      << "a value too long is refused, not cut";
  EXPECT_THROW(Small.Post(), EDatabaseError) << "a required field without a value";
  Small.Fields[0].SetAsString("1234");
  Small.Post();
  EXPECT_EQ(Small.Fields[0].AsString(), "1234");
}

// The record is posted, but neither Close nor SaveToFile is called before the block ends. The
// folder must stay empty: a change reaches the disk through an explicit call, not through the
// destructor.
TEST(DataSet, DestroyingAnOpenDataSetWritesNothingAndEnds) {
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / ArchiveFileName;
  {
    TClientDataSet DataSet;
    DataSet.FileName = Path;
    DataSet.FieldDefs.Add("Filename", ftString, 10, true);
    DataSet.CreateDataSet();
    DataSet.Insert();
    DataSet.Fields[0].SetAsString("posted");
    DataSet.Post();
  }
  EXPECT_TRUE(Names(Temp.Root()).empty());
}

// --- The names an archive's keys give ------------------------------------------------------

TEST(IsPlainFileName, PlainFileNamesStayInsideTheirFolder) {
  // Paths are made of 2-byte units on Windows and of single bytes on Linux. The entries marked
  // !Windows are ordinary names on Linux, but on Windows they hold a drive or stream colon, a
  // device name in any case and with any extension, a trailing dot or space, a separator or a
  // wildcard.
  const bool Windows = sizeof(fs::path::value_type) == 2;
  const std::vector<std::pair<std::string, bool>> Cases = {
      {"notes.txt", true}, {"a b.txt", true},     {"\xC3\xA4.txt", true}, {"", false},
      {".", false},        {"..", false},         {"a/b", false},         {"/x", false},
      {"c:x", !Windows},   {"x.txt:s", !Windows}, {"CON", !Windows},      {"nul.txt", !Windows},
      {"Com1", !Windows},  {"a.", !Windows},      {".. ", !Windows},      {"a\\b", !Windows},
      {"a?b", !Windows},
  };
  for (const auto& [Name, Plain] : Cases) {
    // PrintToString quotes and escapes the name, so the empty one, the trailing space and the
    // bytes outside ASCII can be recognised in a failure.
    SCOPED_TRACE(::testing::PrintToString(Name));
    EXPECT_EQ(IsPlainFileName(*PathFromBytes(Name)), Plain);
  }
}

}  // namespace

}  // namespace fp
