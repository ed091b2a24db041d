#pragma once
// CRC-32C (Castagnoli), the checksum of the archive file. Any thread.
//
// Parameters: polynomial 0x1EDC6F41 (reflected 0x82F63B78), input and output reflected,
// initial value 0xFFFFFFFF, final XOR 0xFFFFFFFF. Check value: Crc32c("123456789") is
// 0xE3069283. Uses the SSE4.2 crc32 instruction when the processor has it (chosen once, at
// run time) and a table otherwise; both give the same values.

#include <cstddef>
#include <cstdint>

// The CRC of the bytes fed so far, carried between calls: start with 0 and pass each result
// back with the next piece. Crc32c(Crc32c(0, A), B) equals the CRC of A followed by B.
std::uint32_t Crc32c(std::uint32_t Crc, const void* Data, std::size_t Size);

// Whether the hardware path is in use (reported by the benchmark).
bool Crc32cUsesHardware();

// The table path alone, whatever the processor; the tests hold the two paths against each other.
std::uint32_t Crc32cByTable(std::uint32_t Crc, const void* Data, std::size_t Size);
