// The room rule of the gap before a record stored in steps, through the store engine alone on a
// log in memory: an append into the gap must end at the record's frame or leave room for an
// erased frame's head before it, which the completion writes there; the rule the store is
// weighed by beforehand is the same one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/logengine.h"
#include "tests/store/memorysource.h"

namespace fp {

namespace {

// The disk as a string; its identity changes with every write, as a real file's time does.
class TMemoryFile : public TStoreFile {
 public:
  std::string Bytes;
  std::uint64_t Size() const override { return Bytes.size(); }
  std::string Identity() const override { return "memory " + std::to_string(writes_); }
  void ReadAt(std::uint64_t Offset, void* Data, std::size_t Size) override {
    ASSERT_LE(Offset + Size, Bytes.size()) << "read past the end";
    std::memcpy(Data, Bytes.data() + Offset, Size);
  }
  void WriteAt(std::uint64_t Offset, const void* Data, std::size_t Size) override {
    if (Offset + Size > Bytes.size()) Bytes.resize(static_cast<std::size_t>(Offset + Size));
    std::memcpy(Bytes.data() + Offset, Data, Size);
    ++writes_;
  }
  void Cut(std::uint64_t Size) override {
    Bytes.resize(static_cast<std::size_t>(Size));
    ++writes_;
  }
  void Flush() override {}

 private:
  int writes_ = 0;
};

// Records of a key and a blob, in memory.
class TRecords : public TRecordSource {
 public:
  std::vector<std::pair<std::string, std::string>> Rows;
  TFileRange Frame(std::size_t) const override { return {}; }
  std::optional<std::uint32_t> StandingCrc(std::size_t) const override { return std::nullopt; }
  std::optional<std::uint64_t> Length(std::size_t R, std::size_t I) const override {
    return I == 0 ? Rows[R].first.size() : Rows[R].second.size();
  }
  std::string_view String(std::size_t R, std::size_t) const override { return Rows[R].first; }
  std::uint64_t Pieces(std::size_t R, std::size_t, const TTake& Take) override {
    Take(Rows[R].second.data(), Rows[R].second.size());
    return Rows[R].second.size();
  }
  bool BackToStanding(std::size_t) override { return false; }
};

const std::vector<TArchiveField> Fields = {{"key", ArchiveTypeString, 255, true},
                                           {"contents", ArchiveTypeBlob, 0, false}};
constexpr std::uint64_t Fixed = RecordFixedBytes + 8 * 2;  // a record besides its values

// Contents in memory.
class TBytes : public TStepContents {
 public:
  explicit TBytes(std::string Bytes) : bytes_(std::move(Bytes)) {}
  std::size_t ReadAt(std::uint64_t At, void* Data, std::size_t Size) override {
    const std::size_t Count =
        At >= bytes_.size()
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(Size, bytes_.size() - At));
    std::memcpy(Data, bytes_.data() + At, Count);
    return Count;
  }
  std::uint64_t Size() const override { return bytes_.size(); }

 private:
  std::string bytes_;
};

// A whole rewrite straight into File.
class TInPlace : public TLogReplacement {
 public:
  explicit TInPlace(TMemoryFile& File) : file_(File) {}
  void Write(const void* Data, std::size_t Size) override {
    file_.Bytes.append(static_cast<const char*>(Data), Size);
  }
  void Commit() override {}
  TStoreFile* Reopen() override { return &file_; }

 private:
  TMemoryFile& file_;
};

// An empty log in File, known to Engine, with a record of Large bytes being stored in steps.
void BeginLarge(TMemoryFile& File, TLogEngine& Engine, const std::string& Large) {
  TRecords None;
  TInPlace Out(File);
  std::optional<TTornStore> Cut;
  Engine.Rewrite(
      Out, Fields, None, 0, nullptr, [](const TLogAppend&) {}, Cut);
  Engine.Read(File, "log", TReadMode::Strict);
  std::unique_ptr<TStepContents> Contents = std::make_unique<TBytes>(Large);
  ASSERT_TRUE(Engine.BeginSteps(File, Fields, {std::string("large"), std::nullopt}, 1, Large.size(),
                                Contents, Cut));
  EXPECT_FALSE(Contents) << "the engine holds the contents now";
}

class SteppedGap : public testing::Test {
 protected:
  void SetUp() override { StepSizes() = {16u << 10, 12u << 10, 16u << 10, 16u << 10}; }
  void TearDown() override { StepSizes() = saved_; }
  const std::string Large = std::string(40000, 'L');

 private:
  TStepSizes saved_ = StepSizes();
};

// The longest record the rule lets into the gap: one whose store ends at the record's frame.
std::uint64_t LongestFit(const TLogEngine& Engine) {
  std::uint64_t Length = 0;
  while (Engine.GapTakes({Length + 1})) ++Length;
  // Past the lengths that leave too little room before the frame, one more may fit exactly.
  for (std::uint64_t More = Length + ErasedHeadBytes + 1; More > Length; --More)
    if (Engine.GapTakes({More})) return More;
  return Length;
}

TEST_F(SteppedGap, TheRuleLetsAStoreEndAtTheFrameOrAnErasedHeadBeforeIt) {
  TMemoryFile File;
  TLogEngine Engine;
  BeginLarge(File, Engine, Large);
  const std::uint64_t Exact = LongestFit(Engine);
  ASSERT_GT(Exact, 2 * ErasedHeadBytes);
  for (std::uint64_t Short = 0; Short <= ErasedHeadBytes + 1; ++Short)
    EXPECT_EQ(Engine.GapTakes({Exact - Short}), Short == 0 || Short >= ErasedHeadBytes)
        << "a store ending " << Short << " bytes before the frame";
  EXPECT_FALSE(TLogEngine().GapTakes({1})) << "no store in steps: no gap";
}

TEST_F(SteppedGap, AnAppendIntoTheGapKeepsTheSameRuleAndTheLogReadsBackWhole) {
  for (const std::uint64_t Short :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{8}, std::uint64_t{ErasedHeadBytes - 1},
        std::uint64_t{ErasedHeadBytes}, std::uint64_t{40}}) {
    SCOPED_TRACE("an append ending " + std::to_string(Short) + " bytes before the frame");
    TMemoryFile File;
    TLogEngine Engine;
    BeginLarge(File, Engine, Large);
    ASSERT_FALSE(Engine.WriteStep(File, 12u << 10));
    // The rule weighs each record as a replacement, whose range the commit names: a new record's
    // commit is that much shorter.
    const std::uint64_t Length = LongestFit(Engine) + 16 - Short;
    TRecords Small;
    Small.Rows = {{"s", std::string(static_cast<std::size_t>(Length - Fixed - 1), 's')}};
    const std::uint64_t Before = File.Size();
    std::optional<TTornStore> Cut;
    bool Refused = false;
    try {
      Engine.Append(
          File, Fields, Small, {0}, [](const TLogAppend&) {}, Cut,
          [](const TLogRefusal& Refusal) { return std::make_exception_ptr(Refusal); });
    } catch (const TLogRefusal&) {
      Refused = true;
    }
    const bool Fits = Short == 0 || Short >= ErasedHeadBytes;
    ASSERT_EQ(Refused, !Fits);
    if (Refused) {
      EXPECT_FALSE(Engine.Stepping()) << "a refused append ends the store in steps";
      const std::optional<TStepsEnded> Ended = Engine.TakeStepsEnded();
      ASSERT_TRUE(Ended) << "it ended by itself";
      EXPECT_TRUE(Ended->Contents) << "its contents come back";
      EXPECT_TRUE(Ended->Why) << "with why";
      EXPECT_LT(File.Size(), Before) << "its bytes, the step's among them, are cut off";
      continue;
    }
    while (!Engine.WriteStep(File, 12u << 10)) {
    }
    Engine.CompleteSteps(File, Fields, 1, {}, [](const TLogAppend&) {});
    TMemory Log(File.Bytes);
    const TArchiveV2 Read = ReadArchiveV2(Log, TReadMode::Strict, true);
    EXPECT_EQ(Read.Records.size(), 2u);
    EXPECT_TRUE(Read.Damage.empty());
    EXPECT_EQ(Read.Last.End, File.Size()) << "no torn tail";
  }
}

}  // namespace

}  // namespace fp
