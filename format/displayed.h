#pragma once
// How a name, or a message that carries one, is shown to a person: one spelling that a terminal
// or a dialog cannot reinterpret and that names exactly one byte string. holdtext shows keys and
// paths this way, and the program writes its reports this way.

#include <string>
#include <string_view>

namespace fp {

// Bytes as shown: printable ASCII and UTF-8 as they are, except that a backslash is doubled;
// C0 controls, DEL and bytes that are not UTF-8 as \xHH; the C1 controls (U+0080-U+009F) and
// the bidirectional overrides and isolates (U+202A-U+202E, U+2066-U+2069) as \u{HHHH}.
// The result is always valid UTF-8.
std::string Displayed(std::string_view Bytes);

}  // namespace fp
