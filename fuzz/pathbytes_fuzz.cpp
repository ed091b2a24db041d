// A path's bytes and back: any bytes that stand for a path give those bytes again, and WTF-8
// turns into UTF-16 and back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/pathbytes.h"
#include "fuzz/fuzzsource.h"

using namespace fp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string Bytes(reinterpret_cast<const char*>(Data), Size);
  if (const auto Path = PathFromBytes(Bytes); Path && PathBytes(*Path) != Bytes)
    Fail("a path's bytes changed on the way back");
  if (const auto Text = Utf16FromWtf8(Bytes); Text && Wtf8FromUtf16(*Text) != Bytes)
    Fail("WTF-8 changed on the way back");
  for (std::size_t At = 0; At < Bytes.size(); ++At)
    if (Utf8Length(Bytes, At) > Bytes.size() - At) Fail("a UTF-8 sequence past the end");
  return 0;
}
