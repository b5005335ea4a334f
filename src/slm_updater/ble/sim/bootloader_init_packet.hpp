#pragma once
// The simulated bootloader's own reading of an init packet (Nordic's dfu-cc protobuf), and
// SHA-256 for its post-validation. The simulator is an independent peer: nothing here is
// shared with the DFU client.
//
// Wire form read (proto2, unknown fields skipped):
//   Packet        { 1: Command command; 2: SignedCommand signed_command }
//   SignedCommand { 1: Command command; 2: signature_type; 3: bytes signature }
//   Command       { 1: op_code (1 = INIT); 2: InitCommand init }
//   InitCommand   { 1: fw_version; 2: hw_version; 3: repeated sd_req (packed or not); 4: type;
//                   5: sd_size; 6: bl_size; 7: app_size; 8: Hash hash; 9: is_debug }
//   Hash          { 1: hash_type (3 = SHA-256); 2: bytes hash }
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace slm::ble::sim {

inline constexpr std::uint32_t FW_TYPE_APPLICATION = 0;
inline constexpr std::uint32_t FW_TYPE_SOFTDEVICE = 1;
inline constexpr std::uint32_t FW_TYPE_BOOTLOADER = 2;
inline constexpr std::uint32_t FW_TYPE_SOFTDEVICE_BOOTLOADER = 3;  // the two bits together
inline constexpr std::uint32_t HASH_TYPE_SHA256 = 3;
inline constexpr std::uint32_t SD_REQ_ANY = 0xFFFE;

struct InitCommand {
    std::uint32_t fw_version = 0;
    std::uint32_t hw_version = 0;
    std::vector<std::uint32_t> sd_req;
    std::uint32_t type = FW_TYPE_APPLICATION;
    std::uint32_t sd_size = 0;
    std::uint32_t bl_size = 0;
    std::uint32_t app_size = 0;
    std::uint32_t hash_type = 0;
    std::vector<std::uint8_t> hash;  // as stored: the digest in reversed byte order
    bool is_debug = false;
};

struct InitPacket {
    InitCommand init;
    bool is_signed = false;
    std::uint32_t signature_type = 0;
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> signed_command;  // the Command's bytes the signature covers
};

// nullopt when the bytes are not a well-formed packet holding an INIT command.
std::optional<InitPacket> decode_init_packet(std::span<const std::uint8_t> bytes);

// Builds an unsigned init packet (Packet.command) for an application image: fw_version,
// hw_version, sd_req, type, app_size and the SHA-256 of `image` stored reversed. For tests and
// demo worlds that need a package the simulated band accepts.
std::vector<std::uint8_t> encode_init_packet(const InitCommand& init);

// The simulated bootloader's signature: it stands for Nordic's ECDSA P-256 over the Command,
// checked against the public key the bootloader was built with, by a SHA-256 of the signer's
// `key` and the Command's bytes (a package signed with another key does not verify).
std::vector<std::uint8_t> sim_signature(std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> command);
// A signed init packet (Packet.signed_command, ECDSA_P256_SHA256) of `init`, signed with `key`.
std::vector<std::uint8_t> encode_signed_init_packet(const InitCommand& init,
                                                    std::span<const std::uint8_t> key);
InitCommand init_command_for(std::span<const std::uint8_t> image, std::uint32_t fw_version,
                             std::uint32_t hw_version = 52,
                             std::vector<std::uint32_t> sd_req = {0x0101});

// The SoftDevice's information structure, as the bootloader reads it from a received SoftDevice
// (the image starts right after the MBR: the structure lies at offset 0x2000 of the image).
inline constexpr std::uint32_t SD_INFO_OFFSET = 0x2000;
inline constexpr std::uint32_t SD_MAGIC_NUMBER = 0x51B1E5DB;
inline constexpr std::uint32_t MBR_SIZE = 0x1000;
inline constexpr std::uint32_t SD_INFO_END = SD_INFO_OFFSET + 0x18;
struct SoftDeviceInfo {
    std::uint32_t magic = 0;
    std::uint32_t size = 0;     // the SoftDevice's end address (the MBR included)
    std::uint16_t fwid = 0;     // what an init packet's sd_req names
    std::uint32_t family = 0;   // the SoftDevice variant (132 for S132, 140 for S140)
    std::uint32_t version = 0;  // major * 1000000 + minor * 1000 + bugfix
};
// nullopt when the image is too short to hold the structure.
std::optional<SoftDeviceInfo> read_softdevice_info(std::span<const std::uint8_t> image);
// Writes the structure into `image` (at least SD_INFO_END bytes), for tests and demo packages.
void write_softdevice_info(std::vector<std::uint8_t>& image, std::uint16_t fwid,
                           std::uint32_t version, std::uint32_t family = 132);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(std::span<const std::uint8_t> data);

}  // namespace slm::ble::sim
