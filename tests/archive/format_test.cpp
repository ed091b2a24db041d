// The dataset's file format, its checksum, and the byte form of paths.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crc32c.h"
#include "dataset.h"
#include "exceptions.h"
#include "helpers.h"
#include "pathbytes.h"
#include "storage.h"

namespace {

// --- The checksum -------------------------------------------------------------------------

TEST(Crc32c, MatchesTheCastagnoliCheckValues) {
  // "123456789" is the catalogued check value; the 32-byte ones are from RFC 3720, B.4.
  std::string Ascending, Descending;
  // Ascending holds the bytes 0 to 31 and Descending 31 down to 0, so the two differ in byte order
  // alone.
  for (int I = 0; I < 32; ++I) {
    Ascending.push_back(static_cast<char>(I));
    Descending.push_back(static_cast<char>(31 - I));
  }
  // No bytes at all, starting from 0, must give 0: an empty stretch leaves the running checksum as
  // it was.
  const std::vector<std::pair<std::string, std::uint32_t>> Cases = {
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xFF'), 0x62A8AB43},
      {Ascending, 0x46DD794E},
      {Descending, 0x113FDB5C},
      {"", 0},
  };
  // Both implementations are held to the same constants. Comparing them only with each other would
  // let a shared mistake through.
  for (const auto& [Text, Expected] : Cases) {
    SCOPED_TRACE(::testing::PrintToString(Text));
    EXPECT_EQ(Crc32c(0, Text.data(), Text.size()), Expected);
    EXPECT_EQ(Crc32cByTable(0, Text.data(), Text.size()), Expected);
  }
}

TEST(Crc32c, HardwareAndTableAgreeWhateverThePieces) {
  // The fixed seed gives the same bytes on each run, so a failing size and split can be
  // reproduced.
  std::mt19937 Random(7);
  std::vector<std::uint8_t> Data(70000);
  for (auto& Byte : Data) Byte = static_cast<std::uint8_t>(Random());
  for (const std::size_t Size : {1u, 7u, 8u, 9u, 63u, 255u, 256u, 257u, 319u, 4096u, 70000u}) {
    const std::uint32_t Whole = Crc32cByTable(0, Data.data(), Size);
    // Size 7 is split at 0, 1, 2 and 6. Size 1 split at 1 leaves an empty second piece, which must
    // change nothing. Sizes must be at least 1, or Size - 1 would wrap around.
    for (const std::size_t Split : {std::size_t{0}, std::size_t{1}, Size / 3, Size - 1}) {
      SCOPED_TRACE("size " + std::to_string(Size) + ", split at " + std::to_string(Split));
      const std::uint32_t First = Crc32c(0, Data.data(), Split);
      EXPECT_EQ(Crc32c(First, Data.data() + Split, Size - Split), Whole);
      // Combined without reading the bytes again, as a rewrite carries a stretch over.
      const std::uint32_t Second = Crc32c(0, Data.data() + Split, Size - Split);
      // The last argument is the length of the second piece, not of the whole: the first checksum
      // has to be moved past that many bytes before the two are joined.
      EXPECT_EQ(Crc32cCombine(First, Second, Size - Split), Whole);
      // Combining is linear under XOR: Whole is First moved past the second piece, XOR Second.
      // Putting First into the left argument therefore cancels its share of Whole, and what
      // remains is the second piece's checksum as if it had followed Elsewhere. A piece's checksum
      // can thus be had from two running ones, without its bytes.
      const std::uint32_t Elsewhere = 0x12345678;
      EXPECT_EQ(Crc32cCombine(Elsewhere ^ First, Whole, Size - Split),
                Crc32c(Elsewhere, Data.data() + Split, Size - Split));
    }
  }
}

// --- Paths as bytes -----------------------------------------------------------------------

TEST(Wtf8, EncodesEveryUtf16StringOneWayAndBack) {
  // A proper pair is joined before encoding: D83D DE00 is U+1F600 and takes four bytes. A half
  // without its partner is encoded by itself in three bytes, so D800 becomes ED A0 80 and no unit
  // is lost or replaced.
  const std::vector<std::pair<std::u16string, std::string>> Cases = {
      {u"A", "A"},
      {u"\u00E4", "\xC3\xA4"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},          // a pair: one four-byte character
      {u"a\xD800", "a\xED\xA0\x80"},                  // a lone lead half
      {u"\xDC00z", "\xED\xB0\x80z"},                  // a lone trail half
      {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},  // trail then lead: no pair
      {u"\xFFFD", "\xEF\xBF\xBD"},                    // differs from any lone half
  };
  for (const auto& [Units, Expected] : Cases) {
    SCOPED_TRACE(::testing::PrintToString(Expected));
    EXPECT_EQ(Wtf8FromUtf16(Units), Expected);
    EXPECT_EQ(Utf16FromWtf8(Expected), Units);
  }
}

TEST(Wtf8, RefusesBytesThatAreNotTheOneSpelling) {
  // Each literal becomes a std::string up to its first zero byte, so a case added here must not
  // contain one.
  for (const std::string Bad : {
           "\xED\xA0\xBD\xED\xB8\x80",  // a pair spelled as two halves
           "\xC0\x80",                  // overlong
           "\xE0\x80\x80",              // overlong
           "\xF4\x90\x80\x80",          // past U+10FFFF
           "\x80",                      // continuation without a start
           "\xE2\x82",                  // cut short
           "\xFF",
       }) {
    SCOPED_TRACE(::testing::PrintToString(Bad));
    EXPECT_FALSE(Utf16FromWtf8(Bad).has_value());
  }
}

TEST(PathBytes, GiveEveryPathItsOwnBytesAndBack) {
  // Pairs of names that a lossy conversion would merge.
  std::vector<std::pair<fs::path, fs::path>> Pairs;
  // Two-byte path characters mean Windows, where names are UTF-16; elsewhere they are plain bytes.
  // Outside a template both branches are still compiled, so each must be valid on either platform.
  if constexpr (sizeof(fs::path::value_type) == 2) {
    Pairs = {{fs::path(L"C:\\a\xD800.txt"), fs::path(L"C:\\a\xFFFD.txt")},
             {fs::path(L"C:\\a\xD800.txt"), fs::path(L"C:\\a\xDC00.txt")},
             {fs::path(L"C:\\\u00E4.txt"), fs::path(L"C:\\\u00C4.txt")}};
  } else {
    // FF and FE are not UTF-8, and a conversion that replaced them would turn both into EF BF BD,
    // the second name of the second pair. The last pair differs only in letter case.
    Pairs = {{fs::path("/a\xFF.txt"), fs::path("/a\xFE.txt")},
             {fs::path("/a\xFF.txt"), fs::path("/a\xEF\xBF\xBD.txt")},
             {fs::path("/\xC3\xA4.txt"), fs::path("/\xC3\x84.txt")}};
  }
  for (const auto& [First, Second] : Pairs) {
    SCOPED_TRACE(::testing::PrintToString(PathBytes(First)));
    EXPECT_NE(PathBytes(First), PathBytes(Second));
    // A refused conversion comes back empty and compares unequal to the path, so it fails here as
    // well.
    for (const fs::path& Path : {First, Second}) EXPECT_EQ(PathFromBytes(PathBytes(Path)), Path);
  }
}

TEST(PathBytes, PlainFileNamesStayInsideTheirFolder) {
  const bool Windows = sizeof(fs::path::value_type) == 2;
  // The names marked !Windows are ordinary elsewhere but have a special meaning there: a drive or
  // stream after a colon, device names in any letter case and with any extension, a backslash as
  // separator, and trailing dots or blanks that are dropped, which would turn ".. " into the
  // parent folder.
  const std::vector<std::pair<std::string, bool>> Cases = {
      {"notes.txt", true}, {"a b.txt", true},     {"\xC3\xA4.txt", true}, {"", false},
      {".", false},        {"..", false},         {"a/b", false},         {"/x", false},
      {"c:x", !Windows},   {"x.txt:s", !Windows}, {"CON", !Windows},      {"nul.txt", !Windows},
      {"Com1", !Windows},  {"a.", !Windows},      {".. ", !Windows},      {"a\\b", !Windows},
      {"a?b", !Windows},
  };
  for (const auto& [Name, Plain] : Cases) {
    SCOPED_TRACE(::testing::PrintToString(Name));
    // The result is dereferenced unchecked, so each name in the table must be valid UTF-8.
    EXPECT_EQ(IsPlainFileName(*PathFromBytes(Name)), Plain);
  }
}

// --- The file format ----------------------------------------------------------------------

// The documented layout, written by hand and independently of the dataset's own writer.
class TFormatBytes {
 public:
  TFormatBytes& Raw(const std::string& Bytes) {
    data_ += Bytes;
    return *this;
  }
  TFormatBytes& U32(std::uint32_t Value) { return Number(Value, 4); }
  TFormatBytes& U64(std::uint64_t Value) { return Number(Value, 8); }
  // The length takes eight bytes and comes first. An empty value is thus eight zero bytes,
  // distinct from a null, which tests write as a bare U64 of all ones.
  TFormatBytes& Value(const std::string& Bytes) { return U64(Bytes.size()).Raw(Bytes); }
  // The name's length takes four bytes here, not eight as for values, and the flag is widened to
  // four. "Filename" comes to 4 + 8 + 12 = 24 bytes.
  TFormatBytes& Field(const std::string& Name, std::uint32_t Type, std::uint32_t Size,
                      bool Required) {
    return U32(static_cast<std::uint32_t>(Name.size())).Raw(Name).U32(Type).U32(Size).U32(Required);
  }
  // The bytes so far, followed by their checksum.
  std::string Sealed() const {
    // Works on a copy, so the builder can go on growing. The checksum covers everything from the
    // first byte on and is itself stored low byte first. It comes from the program's own Crc32c,
    // which the check values above pin down.
    std::string Out = data_;
    const std::uint32_t Crc = Crc32c(0, Out.data(), Out.size());
    for (int I = 0; I < 4; ++I) Out.push_back(static_cast<char>(Crc >> (8 * I)));
    return Out;
  }

 private:
  TFormatBytes& Number(std::uint64_t Value, int Width) {
    // Low byte first, whatever the machine's own order: 0x0102 in four bytes is 02 01 00 00.
    for (int I = 0; I < Width; ++I) data_.push_back(static_cast<char>(Value >> (8 * I)));
    return *this;
  }
  std::string data_;
};

// These eight bytes fix the offsets that follow: version at 8, field count at 12, the first
// field's name length at 16 and its name at 20. The damage cases below rely on them.
const std::string Magic("\x89HOLD\r\n\x1A", 8);

// A header and the program's two fields, ready for a record count.
TFormatBytes ArchiveHeader() {
  TFormatBytes Bytes;
  // Version 1 and two fields, 8 + 4 + 4 + 24 + 20 = 60 bytes in all. Callers must add the record
  // count next, then two values for each record.
  Bytes.Raw(Magic).U32(1).U32(2).Field("Filename", 1, 3 * 32768, true).Field("File", 2, 0, false);
  return Bytes;
}

TEST(Format, TheDatasetWritesExactlyTheDocumentedBytes) {
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / "HoldText.cds";
  MakeArchive(Path, {{"/A/NOTES.TXT", "hello"}, {"/A/EMPTY.TXT", ""}});
  // NOTES stands before EMPTY, so records are stored in the order given, not sorted by key.
  const std::string Expected = ArchiveHeader()
                                   .U64(2)
                                   .Value("/A/NOTES.TXT")
                                   .Value("hello")
                                   .Value("/A/EMPTY.TXT")
                                   .Value("")
                                   .Sealed();
  EXPECT_EQ(ReadFile(Path), Expected);

  // A null value is the length of all ones, and the reader gives it back as null.
  WriteFile(Path, ArchiveHeader().U64(1).Value("/A/X.TXT").U64(~std::uint64_t{0}).Sealed());
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  DataSet.Open();
  // A wrong count has to stop the test here, since the checks below read the current record.
  // Opening has already placed the dataset on the first one.
  ASSERT_EQ(DataSet.RecordCount(), 1);
  EXPECT_EQ(DataSet.Fields[0].AsString(), "/A/X.TXT");
  EXPECT_TRUE(DataSet.Fields[1].IsNull());
  EXPECT_FALSE(DataSet.Fields[0].IsNull());
}

TEST(Format, ARewriteCarriesTheUnchangedRecordsOverByteForByte) {
  // Unchanged records go out straight from the loaded file, their checksum carried over;
  // nulls, empty values and changed ones in between must come out just as a fresh write would.
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / "HoldText.cds";
  const auto Null = ~std::uint64_t{0};
  // The record to be changed, /C, has unchanged ones on both sides, so stretches before and after
  // it have to be carried over. /A and /B keep null and empty apart.
  WriteFile(Path, ArchiveHeader()
                      .U64(4)
                      .Value("/A")
                      .U64(Null)
                      .Value("/B")
                      .Value("")
                      .Value("/C")
                      .Value("old")
                      .Value("/D")
                      .Value(std::string(5000, 'd'))
                      .Sealed());
  {
    TClientDataSet DataSet;
    DataSet.FileName = Path;
    DataSet.Open();
    // FindKey looks its values up in the fields named here, so this must be set first.
    DataSet.IndexFieldNames = "Filename";
    ASSERT_TRUE(DataSet.FindKey({"/C"}));
    DataSet.Edit();
    DataSet.Fields[1].SetAsString("new");
    DataSet.Post();
    // Saved while open, then changed again: the loaded bytes must outlive the first rewrite.
    DataSet.SaveToFile();
    // The dataset still stands on /C, yet the new record is expected at the end of the file.
    DataSet.Insert();
    DataSet.Fields[0].SetAsString("/E");
    DataSet.Post();
    // The posted insert is newer than the save above, so Close has to write a second time. Leaving
    // the scope without it would lose /E.
    DataSet.Close();
  }
  // /E ends in a null, not an empty value: a field that was not set before Post is stored as null.
  EXPECT_EQ(ReadFile(Path), ArchiveHeader()
                                .U64(5)
                                .Value("/A")
                                .U64(Null)
                                .Value("/B")
                                .Value("")
                                .Value("/C")
                                .Value("new")
                                .Value("/D")
                                .Value(std::string(5000, 'd'))
                                .Value("/E")
                                .U64(Null)
                                .Sealed());
}

TEST(Format, DefinitionsAndRecordsSurviveAWriteAndARead) {
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / "data.cds";
  std::string Binary;
  // As 7 is odd, the low byte runs through all 256 values before it repeats, so zeros and line
  // ends occur throughout the contents.
  for (int I = 0; I < 300000; ++I) Binary.push_back(static_cast<char>(I * 7));
  {
    TClientDataSet DataSet;
    DataSet.FileName = Path;
    // The definitions must be complete before CreateDataSet, which builds the fields from them.
    // Left-out arguments mean size 0 and not required, as the table further down expects.
    DataSet.FieldDefs.Add("Key", ftString, 20, true);
    DataSet.FieldDefs.Add("Body", ftBlob);
    DataSet.FieldDefs.Add("Note", ftString, 5);
    DataSet.CreateDataSet();
    // The zero bytes need their explicit length: taken as a C string, the value would end at the
    // first one and be empty.
    for (const auto& [Key, Body] :
         {std::pair<std::string, std::string>{"big", Binary}, {"nul", std::string("\0\0", 2)}}) {
      DataSet.Insert();
      DataSet.Fields[0].SetAsString(Key);
      DataSet.Fields[1].SetAsString(Body);
      DataSet.Post();
    }
    // Needed because the dataset is destroyed without Close, and destruction alone writes nothing.
    DataSet.SaveToFile();
  }
  // No definitions are given this time, so names, types, sizes and flags can only come from the
  // file.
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
  EXPECT_EQ(DataSet.Fields[1].AsString(), Binary);
  // Note was left unset in both records and must not come back as an empty string.
  EXPECT_TRUE(DataSet.Fields[2].IsNull());
  DataSet.Next();
  EXPECT_EQ(DataSet.Fields[1].AsString(), std::string("\0\0", 2));
}

// One way to spoil a file. What names the case in a failure's trace; Apply may ignore the sound
// bytes and build a file of its own.
struct TDamage {
  const char* What;
  std::function<std::string(const std::string&)> Apply;  // from the sound file's bytes
  const char* Reason;                                    // a part of the error's text
};

TEST(Format, ADamagedTruncatedOrForeignFileIsRefusedAndLeftAsItWas) {
  // The file is 144 bytes long: 60 of header, 8 of count, 72 of records and 4 of checksum.
  const std::string Sound = ArchiveHeader()
                                .U64(2)
                                .Value("/A/ONE.TXT")
                                .Value("first contents")
                                .Value("/A/TWO.TXT")
                                .Value("second")
                                .Sealed();
  // Well-sealed files whose structure lies: only the structure checks can catch these.
  const auto Body = [] { return ArchiveHeader(); };
  // Each case fixes which check must speak. A wrong magic also breaks the checksum, yet the magic
  // has to be reported, so it must be checked first. In the value that claims 4 bytes but has 3,
  // the checksum follows directly; a reader that counted those bytes as contents would accept the
  // length.
  const std::vector<TDamage> Damages = {
      {"empty", [](auto&) { return std::string(); }, "truncated"},
      {"cut inside the magic", [](auto& S) { return S.substr(0, 5); }, "truncated"},
      {"cut after the header", [](auto& S) { return S.substr(0, 20); }, "truncated"},
      {"cut in half", [](auto& S) { return S.substr(0, S.size() / 2); }, "checksum"},
      {"last byte missing", [](auto& S) { return S.substr(0, S.size() - 1); }, "checksum"},
      {"a byte flipped in a record",
       [](auto& S) {
         auto D = S;
         // Byte 134 of 144 is the first letter of "second", which turns into "S". The structure
         // stays valid, so only the checksum can tell.
         D[D.size() - 10] ^= 0x20;
         return D;
       },
       "checksum"},
      {"a byte flipped in a field name",
       [](auto& S) {
         auto D = S;
         // The name starts at offset 20, so this turns "Filename" into "Fimename" and leaves its
         // length right.
         D[22] ^= 0x01;
         return D;
       },
       "checksum"},
      {"a byte added at the end", [](auto& S) { return S + "x"; }, "checksum"},
      {"wrong magic",
       [](auto& S) {
         auto D = S;
         D[1] = 'X';
         return D;
       },
       "wrong magic"},
      {"a text file", [](auto&) { return std::string("just some notes\n"); }, "wrong magic"},
      {"a later version", [](auto&) { return TFormatBytes().Raw(Magic).U32(2).U32(0).Sealed(); },
       "version 2"},
      {"a huge value length",
       [&](auto&) {
         // Nearly all lengths of this kind would fail in the allocation if they were believed.
         // That would raise something other than EDatabaseError, which the loop below does not
         // catch, so the length has to be compared with the bytes left first.
         return Body().U64(1).Value("/A/X.TXT").U64(std::uint64_t{1} << 62).Raw("abc").Sealed();
       },
       "exceeds"},
      {"a value length past the end",
       [&](auto&) { return Body().U64(1).Value("/A/X.TXT").U64(4).Raw("abc").Sealed(); },
       "exceeds"},
      {"a huge record count", [&](auto&) { return Body().U64(~std::uint64_t{0} / 2).Sealed(); },
       "record count"},
      {"a huge field count",
       [](auto&) { return TFormatBytes().Raw(Magic).U32(1).U32(0xFFFFFFF0).U64(0).Sealed(); },
       "field count"},
      {"a huge field name length",
       [](auto&) {
         // The name claims 4294967295 bytes where 20 follow.
         return TFormatBytes()
             .Raw(Magic)
             .U32(1)
             .U32(1)
             .U32(0xFFFFFFFF)
             .Raw(std::string(20, 'x'))
             .Sealed();
       },
       "name length"},
      {"an unknown field type",
       [](auto&) {
         // The other files here use the types 1 and 2 only.
         return TFormatBytes().Raw(Magic).U32(1).U32(1).Field("F", 9, 0, false).U64(0).Sealed();
       },
       "unknown type"},
      {"a key longer than its field",
       [](auto&) {
         // Three bytes in a field of size 2: the limit applies when reading too, not just when a
         // value is set.
         return TFormatBytes()
             .Raw(Magic)
             .U32(1)
             .U32(1)
             .Field("K", 1, 2, false)
             .U64(1)
             .Value("abc")
             .Sealed();
       },
       "more than its size"},
      {"a required value missing",
       [&](auto&) { return Body().U64(1).U64(~std::uint64_t{0}).Value("x").Sealed(); }, "required"},
      {"bytes after the last record", [&](auto&) { return Body().U64(0).Raw("extra").Sealed(); },
       "follow the last record"},
  };
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / "HoldText.cds";
  for (const TDamage& Damage : Damages) {
    SCOPED_TRACE(Damage.What);
    // This local hides the helper of the same name, which is why the helper is called as ::Bytes
    // below.
    const std::string Bytes = Damage.Apply(Sound);
    WriteFile(Path, Bytes);
    TClientDataSet DataSet;
    DataSet.FileName = Path;
    try {
      DataSet.Open();
      ADD_FAILURE() << "opened";
    } catch (const EDatabaseError& Error) {
      const std::string Message = Error.what();
      // The message must name the file as well as the reason, so that a user can tell which one
      // was refused.
      EXPECT_NE(Message.find(::Bytes(Path)), std::string::npos) << Message;
      EXPECT_NE(Message.find(Damage.Reason), std::string::npos) << Message;
    }
    EXPECT_FALSE(DataSet.Active());
    // Close after a refused Open must have no effect. The bytes and the folder are compared only
    // afterwards, so a write-back or a leftover temporary file would show.
    DataSet.Close();
    EXPECT_EQ(ReadFile(Path), Bytes) << "the file was changed";
    EXPECT_EQ(Names(Temp.Root()), std::set<std::string>{"HoldText.cds"});
  }
  // Without this a reader that refused everything would pass all the cases above.
  WriteFile(Path, Sound);
  EXPECT_EQ(Records(Path).size(), 2u) << "the sound file itself must open";
}

TEST(Format, AMissingFileIsAMissingDataPacket) {
  TTempFolder Temp;
  // A name with no file behind it and no name at all must give the same error.
  for (const fs::path& Name : {Temp.Root() / "HoldText.cds", fs::path()}) {
    SCOPED_TRACE(Bytes(Name));
    TClientDataSet DataSet;
    DataSet.FileName = Name;
    try {
      DataSet.Open();
      ADD_FAILURE() << "opened";
    } catch (const EDatabaseError& Error) {
      EXPECT_TRUE(std::string(Error.what()).starts_with("Missing data provider or data packet"))
          << Error.what();
    }
    EXPECT_FALSE(DataSet.Active());
  }
  // A failed Open must not create the file it was looking for.
  EXPECT_TRUE(Names(Temp.Root()).empty());
}

// --- The dataset's operations -------------------------------------------------------------

TEST(DataSet, CloseWritesBackOnlyAfterAPost) {
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / "HoldText.cds";
  MakeArchive(Path, {{"K1", "one"}});
  const std::string Before = ReadFile(Path);
  // Each action gets a freshly opened dataset. The last two leave a change pending, which Close
  // has to discard rather than post.
  const std::vector<std::pair<const char*, std::function<void(TClientDataSet&)>>> Cases = {
      {"nothing done", [](TClientDataSet&) {}},
      {"a look-up",
       [](TClientDataSet& D) {
         D.IndexFieldNames = "Filename";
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
    EXPECT_EQ(Names(Temp.Root()), std::set<std::string>{"HoldText.cds"});
  }
  // The counterpart: the same edit as above, now followed by Post, must reach the file.
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  DataSet.Open();
  DataSet.Edit();
  DataSet.Fields[1].SetAsString("changed");
  DataSet.Post();
  DataSet.Close();
  EXPECT_EQ(Records(Path), (std::map<std::string, std::string>{{"K1", "changed"}}));
}

TEST(DataSet, FindKeyMatchesExactlyAndKeysAreNeverCut) {
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / "HoldText.cds";
  MakeArchive(Path, {{"ABC", "upper"}, {"abc", "lower"}, {"ABCD", "longer"}});
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  DataSet.Open();
  DataSet.IndexFieldNames = "Filename";
  // Empty contents mark a key that must not be found: "AB" is only the start of stored keys, and
  // "Abc" differs from two of them only in case.
  for (const auto& [Key, Contents] : std::vector<std::pair<std::string, std::string>>{
           {"ABC", "upper"}, {"abc", "lower"}, {"ABCD", "longer"}, {"AB", ""}, {"Abc", ""}}) {
    SCOPED_TRACE(Key);
    EXPECT_EQ(DataSet.FindKey({Key}), !Contents.empty());
    if (!Contents.empty()) {
      // A successful FindKey also moves to the record, so the other field can be read at once.
      EXPECT_EQ(DataSet.Fields[1].AsString(), Contents);
    }
  }
  DataSet.Close();

  // Without a file name the dataset lives in memory only.
  TClientDataSet Small;
  Small.FieldDefs.Add("Key", ftString, 4, true);
  Small.CreateDataSet();
  Small.Insert();
  EXPECT_THROW(Small.Fields[0].SetAsString("12345"), EDatabaseError)
      << "a value too long is refused, not cut";
  // The refused value was not kept in part, so the field is still null. The refused Post in turn
  // leaves the insert pending, and the lines below complete that same record without a new Insert.
  EXPECT_THROW(Small.Post(), EDatabaseError) << "a required field without a value";
  // Exactly the field's size, which must still fit.
  Small.Fields[0].SetAsString("1234");
  Small.Post();
  EXPECT_EQ(Small.Fields[0].AsString(), "1234");
}

TEST(DataSet, DestroyingAnOpenDataSetWritesNothingAndEnds) {
  TTempFolder Temp;
  const fs::path Path = Temp.Root() / "HoldText.cds";
  {
    TClientDataSet DataSet;
    DataSet.FileName = Path;
    DataSet.FieldDefs.Add("Filename", ftString, 10, true);
    DataSet.CreateDataSet();
    DataSet.Insert();
    DataSet.Fields[0].SetAsString("posted");
    DataSet.Post();
  }
  // Neither CreateDataSet nor Post touches the disk, and a posted record is dropped with the
  // dataset. Keeping it takes Close or SaveToFile.
  EXPECT_TRUE(Names(Temp.Root()).empty());
}

}  // namespace
