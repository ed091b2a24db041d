#pragma once
// The bytes that stand for a path in an archive, and back. Any thread.
//
// Windows names are UTF-16 and may hold unpaired surrogates, which UTF-8 cannot carry. They
// are written as WTF-8: UTF-8, except that a surrogate that is not half of a pair is encoded
// on its own as three bytes (ED A0..BF 80..BF). Every UTF-16 string then has exactly one
// spelling, so two different names never share bytes, and a valid name reads as plain UTF-8.
// Linux names are bytes already and are kept as they are.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fp {

std::string Wtf8FromUtf16(std::u16string_view Text);
// The inverse; nullopt for bytes that are not WTF-8, including overlong forms and a surrogate
// pair spelled as two three-byte halves (that would be a second spelling of one name).
std::optional<std::u16string> Utf16FromWtf8(std::string_view Bytes);

// The length of the well-formed UTF-8 sequence that starts at Text[At], or 0 when none does.
// A surrogate, which WTF-8 allows, is not UTF-8 and gives 0. REQUIRES: At < Text.size().
std::size_t Utf8Length(std::string_view Text, std::size_t At);

// Path's bytes as the archive keeps them: Windows: WTF-8 of the UTF-16 name; Linux: the path's
// own bytes.
std::string PathBytes(const std::filesystem::path& Path);
// The path such bytes stand for on this system; nullopt when they stand for none (Windows:
// they are not WTF-8). PathFromBytes(PathBytes(P)) gives P back.
std::optional<std::filesystem::path> PathFromBytes(std::string_view Bytes);

// The path as every message shows it: its bytes (as PathBytes) in double quotes.
std::string QuotedPath(const std::filesystem::path& Path);

}  // namespace fp
