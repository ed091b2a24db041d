// The version 2 reader on files spelled out by hand: what it keeps, what it ignores as a torn
// tail or dead space, and what it refuses or, surveyed, names.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "format/archivev2.h"
#include "store/recovery.h"
#include "tests/format/formatbytes.h"
#include "tests/store/memorysource.h"

namespace fp {

namespace {

std::vector<std::string> Keys(const TArchiveV2& Archive) {
  std::vector<std::string> Found;
  for (const TStoredRecord& Record : Archive.Records) Found.emplace_back(Record.Values[0].Bytes);
  return Found;
}

// Header, records A and B committed; then record C replacing A, with its commit.
struct TLog {
  std::string Bytes;
  TFrameAt A{}, B{}, C{};
  std::size_t FirstCommit = 0;
};

TLog MakeLog() {
  TLog Log;
  const std::string One = "one", Two = "two", Three = "three";
  Log.Bytes = ArchiveHeaderV2Bytes();
  std::uint32_t Chain = HeaderChain(Log.Bytes);
  const std::string A = RecordV2Bytes("/A", &One, nullptr), B = RecordV2Bytes("/B", &Two, nullptr);
  Log.A = {Log.Bytes.size(), A.size()};
  Log.Bytes += A;
  Log.B = {Log.Bytes.size(), B.size()};
  Log.Bytes += B;
  Log.FirstCommit = Log.Bytes.size();
  Log.Bytes += CommitV2Bytes(1, Log.Bytes.size(), Chain, {Log.A, Log.B});
  const std::string C = RecordV2Bytes("/A", &Three, nullptr);
  Log.C = {Log.Bytes.size(), C.size()};
  Log.Bytes += C;
  Log.Bytes += CommitV2Bytes(2, Log.Bytes.size(), Chain, {Log.C}, {Log.A});
  Log.Bytes.replace(Log.A.Offset, Log.A.Length, ErasedV2Bytes(Log.A.Length));
  return Log;
}

TEST(CodecV2, ReadsTheLiveRecordsInFileOrder) {
  const TLog Log = MakeLog();
  TMemory Source(Log.Bytes);
  const TArchiveV2 Archive = ReadArchiveV2(Source, TReadMode::Strict, true);
  ASSERT_EQ(Archive.Fields.size(), 3u);
  EXPECT_EQ(Archive.Fields[2].Name, "Name");
  EXPECT_EQ(Keys(Archive), (std::vector<std::string>{"/B", "/A"}));
  EXPECT_EQ(Archive.Last.Sequence, 2u);
  EXPECT_EQ(Archive.Last.End, Log.Bytes.size());
  EXPECT_TRUE(Archive.Unerased.empty());
  EXPECT_TRUE(Archive.Records[1].Values[2].Null);
  EXPECT_TRUE(RecordContentSound(Source, Archive.Fields, Archive.Records[1]));
}

TEST(CodecV2, ATornTailIsIgnoredAndAnEraseCutShortIsDeadSpace) {
  const TLog Log = MakeLog();
  // The erase came to disk only in part: the erased frame's tag over the old record.
  const std::string One = "one";
  std::string Unerased = Log.Bytes;
  Unerased.replace(Log.A.Offset, Log.A.Length,
                   "DEL1" + RecordV2Bytes("/A", &One, nullptr).substr(4));
  const std::vector<std::pair<const char*, std::string>> Cases = {
      {"a partial frame", Log.Bytes + "RCD1\x01\x02"},
      {"an uncommitted record", Log.Bytes + RecordV2Bytes("/Z", nullptr, nullptr)},
      {"an erase cut short", Unerased},
  };
  for (const auto& [What, Bytes] : Cases) {
    SCOPED_TRACE(What);
    TMemory Source(Bytes);
    const TArchiveV2 Archive = ReadArchiveV2(Source, TReadMode::Strict, true);
    EXPECT_EQ(Keys(Archive), (std::vector<std::string>{"/B", "/A"}));
    EXPECT_EQ(Archive.Last.End, Log.Bytes.size());
    EXPECT_EQ(Archive.Unerased.size(), std::string(What) == "an erase cut short" ? 1u : 0u);
  }
}

TEST(CodecV2, DamageIsRefusedOrSurveyedWithTheRecordsKey) {
  const TLog Log = MakeLog();
  std::string Contents = Log.Bytes, Head = Log.Bytes, Commit = Log.Bytes;
  Contents[Log.B.Offset + Log.B.Length - 1] ^= 0x01;
  Head[Log.B.Offset + 10] ^= 0x01;
  Commit[Log.FirstCommit + 10] ^= 0x01;
  // A length that would reach far past the file, its head checksum made to fit: refused
  // before anything is read or allocated for it.
  std::string Huge = Log.Bytes;
  Huge[Log.B.Offset + 8 + 8 + 7] = '\x40';
  const std::uint32_t Crc = Crc32c(0, Huge.data() + Log.B.Offset + 8, Log.B.Length - 8 - 3);
  for (std::size_t I = 0; I < 4; ++I)
    Huge[Log.B.Offset + 4 + I] = static_cast<char>(Crc >> (8 * I));
  struct TCase {
    const char* What;
    std::string Bytes;
    bool KeyKnown;
    std::vector<std::string> Kept;
  };
  const std::vector<TCase> Cases = {
      {"contents", Contents, true, {"/A"}},
      {"head", Head, false, {"/A"}},
      {"huge length", Huge, false, {"/A"}},
      {"earlier commit", Commit, false, {"/B", "/A"}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TMemory Source(Case.Bytes);
    EXPECT_THROW(ReadArchiveV2(Source, TReadMode::Strict, true), TArchiveFormatError);
    const TArchiveV2 Archive = ReadArchiveV2(Source, TReadMode::Survey, true);
    ASSERT_FALSE(Archive.Damage.empty());
    EXPECT_EQ(Archive.Damage[0].Key.has_value(), Case.KeyKnown);
    if (Case.KeyKnown) {
      EXPECT_EQ(*Archive.Damage[0].Key, "/B");
    }
    EXPECT_EQ(Keys(Archive), Case.Kept);
  }
  // No field of the header can be trusted once its checksum fails.
  std::string Header = Log.Bytes;
  Header[14] ^= 0x01;
  TMemory Source(Header);
  EXPECT_THROW(ReadArchiveV2(Source, TReadMode::Survey, true), TArchiveFormatError);
}

// A record's values held in one block: each kind of value reads back as it was given, from the
// block, from a copy of it and after a move, and the string bytes are the block's own.
TEST(CodecV2, ARecordsValuesReadBackFromTheirOneBlock) {
  const std::string Key = "/A/LONG/KEY/THAT/NEEDS/A/BLOCK.TXT", Empty;
  std::vector<TStoredValue> Given(5);
  Given[0] = {false, 40, Key.size(), Key};
  Given[1] = {};                          // null
  Given[2] = {false, 900, 1u << 20, {}};  // in the file only
  Given[3] = {false, 77, 0, std::string_view(Empty)};
  Given[4] = {false, 80, 3, "xyz"};
  TStoredValues Values;
  EXPECT_TRUE(Values.empty());
  Values.Assign(Given);
  const TStoredValues Copy = Values;
  TStoredValues Source = Values;
  const char* const KeyAt = Source[0].Bytes.data();
  TStoredValues Moved = std::move(Source);
  EXPECT_EQ(Moved[0].Bytes.data(), KeyAt) << "a move keeps the bytes where they are";
  for (const TStoredValues* Read : std::vector<const TStoredValues*>{&Values, &Copy, &Moved}) {
    ASSERT_EQ(Read->size(), Given.size());
    for (std::size_t I = 0; I < Given.size(); ++I) {
      SCOPED_TRACE(I);
      const TStoredValue Value = (*Read)[I];
      EXPECT_EQ(Value.Null, Given[I].Null);
      EXPECT_EQ(Value.Offset, Given[I].Offset);
      EXPECT_EQ(Value.Length, Given[I].Length);
      EXPECT_EQ(Value.Bytes, Given[I].Bytes);
      EXPECT_EQ(Value.Bytes.data() == nullptr, Given[I].Bytes.data() == nullptr);
      if (!Value.Bytes.empty()) {
        EXPECT_NE(Value.Bytes.data(), Given[I].Bytes.data());
      }
    }
  }
  Values.clear();
  EXPECT_EQ(Values.size(), 0u);
  EXPECT_EQ(Moved[0].Bytes, Key);
}

}  // namespace

}  // namespace fp
