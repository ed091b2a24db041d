#include "format/crc32c.h"

#include <array>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#include <wmmintrin.h>
#define FP_CRC32C_X86 1
#endif

namespace fp {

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

// Polynomials modulo P in the reflected form of the table: bit 31 is the coefficient of x^0.
constexpr std::uint32_t MultiplyModP(std::uint32_t A, std::uint32_t B) {
  std::uint32_t Bit = 1u << 31, Product = 0;
  for (; Bit; Bit >>= 1) {
    if (A & Bit) Product ^= B;
    B = (B & 1) ? (B >> 1) ^ ReflectedPolynomial : B >> 1;
  }
  return Product;
}

// Powers[k] is x^(2^k) mod P, for every k a 64-bit count of bits can ask for.
using TPowers = std::array<std::uint32_t, 67>;
constexpr TPowers MakePowers() {
  TPowers Table{};
  Table[0] = 1u << 30;  // x^1
  for (std::size_t K = 1; K < Table.size(); ++K)
    Table[K] = MultiplyModP(Table[K - 1], Table[K - 1]);
  return Table;
}

constexpr TPowers Powers = MakePowers();

// x^N mod P.
constexpr std::uint32_t XPowerModP(std::uint64_t N) {
  std::uint32_t Result = 1u << 31;  // x^0
  for (std::size_t K = 0; N; N >>= 1, ++K)
    if (N & 1) Result = MultiplyModP(Powers[K], Result);
  return Result;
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

// Folding with carry-less multiplication, four 16-byte lanes at a time, for long pieces: on
// some processors the crc32 instruction retires only one every few cycles, and this path is
// several times faster. The lanes are reflected polynomials (the first byte's lowest bit is
// the highest power). A lane A = Low x^64 + High, D bits ahead of where it is folded into, is
// worth Low x^(64+D) + High x^D there, and modulo P that is two products of 64 by 32 bits.
// A carry-less product of two reflected operands comes out one power short, so the constants
// are x^(64+D-1) and x^(D-1) mod P, placed in the upper half of a 64-bit operand.
constexpr std::uint64_t FoldConstant(std::uint64_t Power) {
  return std::uint64_t{XPowerModP(Power)} << 32;
}

#define FP_FOLDING __attribute__((target("sse4.2,pclmul")))

FP_FOLDING inline __m128i Load(const std::uint8_t* At) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(At));
}

// Lane moved ahead by the distance Constants stand for, and added to Next.
FP_FOLDING inline __m128i Fold(__m128i Lane, __m128i Constants, __m128i Next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(Lane, Constants, 0x00),
                                     _mm_clmulepi64_si128(Lane, Constants, 0x11)),
                       Next);
}

FP_FOLDING inline __m128i Pair(std::uint64_t ForLow, std::uint64_t ForHigh) {
  return _mm_set_epi64x(static_cast<long long>(ForHigh), static_cast<long long>(ForLow));
}

// force_align_arg_pointer: 32-bit Windows gives a 4-byte aligned stack, and vector spills
// need 16.
__attribute__((target("sse4.2,pclmul"), force_align_arg_pointer)) std::uint32_t UpdateFolding(
    std::uint32_t Crc, const std::uint8_t* Data, std::size_t Size) {
  if (Size < 256) return UpdateHardware(Crc, Data, Size);
  const __m128i By64Bytes = Pair(FoldConstant(64 + 512 - 1), FoldConstant(512 - 1));
  const __m128i By16Bytes = Pair(FoldConstant(64 + 128 - 1), FoldConstant(128 - 1));

  // The register enters as the first four bytes' partner, as in the byte-wise algorithm.
  __m128i Lane0 = _mm_xor_si128(Load(Data), _mm_cvtsi32_si128(static_cast<int>(Crc)));
  __m128i Lane1 = Load(Data + 16), Lane2 = Load(Data + 32), Lane3 = Load(Data + 48);
  Data += 64;
  Size -= 64;
  while (Size >= 64) {
    Lane0 = Fold(Lane0, By64Bytes, Load(Data));
    Lane1 = Fold(Lane1, By64Bytes, Load(Data + 16));
    Lane2 = Fold(Lane2, By64Bytes, Load(Data + 32));
    Lane3 = Fold(Lane3, By64Bytes, Load(Data + 48));
    Data += 64;
    Size -= 64;
  }
  __m128i Rest = Fold(Fold(Fold(Lane0, By16Bytes, Lane1), By16Bytes, Lane2), By16Bytes, Lane3);
  while (Size >= 16) {
    Rest = Fold(Rest, By16Bytes, Load(Data));
    Data += 16;
    Size -= 16;
  }
  // What is left is congruent to everything so far: its CRC from a zero register is the
  // register after everything so far.
  alignas(16) std::uint8_t Remainder[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(Remainder), Rest);
  return UpdateHardware(UpdateHardware(0, Remainder, sizeof Remainder), Data, Size);
}

struct TCpu {
  bool Sse42 = false, Pclmul = false;
};

TCpu Cpu() {
  TCpu Found;
  unsigned Eax, Ebx, Ecx, Edx;
  if (!__get_cpuid(1, &Eax, &Ebx, &Ecx, &Edx)) return Found;
  Found.Sse42 = (Ecx & bit_SSE4_2) != 0;
  Found.Pclmul = (Ecx & bit_PCLMUL) != 0;
  return Found;
}
#endif

using TUpdate = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

TUpdate ChooseUpdate() {
#ifdef FP_CRC32C_X86
  const TCpu Has = Cpu();
  if (Has.Sse42 && Has.Pclmul) return UpdateFolding;
  if (Has.Sse42) return UpdateHardware;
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

std::uint32_t Crc32cCombine(std::uint32_t CrcA, std::uint32_t CrcB, std::uint64_t LengthB) {
  // Appending LengthB bytes multiplies A's CRC by x^(8 LengthB); B's CRC adds the rest.
  std::uint32_t Shift = 1u << 31;  // x^0
  for (std::size_t K = 3; LengthB; LengthB >>= 1, ++K)
    if (LengthB & 1) Shift = MultiplyModP(Powers[K], Shift);
  return MultiplyModP(Shift, CrcA) ^ CrcB;
}

const char* Crc32cMethod() {
#ifdef FP_CRC32C_X86
  if (Update() == UpdateFolding)
    return "carry-less folding (PCLMULQDQ) and the SSE4.2 crc32 instruction";
  if (Update() == UpdateHardware) return "the SSE4.2 crc32 instruction";
#endif
  return "a table";
}

std::uint32_t Crc32cByTable(std::uint32_t Crc, const void* Data, std::size_t Size) {
  return ~UpdateTable(~Crc, static_cast<const std::uint8_t*>(Data), Size);
}

}  // namespace fp
