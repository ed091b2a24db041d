#include "crc32c.h"

#include <array>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#define FP_CRC32C_X86 1
#endif

namespace {

constexpr std::uint32_t ReflectedPolynomial = 0x82F63B78;

// Slicing by eight: Tables[k][b] is the CRC of byte b followed by k zero bytes.
using TTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr TTables MakeTables() {
  TTables Tables{};
  for (std::uint32_t Byte = 0; Byte < 256; ++Byte) {
    std::uint32_t Crc = Byte;
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ ((Crc & 1) ? ReflectedPolynomial : 0);
    Tables[0][Byte] = Crc;
  }
  for (std::size_t Slice = 1; Slice < 8; ++Slice)
    for (std::size_t Byte = 0; Byte < 256; ++Byte) {
      const std::uint32_t Previous = Tables[Slice - 1][Byte];
      Tables[Slice][Byte] = (Previous >> 8) ^ Tables[0][Previous & 0xFF];
    }
  return Tables;
}

constexpr TTables Tables = MakeTables();

// The state here is the raw register (no initial or final XOR).
std::uint32_t UpdateTable(std::uint32_t Crc, const std::uint8_t* Data, std::size_t Size) {
  while (Size >= 8) {
    std::uint32_t Low, High;
    std::memcpy(&Low, Data, 4);
    std::memcpy(&High, Data + 4, 4);
    // The archive is little-endian and so is every machine we build for; the words are read
    // in that order.
    Low ^= Crc;
    Crc = Tables[7][Low & 0xFF] ^ Tables[6][(Low >> 8) & 0xFF] ^ Tables[5][(Low >> 16) & 0xFF] ^
          Tables[4][Low >> 24] ^ Tables[3][High & 0xFF] ^ Tables[2][(High >> 8) & 0xFF] ^
          Tables[1][(High >> 16) & 0xFF] ^ Tables[0][High >> 24];
    Data += 8;
    Size -= 8;
  }
  while (Size--) Crc = (Crc >> 8) ^ Tables[0][(Crc ^ *Data++) & 0xFF];
  return Crc;
}

#ifdef FP_CRC32C_X86
__attribute__((target("sse4.2"))) std::uint32_t UpdateHardware(std::uint32_t Crc,
                                                               const std::uint8_t* Data,
                                                               std::size_t Size) {
#if defined(__x86_64__)
  std::uint64_t Wide = Crc;
  while (Size >= 8) {
    std::uint64_t Word;
    std::memcpy(&Word, Data, 8);
    Wide = _mm_crc32_u64(Wide, Word);
    Data += 8;
    Size -= 8;
  }
  Crc = static_cast<std::uint32_t>(Wide);
#else
  // 32-bit code has no 64-bit form of the instruction; two 32-bit steps per eight bytes keep
  // the loop as short.
  while (Size >= 8) {
    std::uint32_t Low, High;
    std::memcpy(&Low, Data, 4);
    std::memcpy(&High, Data + 4, 4);
    Crc = _mm_crc32_u32(_mm_crc32_u32(Crc, Low), High);
    Data += 8;
    Size -= 8;
  }
#endif
  while (Size--) Crc = _mm_crc32_u8(Crc, *Data++);
  return Crc;
}

bool HasSse42() {
  unsigned Eax, Ebx, Ecx, Edx;
  if (!__get_cpuid(1, &Eax, &Ebx, &Ecx, &Edx)) return false;
  return (Ecx & bit_SSE4_2) != 0;
}
#endif

using TUpdate = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

TUpdate ChooseUpdate() {
#ifdef FP_CRC32C_X86
  if (HasSse42()) return UpdateHardware;
#endif
  return UpdateTable;
}

TUpdate Update() {
  static const TUpdate Chosen = ChooseUpdate();
  return Chosen;
}

}  // namespace

std::uint32_t Crc32c(std::uint32_t Crc, const void* Data, std::size_t Size) {
  return ~Update()(~Crc, static_cast<const std::uint8_t*>(Data), Size);
}

bool Crc32cUsesHardware() { return Update() != UpdateTable; }

std::uint32_t Crc32cByTable(std::uint32_t Crc, const void* Data, std::size_t Size) {
  return ~UpdateTable(~Crc, static_cast<const std::uint8_t*>(Data), Size);
}
