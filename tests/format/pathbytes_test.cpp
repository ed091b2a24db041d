// The byte form of paths: WTF-8 on Windows, the path's own bytes on Linux.

#include "format/pathbytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fp {

namespace {

namespace fs = std::filesystem;

TEST(Wtf8, EncodesEveryUtf16StringOneWayAndBack) {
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
  if constexpr (sizeof(fs::path::value_type) == 2) {
    Pairs = {{fs::path(L"C:\\a\xD800.txt"), fs::path(L"C:\\a\xFFFD.txt")},
             {fs::path(L"C:\\a\xD800.txt"), fs::path(L"C:\\a\xDC00.txt")},
             {fs::path(L"C:\\\u00E4.txt"), fs::path(L"C:\\\u00C4.txt")}};
  } else {
    Pairs = {{fs::path("/a\xFF.txt"), fs::path("/a\xFE.txt")},
             {fs::path("/a\xFF.txt"), fs::path("/a\xEF\xBF\xBD.txt")},
             {fs::path("/\xC3\xA4.txt"), fs::path("/\xC3\x84.txt")}};
  }
  for (const auto& [First, Second] : Pairs) {
    SCOPED_TRACE(::testing::PrintToString(PathBytes(First)));
    EXPECT_NE(PathBytes(First), PathBytes(Second));
    for (const fs::path& Path : {First, Second}) EXPECT_EQ(PathFromBytes(PathBytes(Path)), Path);
  }
}

TEST(Utf8Length, MeasuresWellFormedUtf8Only) {
  // What the reader shows as it is; everything at 0 it escapes instead.
  const std::vector<std::pair<std::string, std::size_t>> Cases = {
      {"A", 1},
      {"\xC3\xA4", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xED\xA0\x80", 0},  // a lone surrogate: WTF-8, but not UTF-8
      {"\xED\x9F\xBF", 3},  // the last character before the surrogates
      {"\xC0\x80", 0},      // overlong
      {"\xF4\x90\x80\x80", 0},
      {"\xE2\x82", 0},  // cut short
      {"\x80", 0},
  };
  for (const auto& [Text, Length] : Cases) {
    SCOPED_TRACE(::testing::PrintToString(Text));
    EXPECT_EQ(Utf8Length(Text + "x", 0), Length);
  }
}

}  // namespace

}  // namespace fp
