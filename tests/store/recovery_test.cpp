// The recovery rule of the version 2 log on files spelled out by hand: a last store that a crash
// kept from the disk in part is a torn tail (ignored, and what it superseded stays); anything
// else is damage (refused, and surveyed: every intact record kept, every loss named).

#include "store/recovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/archivev2.h"
#include "tests/format/formatbytes.h"
#include "tests/store/memorysource.h"

namespace fp {

namespace {

// Each live record as key=contents, in file order.
std::vector<std::string> Held(TArchiveSource& Source, const TArchiveV2& Archive) {
  std::vector<std::string> Found;
  for (const TStoredRecord& Record : Archive.Records) {
    std::string Contents(static_cast<std::size_t>(Record.Values[1].Length), '\0');
    Source.Read(Record.Values[1].Offset, Contents.data(), Contents.size());
    Found.push_back(std::string(Record.Values[0].Bytes) + "=" + Contents);
  }
  return Found;
}

// A log built store by store, as the program writes it.
class TLogBuilder {
 public:
  TLogBuilder() : bytes_(ArchiveHeaderV2Bytes()), chain_(HeaderChain(bytes_)) {}

  // Appends a record and answers its place.
  TFrameAt Record(const std::string& Key, const std::string& Contents) {
    const std::string Frame = RecordV2Bytes(Key, &Contents, nullptr);
    const TFrameAt At{bytes_.size(), Frame.size()};
    bytes_ += Frame;
    frames_.push_back(At);
    return At;
  }
  // Commits the records since the last commit, superseding Erased; answers the commit's place.
  TFrameAt Commit(const std::vector<TFrameAt>& Erased = {}) {
    const std::string Frame = CommitV2Bytes(++sequence_, bytes_.size(), chain_, frames_, Erased);
    const TFrameAt At{bytes_.size(), Frame.size()};
    bytes_ += Frame;
    frames_.clear();
    return At;
  }
  // The erase that follows a commit: the superseded frame overwritten in place.
  void Erase(const TFrameAt& Frame) {
    bytes_.replace(Frame.Offset, Frame.Length, ErasedV2Bytes(Frame.Length));
  }
  std::string& Bytes() { return bytes_; }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::uint32_t chain_;
  std::uint64_t sequence_ = 0;
  std::vector<TFrameAt> frames_;
};

// What a block the power cut kept from the disk reads as: zeros, clipped to the file.
std::string Zeroed(std::string Bytes, std::size_t From, std::size_t Count) {
  for (std::size_t I = From; I < From + Count && I < Bytes.size(); ++I) Bytes[I] = '\0';
  return Bytes;
}

struct TCase {
  std::string What;
  std::string Bytes;
  // Empty: refused, strictly read; otherwise what a strict read holds.
  std::vector<std::string> Loaded;
  // What a survey keeps, and whether it names damage.
  std::vector<std::string> Surveyed;
  bool Damaged = false;
};

void Check(const TCase& Case) {
  SCOPED_TRACE(Case.What);
  TMemory Source(Case.Bytes);
  if (Case.Loaded.empty()) {
    EXPECT_THROW(ReadArchiveV2(Source, TReadMode::Strict, true), TArchiveFormatError);
  } else {
    try {
      const TArchiveV2 Archive = ReadArchiveV2(Source, TReadMode::Strict, true);
      EXPECT_EQ(Held(Source, Archive), Case.Loaded);
    } catch (const TArchiveFormatError& Error) {
      ADD_FAILURE() << "refused: " << Error.what();
    }
  }
  const TArchiveV2 Survey = ReadArchiveV2(Source, TReadMode::Survey, true);
  EXPECT_EQ(Held(Source, Survey), Case.Surveyed);
  EXPECT_EQ(!Survey.Damage.empty(), Case.Damaged);
}

// Stores {A, B}, then {C} replacing A (the replacement's erase not yet made, as after a power
// cut before its flush returned).
struct TReplacing {
  TLogBuilder Log;
  TFrameAt A, B, C, First, Second;
  TReplacing() {
    A = Log.Record("/A", "one");
    B = Log.Record("/B", "two");
    First = Log.Commit();
    C = Log.Record("/A", "three");
    Second = Log.Commit({A});
  }
};

TEST(Recovery, ALastStoreKeptInPartFromTheDiskIsATornTailAndItsOldVersionsStay) {
  const TReplacing Store;
  const std::vector<std::string> Before = {"/A=one", "/B=two"};
  std::vector<TCase> Cases;
  // The commit reached the disk, the record before it did not: it reads as zeros.
  Cases.push_back({"the replacement zeroed",
                   Zeroed(Store.Log.Bytes(), Store.C.Offset, Store.C.Length), Before, Before});
  // A record over 1 MiB has its head written after its contents: only the head is missing.
  Cases.push_back({"the replacement's head zeroed", Zeroed(Store.Log.Bytes(), Store.C.Offset, 12),
                   Before, Before});
  // The partly filled last block rewritten in place, lost: zeros from the old end.
  Cases.push_back({"the block after the old end zeroed",
                   Zeroed(Store.Log.Bytes(), Store.First.Offset + Store.First.Length, 20), Before,
                   Before});
  // The commit's second block never came: the file ends at a block boundary inside it.
  {
    TLogBuilder Log;
    Log.Record("/A", "one");
    Log.Record("/B", "two");
    const TFrameAt First = Log.Commit();
    const std::size_t Start = First.Offset + First.Length;
    const std::string C(4096 - 10 - Start - (12 + 24 + 2), 'c');
    Log.Record("/A", C);
    const TFrameAt Second = Log.Commit();
    ASSERT_EQ(Second.Offset + 10, 4096u);
    std::string Bytes = Log.Bytes();
    Bytes.resize(4096);
    // Surveyed, the whole record of the torn store is the newest version of its key.
    Cases.push_back({"the commit's second block missing", Bytes, Before, {"/B=two", "/A=" + C}});
  }
  for (const TCase& Case : Cases) Check(Case);
}

TEST(Recovery, AnEraseCutShortBeforeATornTailIsDeadSpaceWhereverTheTailBegins) {
  // The first store's erase of a replaced record was cut short; the next store was cut short
  // too. Both the dead frame and the tail after it must be recognised as such.
  TLogBuilder Log;
  const TFrameAt A = Log.Record("/A", std::string(300, 'a'));
  Log.Record("/B", "two");
  Log.Commit();
  Log.Record("/A", "new");
  Log.Commit({A});
  std::string Bytes = Log.Bytes();
  const std::string Erased = ErasedV2Bytes(A.Length);
  Bytes.replace(A.Offset, 16, Erased.substr(0, 16));  // only the erased frame's head landed
  Bytes += RecordV2Bytes("/C", nullptr, nullptr).substr(0, 10);
  Check({"an erase cut short, then a store cut short",
         Bytes,
         {"/B=two", "/A=new"},
         {"/B=two", "/A=new"}});
}

TEST(Recovery, BytesInsertedOrRemovedAnywhereAreDamageAndEveryIntactRecordIsKept) {
  TLogBuilder Log;
  const TFrameAt A = Log.Record("/A", "one");
  const TFrameAt B = Log.Record("/B", std::string(500, 'b'));
  Log.Commit();
  Log.Record("/C", "three");
  Log.Commit();
  Log.Record("/D", "four");
  Log.Commit();
  const std::string Sound = Log.Bytes();
  const std::vector<std::string> All = {"/A=one", "/B=" + std::string(500, 'b'), "/C=three",
                                        "/D=four"};
  std::vector<TCase> Cases;
  std::string Duplicated = Sound;
  Duplicated.insert(A.Offset + A.Length, Sound.substr(A.Offset, A.Length));
  Cases.push_back({"a frame duplicated in place", Duplicated, {}, All, true});
  for (const std::size_t Cut : {1u, 7u, 100u, 400u}) {
    std::string Shorter = Sound;
    Shorter.erase(B.Offset + 20, Cut);
    Cases.push_back({std::to_string(Cut) + " bytes cut from a record",
                     Shorter,
                     {},
                     {"/A=one", "/C=three", "/D=four"},
                     true});
  }
  std::string Inserted = Sound;
  Inserted.insert(B.Offset + B.Length, "xyz");
  Cases.push_back({"bytes inserted between frames", Inserted, {}, All, true});
  for (const TCase& Case : Cases) Check(Case);
}

TEST(Recovery, AFlipInAnyFieldOfTheLastCommitIsDamageNotATornTail) {
  const TReplacing Store;
  const std::string Sound = Store.Log.Bytes();
  const std::size_t At = Store.Second.Offset;
  // tag, sequence, end, erased-count, superseded offset and length, chain, commit-crc.
  const std::vector<std::pair<const char*, std::size_t>> Fields = {{"tag", 0},
                                                                   {"sequence", 4},
                                                                   {"end", 12},
                                                                   {"erased-count", 20},
                                                                   {"erased-count's high byte", 23},
                                                                   {"superseded offset", 24},
                                                                   {"superseded length", 32},
                                                                   {"chain", 40},
                                                                   {"commit-crc", 44}};
  for (const auto& [Field, Offset] : Fields) {
    std::string Flipped = Sound;
    Flipped[At + Offset] = static_cast<char>(Flipped[At + Offset] ^ 0x10);
    // The old version is still whole (its erase never came), so nothing is lost either way.
    Check({std::string("a flip in the last commit's ") + Field,
           Flipped,
           {},
           {"/B=two", "/A=three"},
           true});
  }
}

TEST(Recovery, NoVersionIsDroppedForAReplacementThatFailsItsChecks) {
  TReplacing Store;
  Store.Log.Record("/D", "four");
  Store.Log.Commit();
  std::string Bytes = Store.Log.Bytes();
  Bytes[Store.C.Offset + Store.C.Length - 1] ^= 0x01;  // the replacement's contents
  Check({"a damaged replacement before a later store",
         Bytes,
         {},
         {"/A=one", "/B=two", "/D=four"},
         true});
}

TEST(Recovery, TwoLiveRecordsUnderOneKeyAreDamageAndTheLaterOneIsKept) {
  TLogBuilder Log;
  Log.Record("/A", "old");
  Log.Record("/B", "two");
  Log.Commit();
  Log.Record("/A", "new");
  Log.Commit();  // supersedes nothing, although it replaces /A
  TMemory Source(Log.Bytes());
  EXPECT_THROW(ReadArchiveV2(Source, TReadMode::Strict, true), TArchiveFormatError);
  const TArchiveV2 Survey = ReadArchiveV2(Source, TReadMode::Survey, true);
  EXPECT_EQ(Held(Source, Survey), (std::vector<std::string>{"/B=two", "/A=new"}));
  ASSERT_EQ(Survey.Damage.size(), 1u);
  ASSERT_TRUE(Survey.Damage[0].Key.has_value());
  EXPECT_EQ(*Survey.Damage[0].Key, "/A");
}

// A torn tail whose commit is whole may be a store whose flush returned: the program needs the
// lengths of the records whose heads cannot be read there to look for their text files, and the
// commit's chain proves them.
TEST(Recovery, ATornTailWhoseCommitIsWholeProvesTheLengthsOfTheRecordsItCannotName) {
  const auto Read = [](const std::string& Bytes) {
    TMemory Source(Bytes);
    return ReadArchiveV2(Source, TReadMode::Strict, true);
  };
  const auto HeadLost = [](std::string& Bytes, std::size_t At) {
    for (std::size_t I = At; I < (At / 4096 + 1) * 4096; ++I) Bytes[I] = '\0';
  };
  const std::string Nine(9000, 'n');
  struct TLengths {
    const char* What;
    std::string Bytes;
    std::vector<std::uint64_t> Unnamed;
  };
  std::vector<TLengths> Cases;
  {
    TLogBuilder Log;
    Log.Record("/A", "one");
    Log.Commit();
    const TFrameAt B = Log.Record("/B", Nine);
    Log.Commit();
    std::string Bytes = Log.Bytes();
    HeadLost(Bytes, B.Offset);
    Cases.push_back({"one record's head lost", Bytes, {B.Length}});
    Cases.push_back({"its commit cut short too", Bytes.substr(0, Bytes.size() - 5), {}});
  }
  {
    TLogBuilder Log;
    Log.Record("/A", "one");
    Log.Commit();
    const TFrameAt B = Log.Record("/B", Nine);
    const TFrameAt C = Log.Record("/C", Nine);
    Log.Commit();
    std::string Bytes = Log.Bytes();
    HeadLost(Bytes, B.Offset);
    HeadLost(Bytes, C.Offset);
    Cases.push_back({"two heads lost: one run, its lengths unproved", Bytes, {0}});
  }
  {
    // The end of a store in steps: an erased frame over the gap, the record at a block after it.
    TLogBuilder Log;
    Log.Record("/A", "one");
    Log.Commit();
    const std::size_t Gap = Log.Bytes().size();
    Log.Bytes() += ErasedV2Bytes(3 * 4096 - Gap);
    const TFrameAt D = Log.Record("/D", Nine);
    std::uint32_t Chain = 0;
    {
      TMemory Source(Log.Bytes().substr(0, Gap));
      Chain = ReadArchiveV2(Source, TReadMode::Strict, true).Last.Chain;
    }
    Log.Bytes() += CommitV2Bytes(2, Log.Bytes().size(), Chain, {{Gap, 3 * 4096 - Gap}, D});
    std::string Bytes = Log.Bytes();
    HeadLost(Bytes, Gap);
    HeadLost(Bytes, D.Offset);
    Cases.push_back(
        {"a gap's erased frame and the record after it, both heads lost", Bytes, {D.Length}});
  }
  for (const TLengths& Case : Cases) {
    SCOPED_TRACE(Case.What);
    try {
      const TArchiveV2 Archive = Read(Case.Bytes);
      EXPECT_LT(Archive.Last.End, Case.Bytes.size()) << "no torn tail";
      EXPECT_TRUE(Archive.TornRecords.empty());
      EXPECT_EQ(Archive.TornUnnamed, Case.Unnamed);
    } catch (const TArchiveFormatError& Error) {
      ADD_FAILURE() << "refused: " << Error.what();
    }
  }
}

TEST(Recovery, ATornTailIsCutOnlyWhileEveryTextFileItNeedsIsInTheFolder) {
  const TTailFolder Folder{[](std::string_view Name) { return Name != "/gone.txt"; },
                           [] {
                             return std::vector<std::uint64_t>{100, 200};
                           }};
  struct TJudged {
    const char* What;
    std::vector<std::optional<std::string>> Names;
    std::vector<std::uint64_t> Unnamed;
    bool Cut;
    std::size_t Gone, Unaccounted;
  };
  for (const TJudged& Case :
       std::vector<TJudged>{{"every file there", {"/a.txt", std::nullopt}, {100}, true, 0, 0},
                            {"a named file gone", {"/a.txt", "/gone.txt"}, {}, false, 1, 0},
                            {"a record no file would make", {"/a.txt"}, {100, 101}, false, 0, 1},
                            {"two records, one file of their length", {}, {100, 100}, false, 0, 1},
                            {"a record of a length unproved", {}, {0}, false, 0, 1}}) {
    SCOPED_TRACE(Case.What);
    const TTornVerdict Verdict = JudgeTornTail(Case.Names, Case.Unnamed, std::nullopt, Folder);
    EXPECT_EQ(Verdict.Cut, Case.Cut);
    EXPECT_EQ(Verdict.Gone.size(), Case.Gone);
    EXPECT_EQ(Verdict.Unaccounted, Case.Unaccounted);
  }
  EXPECT_EQ(TextRecordLength(3, 10, 5), 12u + 24 + 20 + 5);
}

// Records of one store whose heads were lost together read as one run; the commit's chain proves
// where it splits when the folder's files make records of those lengths, in that order, and no
// other split of the same bytes passes.
TEST(Recovery, ARunOfRecordsWithLostHeadsIsSplitOnlyWhereTheChainProvesIt) {
  TLogBuilder Log;
  Log.Record("/A", "one");
  Log.Commit();
  const TFrameAt B = Log.Record("/B", std::string(300, 'b'));
  const TFrameAt C = Log.Record("/C", std::string(9000, 'c'));
  const TFrameAt D = Log.Record("/D", std::string(41, 'd'));
  Log.Commit();
  std::string Bytes = Log.Bytes();
  for (std::size_t I = B.Offset; I < 8192; ++I) Bytes[I] = '\0';
  TMemory Source(Bytes);
  const TArchiveV2 Archive = ReadArchiveV2(Source, TReadMode::Strict, true);
  ASSERT_EQ(Archive.TornUnnamed, std::vector<std::uint64_t>{0}) << "one run, unproved";
  ASSERT_TRUE(Archive.TornChain);
  const auto Judged = [&](std::vector<std::uint64_t> Files) {
    return JudgeTornTail({}, Archive.TornUnnamed, Archive.TornChain,
                         {[](std::string_view) { return true; }, [=] { return Files; }});
  };
  const std::uint64_t Run = B.Length + C.Length;
  // A backlog: many files, of every length from the smallest record up, the two among them.
  std::vector<std::uint64_t> Backlog = {B.Length, C.Length};
  for (std::uint64_t Length = 60; Backlog.size() < 3000; ++Length)
    if (Length != B.Length && Length != C.Length) Backlog.push_back(Length);
  struct TSplit {
    const char* What;
    std::vector<std::uint64_t> Files;
    bool Cut;
  };
  for (const TSplit& Case : std::vector<TSplit>{
           {"the two files", {C.Length, B.Length}, true},
           {"the two among others", {1, 77, B.Length, D.Length, C.Length, Run}, true},
           {"the two in a backlog of 3,000", Backlog, true},
           {"one of them", {B.Length}, false},
           {"the run whole", {Run}, false},
           {"the same bytes split elsewhere", {B.Length + 1, C.Length - 1}, false},
           {"either one twice", {B.Length, B.Length, C.Length - B.Length}, false},
           {"no file", {}, false}}) {
    SCOPED_TRACE(Case.What);
    const TTornVerdict Verdict = Judged(Case.Files);
    EXPECT_EQ(Verdict.Cut, Case.Cut);
    if (Case.Cut) {
      EXPECT_EQ(Verdict.Unnamed, (std::vector<std::uint64_t>{B.Length, C.Length}));
    }
  }
}

}  // namespace

}  // namespace fp
