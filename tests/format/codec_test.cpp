// The archive file's codec: the documented bytes, both ways.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "format/archivefile.h"
#include "format/crc32c.h"
#include "tests/format/formatbytes.h"

namespace fp {

namespace {

// The values returned point into Bytes and are not copies, so Bytes must stay alive and unchanged
// while they are used.
TArchiveContent Read(const std::string& Bytes) {
  return ReadArchive(reinterpret_cast<const std::uint8_t*>(Bytes.data()), Bytes.size());
}

// Values is a flat list, record after record, with one value per field in field order: with two
// fields, six values make three records.
std::string Write(const std::vector<TArchiveField>& Fields,
                  const std::vector<TArchiveValue>& Values) {
  std::string Out;
  WriteArchive(Fields, Values, [&Out](const void* Data, std::size_t Size) {
    Out.append(static_cast<const char*>(Data), Size);
  });
  return Out;
}

// Borrows the string's bytes, so the string must outlive the value. An empty string still gives a
// pointer that is not null, which sets it apart from a null value, written as {}.
TArchiveValue Present(const std::string& Bytes) {
  return {reinterpret_cast<const std::uint8_t*>(Bytes.data()), Bytes.size()};
}

std::string AsString(const TArchiveValue& Value) {
  return std::string(reinterpret_cast<const char*>(Value.Data), Value.Size);
}

const std::vector<TArchiveField> ProgramFields = {{"Filename", ArchiveTypeString, 3 * 32768, true},
                                                  {"File", ArchiveTypeBlob, 0, false}};

TEST(WriteArchive, WritesTheDocumentedBytesAndReadArchiveGivesThemBack) {
  const std::string Key = "/A/NOTES.TXT", Contents = "hello", Empty;
  // One record each with contents, null and empty contents. The key they share shows that neither
  // writing nor reading refuses a repeated key.
  const std::string Bytes =
      Write(ProgramFields,
            {Present(Key), Present(Contents), Present(Key), {}, Present(Key), Present(Empty)});
  EXPECT_EQ(Bytes, ArchiveHeader()
                       .U64(3)
                       .Value(Key)
                       .Value(Contents)
                       .Value(Key)
                       .Null()
                       .Value(Key)
                       .Value(Empty)
                       .Sealed());

  const TArchiveContent Content = Read(Bytes);
  ASSERT_EQ(Content.Fields.size(), 2u);
  for (std::size_t I = 0; I < 2; ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Content.Fields[I].Name, ProgramFields[I].Name);
    EXPECT_EQ(Content.Fields[I].Type, ProgramFields[I].Type);
    EXPECT_EQ(Content.Fields[I].Size, ProgramFields[I].Size);
    EXPECT_EQ(Content.Fields[I].Required, ProgramFields[I].Required);
  }
  ASSERT_EQ(Content.Values.size(), 6u);
  EXPECT_EQ(AsString(Content.Values[1]), Contents);
  EXPECT_EQ(Content.Values[3].Data, nullptr) << "null";
  EXPECT_NE(Content.Values[5].Data, nullptr) << "empty, not null";
  EXPECT_EQ(Content.Values[5].Size, 0u);
  for (const TArchiveValue& Value : Content.Values)
    if (Value.Data) {
      EXPECT_TRUE(Value.Loaded);
      // The reader's values stand in the bytes read, each just after its length.
      std::uint64_t Length = 0;
      // The length takes the 8 bytes before the value: 5 for "hello", 0 for the empty one. memcpy,
      // because nothing aligns them for a 64-bit read.
      std::memcpy(&Length, Value.Data - 8, 8);
      EXPECT_EQ(Length, Value.Size);
    }
}

TEST(WriteArchive, CarriesReadValuesOverWithTheirChecksum) {
  // Read values go out straight from the bytes read, in runs, their CRC carried over; values
  // set since, also between them, must come out just as a fresh write would have them.
  const std::string Old = ArchiveHeader()
                              .U64(3)
                              .Value("/A")
                              .Null()
                              .Value("/B")
                              .Value(std::string(5000, 'b'))
                              .Value("/C")
                              .Value("old")
                              .Sealed();
  TArchiveContent Content = Read(Old);
  const std::string New = "new", Key = "/D";
  // Index 5 is the second field of the third record (2 * 2 + 1), so "old" becomes "new". The two
  // values pushed next form a fourth record, hence the count of 4. Old, New and Key must live
  // until Write returns.
  Content.Values[5] = Present(New);
  Content.Values.push_back(Present(Key));
  Content.Values.push_back({});
  EXPECT_EQ(Write(Content.Fields, Content.Values), ArchiveHeader()
                                                       .U64(4)
                                                       .Value("/A")
                                                       .Null()
                                                       .Value("/B")
                                                       .Value(std::string(5000, 'b'))
                                                       .Value("/C")
                                                       .Value(New)
                                                       .Value(Key)
                                                       .Null()
                                                       .Sealed());
}

TEST(ArchiveFieldsProblem, NamesWhatIsWrongWithDefinitions) {
  // A name of 256 bytes is one past the limit. The two K fields differ in type, so the name alone
  // makes them duplicates. Size 0 is wrong for a string but right for a blob, as ProgramFields
  // shows.
  const std::vector<std::pair<std::vector<TArchiveField>, const char*>> Cases = {
      {{}, "no field definitions"},
      {{{"", ArchiveTypeBlob, 0, false}}, "1 to 255 bytes"},
      {{{std::string(256, 'n'), ArchiveTypeBlob, 0, false}}, "1 to 255 bytes"},
      {{{"K", ArchiveTypeBlob, 0, false}, {"K", ArchiveTypeString, 1, false}}, "duplicate"},
      {{{"K", 3, 0, false}}, "no supported type"},
      {{{"K", ArchiveTypeString, 0, false}}, "invalid size 0"},
      {{{"K", ArchiveTypeBlob, -1, false}}, "invalid size -1"},
  };
  for (const auto& [Fields, Problem] : Cases) {
    SCOPED_TRACE(Problem);
    const auto Found = ArchiveFieldsProblem(Fields);
    ASSERT_TRUE(Found.has_value());
    EXPECT_NE(Found->find(Problem), std::string::npos) << *Found;
  }
  EXPECT_FALSE(ArchiveFieldsProblem(ProgramFields).has_value());
}

// A header with a single definition, ready for a record count.
TFormatBytes OneField(const std::string& Name, std::uint32_t Type, std::uint32_t Size) {
  TFormatBytes Bytes;
  // The first 1 is the format version, the second the number of fields. Type goes in as given, so
  // a case can use an unknown one such as 9.
  Bytes.Raw(FormatMagic).U32(1).U32(1).Field(Name, Type, Size, false);
  return Bytes;
}

// Apply alters a copy of the sound file or ignores it and builds another. Reason makes a row fail
// when the file is refused on other grounds than the one meant.
struct TDamage {
  const char* What;
  std::function<std::string(const std::string&)> Apply;  // from the sound file's bytes
  const char* Reason;                                    // a part of the error's text
};

TEST(ReadArchive, RefusesADamagedTruncatedOrForeignFile) {
  const std::string Sound = ArchiveHeader()
                                .U64(2)
                                .Value("/A/ONE.TXT")
                                .Value("first contents")
                                .Value("/A/TWO.TXT")
                                .Value("second")
                                .Sealed();
  // Well-sealed files whose structure lies: only the structure checks can catch these.
  const auto Body = [] { return ArchiveHeader(); };
  // The expected texts also fix the order of the reader's checks: cuts to 5 and 20 bytes are
  // "truncated", while longer cuts get as far as the checksum. Files built from Body or
  // TFormatBytes carry a matching seal, so the checksum cannot be what refuses them.
  const std::vector<TDamage> Damages = {
      {"empty", [](auto&) { return std::string(); }, "truncated"},
      {"cut inside the magic", [](auto& S) { return S.substr(0, 5); }, "truncated"},
      {"cut after the header", [](auto& S) { return S.substr(0, 20); }, "truncated"},
      {"cut in half", [](auto& S) { return S.substr(0, S.size() / 2); }, "checksum"},
      {"last byte missing", [](auto& S) { return S.substr(0, S.size() - 1); }, "checksum"},
      {"a byte flipped in a record",
       [](auto& S) {
         auto D = S;
         D[D.size() - 10] ^= 0x20;
         return D;
       },
       "checksum"},
      {"a byte flipped in a field name",
       [](auto& S) {
         auto D = S;
         D[22] ^= 0x01;
         return D;
       },
       "checksum"},
      {"a byte added at the end", [](auto& S) { return S + "x"; }, "checksum"},
      {"wrong magic",
       [](auto& S) {
         auto D = S;
         // The seal is not renewed, so this row would fail with "checksum" if the reader looked at
         // that before the magic.
         D[1] = 'X';
         return D;
       },
       "wrong magic"},
      {"a text file", [](auto&) { return std::string("just some notes\n"); }, "wrong magic"},
      {"a later version",
       [](auto&) { return TFormatBytes().Raw(FormatMagic).U32(2).U32(0).Sealed(); }, "version 2"},
      {"a huge value length",
       [&](auto&) {
         // Claims 2^62 bytes where three follow. The next row is the near miss: it claims 4 with
         // three left before the seal, so the limit must be the end of the records; counting the
         // seal's bytes would make 4 fit.
         return Body().U64(1).Value("/A/X.TXT").U64(std::uint64_t{1} << 62).Raw("abc").Sealed();
       },
       "exceeds"},
      {"a value length past the end",
       [&](auto&) { return Body().U64(1).Value("/A/X.TXT").U64(4).Raw("abc").Sealed(); },
       "exceeds"},
      {"a huge record count", [&](auto&) { return Body().U64(~std::uint64_t{0} / 2).Sealed(); },
       "record count"},
      {"a huge field count",
       [](auto&) { return TFormatBytes().Raw(FormatMagic).U32(1).U32(0xFFFFFFF0).U64(0).Sealed(); },
       "field count"},
      {"a huge field name length",
       [](auto&) {
         // The largest length 32 bits can hold, against 20 bytes present; added to a position in
         // 32-bit arithmetic it would wrap round and seem to fit.
         return TFormatBytes()
             .Raw(FormatMagic)
             .U32(1)
             .U32(1)
             .U32(0xFFFFFFFF)
             .Raw(std::string(20, 'x'))
             .Sealed();
       },
       "name length"},
      {"an unknown field type", [](auto&) { return OneField("F", 9, 0).U64(0).Sealed(); },
       "unknown type"},
      {"a key longer than its field",
       [](auto&) { return OneField("K", 1, 2).U64(1).Value("abc").Sealed(); },
       "more than its size"},
      {"a required value missing", [&](auto&) { return Body().U64(1).Null().Value("x").Sealed(); },
       "required"},
      {"bytes after the last record", [&](auto&) { return Body().U64(0).Raw("extra").Sealed(); },
       "follow the last record"},
  };
  for (const TDamage& Damage : Damages) {
    SCOPED_TRACE(Damage.What);
    const std::string Bytes = Damage.Apply(Sound);
    try {
      Read(Bytes);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "read";
    } catch (const TArchiveFormatError& Error) {
      EXPECT_NE(std::string(Error.what()).find(Damage.Reason), std::string::npos) << Error.what();
    }
  }
  // Two records of two fields give four values. Without this check, a fault in Sound itself could
  // make the checksum rows pass.
  EXPECT_EQ(Read(Sound).Values.size(), 4u) << "the sound file itself must read";
}

}  // namespace

}  // namespace fp
