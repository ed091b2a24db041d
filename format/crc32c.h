#pragma once
// CRC-32C (Castagnoli), the checksum of the archive file. Any thread.
//
// Parameters: polynomial 0x1EDC6F41 (reflected 0x82F63B78), input and output reflected,
// initial value 0xFFFFFFFF, final XOR 0xFFFFFFFF. Check value: Crc32c("123456789") is
// 0xE3069283. Chosen once, at run time, by what the processor has: carry-less multiplication
// (PCLMULQDQ) for long pieces with the SSE4.2 crc32 instruction for the rest, or the crc32
// instruction alone, or a table; all give the same values.

#include <cstddef>
#include <cstdint>

namespace fp {

// The CRC of the bytes fed so far, carried between calls: start with 0 and pass each result
// back with the next piece. Crc32c(Crc32c(0, A), B) equals the CRC of A followed by B.
std::uint32_t Crc32c(std::uint32_t Crc, const void* Data, std::size_t Size);

// The CRC of A followed by B, from the CRC of A, the CRC of B and the length of B, without
// reading any byte again. It follows that the CRC of a stream after a stretch R that stood, in
// another stream, between points with CRCs Before and After is
// Crc32cCombine(Crc ^ Before, After, R's length): how a rewrite carries unchanged bytes over.
std::uint32_t Crc32cCombine(std::uint32_t CrcA, std::uint32_t CrcB, std::uint64_t LengthB);

// The path in use, in words (reported by the benchmark).
const char* Crc32cMethod();

// The table path alone, whatever the processor; the tests hold the two paths against each other.
std::uint32_t Crc32cByTable(std::uint32_t Crc, const void* Data, std::size_t Size);

}  // namespace fp
