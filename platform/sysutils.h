#pragma once
// The run-time library's ASCII case rule: only a-z change, every other character (and so every
// byte of a multi-byte UTF-8 sequence) stays. Any thread.

#include <string>
#include <type_traits>

namespace fp {

template <class TChar>
requires std::is_integral_v<TChar>
constexpr TChar AsciiUpperCase(TChar C) {
  return C >= TChar('a') && C <= TChar('z') ? static_cast<TChar>(C - TChar('a') + TChar('A')) : C;
}

template <class TChar>
std::basic_string<TChar> AsciiUpperCase(std::basic_string<TChar> Text) {
  for (TChar& C : Text) C = AsciiUpperCase(C);
  return Text;
}

}  // namespace fp
