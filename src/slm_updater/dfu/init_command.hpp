#pragma once
// The init packet of a Nordic Secure DFU package: a protocol-buffers message
//   Packet { Command command = 1; SignedCommand signed_command = 2; }
//   SignedCommand { Command command = 1; uint32 signature_type = 2; bytes signature = 3; }
//   Command { OpCode op_code = 1; InitCommand init = 2; }
//   InitCommand { uint32 fw_version = 1; uint32 hw_version = 2; repeated uint32 sd_req = 3
//                 (packed); FwType type = 4; uint32 sd_size = 5; uint32 bl_size = 6;
//                 uint32 app_size = 7; Hash hash = 8; bool is_debug = 9; }
//   Hash { HashType hash_type = 1; bytes hash = 2; }
// The codec is written by hand: eight varint/bytes fields do not justify a protobuf compiler
// in the build. The decoder accepts what any protobuf writer may produce (packed or unpacked
// sd_req, unknown fields, any field order).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace slm::dfu {

enum class FwType : std::uint32_t {
    APPLICATION = 0,
    SOFTDEVICE = 1,
    BOOTLOADER = 2,
    SOFTDEVICE_BOOTLOADER = 3,
    EXTERNAL_APPLICATION = 4,
};

enum class HashType : std::uint32_t { NO_HASH = 0, CRC = 1, SHA128 = 2, SHA256 = 3, SHA512 = 4 };

inline constexpr std::uint32_t OP_CODE_RESET = 0;
inline constexpr std::uint32_t OP_CODE_INIT = 1;

struct InitHash {
    HashType hash_type = HashType::SHA256;
    std::vector<std::uint8_t> hash;  // SHA-256: the digest in reversed (little-endian) order
    bool operator==(const InitHash&) const = default;
};

struct InitCommand {
    std::optional<std::uint32_t> fw_version;
    std::optional<std::uint32_t> hw_version;
    std::vector<std::uint32_t> sd_req;
    std::optional<FwType> type;
    std::optional<std::uint32_t> sd_size;
    std::optional<std::uint32_t> bl_size;
    std::optional<std::uint32_t> app_size;
    std::optional<InitHash> hash;
    std::optional<bool> is_debug;
    bool operator==(const InitCommand&) const = default;
};

// What a decoded init packet holds. `is_signed` is true when the command came inside a
// SignedCommand; the signature itself is kept but not checked here.
struct InitPacket {
    std::optional<std::uint32_t> op_code;
    std::optional<InitCommand> init;
    bool is_signed = false;
    std::optional<std::uint32_t> signature_type;
    std::vector<std::uint8_t> signature;
};

// A malformed init packet (truncated field, bad wire type, value out of range).
class InitPacketError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Packet{ command: Command{ op_code: INIT, init } }: the unsigned form.
std::vector<std::uint8_t> encode_init_packet(const InitCommand& init);

// Throws InitPacketError.
InitPacket decode_init_packet(std::span<const std::uint8_t> bytes);
// The init command `bytes` hold, or nothing when they hold none or cannot be read (the
// bootloader judges them; a reader that only looks at them does not).
std::optional<InitCommand> init_command_of(std::span<const std::uint8_t> bytes);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// The init command of an application image as Nordic's package tools write it for a package
// without signature: type APPLICATION, sd_size and bl_size 0, app_size, SHA-256 reversed.
InitCommand make_application_init_command(std::span<const std::uint8_t> image,
                                          std::uint32_t fw_version, std::uint32_t hw_version,
                                          std::vector<std::uint32_t> sd_req);

// The init command of a SoftDevice and/or bootloader image as Nordic's package tool writes it:
// `type` SOFTDEVICE, BOOTLOADER or SOFTDEVICE_BOOTLOADER; sd_size and bl_size (a combined image
// is the SoftDevice followed by the bootloader, `sd_size` bytes of it the SoftDevice); app_size
// 0; SHA-256 reversed. fw_version is the bootloader's version (Nordic's tool writes 0xFFFFFFFF
// for a SoftDevice alone).
InitCommand make_system_init_command(std::span<const std::uint8_t> image, FwType type,
                                     std::uint32_t sd_size, std::uint32_t fw_version,
                                     std::uint32_t hw_version, std::vector<std::uint32_t> sd_req);

}  // namespace slm::dfu
