#pragma once
// Pure decisions of the object transfer: packet size, running CRC-32, where to resume on a
// bootloader that already holds part of the data, and the texts the transfer reports.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "slm_updater/crc32.hpp"

namespace slm::dfu {

// The running CRC-32 of the objects (slm_updater/crc32.hpp), as the bootloader computes it.
using slm::crc32_continue;

// Packet size for a link: the larger of (MTU - 3) and 20; an unknown or zero MTU counts as 23.
std::size_t chunk_size_for_mtu(std::optional<int> mtu);
// The MTU figure logged for a link (23 when unknown or zero).
int effective_mtu(std::optional<int> mtu);

// What to do with the state that Select reported for an object type.
struct ResumeDecision {
    enum class Row {
        foreign_data = 1,
        fresh = 2,
        re_execute = 3,
        rebuild_object = 4,
        mismatch = 5,
        // The bootloader holds another package's init packet: a new command object replaces
        // it (the bootloader then starts the whole update over).
        discard = 6
    };
    Row row = Row::fresh;
    std::uint32_t position = 0;     // where the next object starts
    std::uint32_t running_crc = 0;  // CRC-32 of data[0, position)
    std::string log_line;           // empty when nothing is logged
};

// `max_size` must be above 0 (the caller refuses a bootloader that reports 0). For the init
// packet (`command_object`), what would be foreign data or a mismatch is discarded instead:
// the init packet is one object, and creating it anew is what the bootloader expects.
ResumeDecision decide_resume(std::span<const std::uint8_t> data, std::uint32_t max_size,
                             std::uint32_t dev_offset, std::uint32_t dev_crc,
                             bool command_object = false);

// Whether `image` passes the check a bootloader makes after the last data object against the
// init packet: the SHA-256 (stored reversed) and, when given, the application size. False
// for an init packet that cannot be read or carries no SHA-256.
bool image_matches_init_packet(std::span<const std::uint8_t> init_packet,
                               std::span<const std::uint8_t> image);

// The line that says how much of the image a resumed transfer does not send again.
std::string skipped_bytes_line(std::uint32_t position, std::uint32_t total);

// The byte-count line after an object of the firmware image ends at `position`, or nullopt
// when none is due (it is due at the end and whenever position / max_size is a multiple of 4).
std::optional<std::string> byte_count_line(std::uint32_t position, std::uint32_t total,
                                           std::uint32_t max_size);

// Operator texts of the transfer.
std::string foreign_data_message();
std::string zero_object_size_message();
// The final Execute went unanswered as the link went down, and the band was then heard running
// its application (followed by " → " and the device).
std::string final_execute_unanswered_line();
std::string object_failed_message(const std::string& last_attempt_text);
// A packet was lost or corrupt: the rest of the flash takes a receipt after every packet.
std::string every_packet_line();
// A packet was lost or corrupt: the rest of the flash takes a receipt after every `prn` packets.
std::string fewer_packets_line(int prn);
// The receipt interval after a failure at `prn`: half of it (4 for 0, at least 1).
int slower_receipt_interval(int prn);
// A receipt did not come in time or disagreed, but the band holds every packet up to `offset`.
std::string receipt_lost_line(std::uint32_t offset);
std::string final_mismatch_text(std::uint32_t dev_off, std::uint32_t dev_crc, std::uint32_t exp_off,
                                std::uint32_t exp_crc);

}  // namespace slm::dfu
