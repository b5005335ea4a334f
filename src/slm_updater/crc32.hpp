#pragma once
// CRC-32 of ZIP and zlib: the check both ends of a firmware transfer compute (the client over
// what it sends, the simulated bootloader over what it took). Pure, any thread.
#include <cstdint>
#include <span>

namespace slm {

// CRC-32 continued: crc32_continue(crc32_continue(0, a), b) is the CRC of a followed by b.
std::uint32_t crc32_continue(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace slm
