#pragma once
// The header that demo firmware images for the simulated band carry at offset 0, so that the
// band can behave like the firmware it was last written with. Images without it (any real
// application) run as "unknown" firmware with the defaults below.
//
// Layout (32 bytes, little-endian):
//   0  8  magic "SLMDEMO1"
//   8 12  version text, UTF-8, NUL-padded (e.g. "2.3.0")
//  20  1  stream format: 0 = text packets, 1 = 32-byte binary frames
//  21  2  frame rate in Hz
//  23  1  flags: bit 0 = knows the power-off command "+off"
//  24  8  reserved, zero
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace slm::ble::sim {

struct DemoFirmware {
    std::string version = "unknown";
    enum class Stream : std::uint8_t { text = 0, binary = 1 } stream = Stream::text;
    std::uint16_t frame_rate_hz = 50;
    bool knows_power_off = true;
};

inline constexpr std::size_t DEMO_HEADER_SIZE = 32;

std::vector<std::uint8_t> encode_demo_header(const DemoFirmware& fw);
// nullopt when the image does not start with a valid header.
std::optional<DemoFirmware> decode_demo_header(std::span<const std::uint8_t> image);

}  // namespace slm::ble::sim
