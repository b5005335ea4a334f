#pragma once
// The simulated band's Secure DFU bootloader: the object handling of Nordic's nRF5 SDK 15–17
// bootloader as a DFU controller sees it, without any I/O. Control-point request bytes go in,
// response notifications come out; packet bytes go in, packet receipts come out.
//
// Contract: not thread-safe; the owner (SimBand) serialises every call under its lock. The
// object is the bootloader's memory: the band keeps one while it runs its bootloader and
// drops it when it boots an application.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "slm_updater/ble/sim/bootloader_init_packet.hpp"

// The DFU protocol's opcodes, object types and result codes, as they travel.
namespace slm::ble::sim::dfu_wire {
inline constexpr std::uint8_t OP_PROTOCOL_VERSION = 0x00;
inline constexpr std::uint8_t OP_CREATE = 0x01;
inline constexpr std::uint8_t OP_SET_PRN = 0x02;
inline constexpr std::uint8_t OP_CALC_CRC = 0x03;
inline constexpr std::uint8_t OP_EXECUTE = 0x04;
inline constexpr std::uint8_t OP_SELECT = 0x06;
inline constexpr std::uint8_t OP_MTU_GET = 0x07;
inline constexpr std::uint8_t OP_PING = 0x09;
inline constexpr std::uint8_t OP_HW_VERSION = 0x0A;
inline constexpr std::uint8_t OP_FW_VERSION = 0x0B;
inline constexpr std::uint8_t OP_RESPONSE = 0x60;

inline constexpr std::uint8_t OBJ_COMMAND = 0x01;
inline constexpr std::uint8_t OBJ_DATA = 0x02;

inline constexpr std::uint8_t RES_SUCCESS = 0x01;
inline constexpr std::uint8_t RES_OP_CODE_NOT_SUPPORTED = 0x02;
inline constexpr std::uint8_t RES_INVALID_PARAMETER = 0x03;
inline constexpr std::uint8_t RES_INSUFFICIENT_RESOURCES = 0x04;
inline constexpr std::uint8_t RES_INVALID_OBJECT = 0x05;
inline constexpr std::uint8_t RES_UNSUPPORTED_TYPE = 0x07;
inline constexpr std::uint8_t RES_OPERATION_NOT_PERMITTED = 0x08;
inline constexpr std::uint8_t RES_OPERATION_FAILED = 0x0A;
inline constexpr std::uint8_t RES_EXT_ERROR = 0x0B;

// Extended error codes (third byte after RES_EXT_ERROR).
inline constexpr std::uint8_t EXT_INIT_COMMAND_INVALID = 0x04;
inline constexpr std::uint8_t EXT_FW_VERSION_FAILURE = 0x05;
inline constexpr std::uint8_t EXT_HW_VERSION_FAILURE = 0x06;
inline constexpr std::uint8_t EXT_SD_VERSION_FAILURE = 0x07;
inline constexpr std::uint8_t EXT_SIGNATURE_MISSING = 0x08;
inline constexpr std::uint8_t EXT_WRONG_HASH_TYPE = 0x09;
inline constexpr std::uint8_t EXT_VERIFICATION_FAILED = 0x0C;
inline constexpr std::uint8_t EXT_INSUFFICIENT_SPACE = 0x0D;
}  // namespace slm::ble::sim::dfu_wire

namespace slm::ble::sim {

using DfuBytes = std::vector<std::uint8_t>;

// How this particular bootloader build behaves.
struct BootloaderSettings {
    std::uint32_t command_max_size = 512;  // 256 on SDKs before 15
    std::uint32_t data_max_size = 4096;    // one flash page
    // SDK 15.3+: Execute of an object already executed answers SUCCESS and changes nothing;
    // some older bootloaders answered OPERATION_NOT_PERMITTED.
    bool reexecute_succeeds = true;
    std::uint32_t hw_version = 52;
    // The running SoftDevice (its FWID, what sd_req names) and its version (major * 1000000 +
    // minor * 1000 + bugfix); a band's world keeps them across updates.
    std::uint32_t softdevice_id = 0x0101;  // S132 v7.x
    std::uint32_t softdevice_version = 7002000;
    // The running SoftDevice's variant (its information structure's SD_ID): a SoftDevice of
    // another variant is refused at its final Execute.
    std::uint32_t softdevice_family = 132;
    // The running bootloader's version (the settings page's bootloader_version): a bootloader
    // image must be newer.
    std::uint32_t bootloader_version = 1;
    // The bootloader's own flash area: a larger bootloader image is refused
    // (INSUFFICIENT_RESOURCES), as Nordic's BOOTLOADER_SIZE check does.
    std::uint32_t bootloader_max_size = 0x6000;
    bool check_hw_version = true;
    bool check_sd_req = true;
    bool check_fw_version = true;    // downgrade prevention for applications
    bool require_signature = false;  // true: an unsigned Packet.command is refused
    // The key the bootloader was built with (sim_signature): a signed init packet whose
    // signature it does not verify is refused (VERIFICATION_FAILED). Empty: no key, a signature
    // is not checked.
    std::vector<std::uint8_t> signing_key;
    std::uint32_t bank_size = 0x5C000;  // room for a received image (any kind)
    // Nordic's NRF_DFU_SAVE_PROGRESS_IN_FLASH: every executed data object is also recorded in
    // the settings page, so image progress survives a lost link and a restart. Off in
    // Nordic's SDK, and here by default: then only the executed init packet survives.
    bool save_progress_in_flash = false;
};

// The bootloader's settings page in flash, with the bank that holds the received image: what
// survives a lost link, a reset and a power cycle. Written when an init packet is executed
// and (with save_progress_in_flash) when a data object is executed; emptied when the final
// Execute has decided. Owned by the band, handed to each bootloader run.
struct DfuSettingsPage {
    DfuBytes init_packet;           // the executed init packet; empty when none
    std::uint32_t data_offset = 0;  // recorded image progress (an executed boundary)
    std::uint32_t data_crc = 0;
    DfuBytes image;  // the bank's first data_offset bytes
};

// What the final Execute decided. The band resets right after answering, either way.
struct DfuOutcome {
    bool ok = false;
    std::uint8_t ext_error = 0;  // on failure (0 with a plain INVALID_OBJECT)
    DfuBytes image;              // the received image
    Sha256Digest sha256{};       // its digest (checked against the init packet's)
    std::uint32_t fw_version = 0;
    std::uint32_t type = FW_TYPE_APPLICATION;  // what the image is (the init packet's type)
    std::uint32_t sd_size = 0, bl_size = 0;
    // With a SoftDevice: the new SoftDevice's FWID and version (from its information structure),
    // and whether its major version differs from the running one's, which invalidates the
    // application (it may not run on the new SoftDevice).
    std::uint16_t sd_fwid = 0;
    std::uint32_t sd_version = 0;
    bool invalidates_app = false;
};

class DfuBootloader {
  public:
    // Starts from what `page` holds (a fresh, empty page when none is given).
    explicit DfuBootloader(BootloaderSettings settings = {}, std::uint32_t installed_fw_version = 0,
                           std::shared_ptr<DfuSettingsPage> page = nullptr);

    // One control-point write → its response notification (0x60, opcode, result, payload).
    DfuBytes control_point(std::span<const std::uint8_t> request);
    // One packet-characteristic write → a packet receipt when one is due (every N packets,
    // N as set with Set PRN; also on a failed write when it falls on a receipt).
    std::optional<DfuBytes> packet(std::span<const std::uint8_t> data);

    // The link went away: the bootloader falls back to its settings page. What lived only in
    // RAM is lost (image progress not recorded there, a partly received or unexecuted command
    // object, the receipt interval); the executed init packet stays.
    void link_lost();

    // Set by the Execute that completed the image (successful or not).
    const std::optional<DfuOutcome>& outcome() const { return outcome_; }
    // Hands the outcome over (the bootloader ends with it: the band restarts).
    std::optional<DfuOutcome> take_outcome() { return std::exchange(outcome_, std::nullopt); }

    // ---- observers for tests and the band ----
    bool init_command_valid() const { return init_valid_; }
    const std::optional<InitPacket>& init_packet() const { return init_; }
    std::uint32_t command_offset() const { return static_cast<std::uint32_t>(cmd_buf_.size()); }
    std::uint32_t data_offset() const { return offset_; }
    std::uint32_t data_executed_offset() const { return offset_last_; }
    // The object type that packet writes go to (set by Select and Create).
    std::uint8_t current_object() const { return cur_type_; }
    // Offset within the current object type's stream, where the next packet byte lands.
    std::uint32_t current_offset() const;
    std::uint64_t pages_erased() const { return pages_erased_; }
    std::uint64_t bytes_stored() const { return bytes_stored_; }

  private:
    DfuBytes answer(std::uint8_t op, std::uint8_t result) const;
    DfuBytes ext_error(std::uint8_t op, std::uint8_t ext) const;
    DfuBytes select(std::uint8_t type);
    DfuBytes create(std::uint8_t type, std::uint32_t size);
    DfuBytes calc_crc();
    DfuBytes execute();
    DfuBytes execute_command();
    DfuBytes execute_data();
    std::uint8_t write(std::span<const std::uint8_t> data);  // result code
    // 0 when the init packet passes; else the extended error code.
    std::uint8_t prevalidate(const InitPacket& p) const;
    // The size of the image an init command announces (app_size, or sd_size + bl_size by its
    // type); 0 when it announces none.
    static std::uint32_t update_size(const InitCommand& c);
    void reset_progress();
    void load_page();      // RAM state from the settings page
    void store_page();     // the settings page from RAM state (executed state only)
    void clear_command();  // the command object and its CRC
    void clear_data();     // the data image received so far (RAM)

    BootloaderSettings s_;
    std::uint32_t installed_fw_version_;
    std::shared_ptr<DfuSettingsPage> page_;
    std::uint8_t cur_type_ = dfu_wire::OBJ_COMMAND;

    // Receipts.
    std::uint16_t prn_ = 0;
    std::uint16_t prn_left_ = 0;

    // Command object (the init packet).
    std::uint32_t cmd_size_ = 0;
    DfuBytes cmd_buf_;
    std::uint32_t cmd_crc_ = 0;
    bool init_valid_ = false;
    std::optional<InitPacket> init_;
    std::uint32_t fw_size_req_ = 0;

    // Data objects (the image).
    std::uint32_t data_obj_size_ = 0;  // created size of the open object; 0 when none
    std::uint32_t offset_ = 0, crc_ = 0;
    std::uint32_t offset_last_ = 0, crc_last_ = 0;
    DfuBytes image_;

    std::optional<DfuOutcome> outcome_;
    std::uint64_t pages_erased_ = 0;
    std::uint64_t bytes_stored_ = 0;
};

}  // namespace slm::ble::sim
