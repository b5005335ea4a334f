#include "slm_updater/ble/sim/bootloader.hpp"

#include <algorithm>

#include "slm_updater/crc32.hpp"

namespace slm::ble::sim {

using namespace dfu_wire;

namespace {

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> b) {
    return slm::crc32_continue(crc, b);
}

void put_u32(DfuBytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Little-endian: 00 10 00 00 reads as 4096. The span must hold at least four bytes; control_point
// checks the request length before calling.
std::uint32_t get_u32(std::span<const std::uint8_t> b) {
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
           (std::uint32_t(b[3]) << 24);
}

}  // namespace

// Without a given page it makes its own, so page_ is never null and the other methods use it
// unchecked. Loading at once lets a new bootloader run carry on from what an earlier one stored.
DfuBootloader::DfuBootloader(BootloaderSettings settings, std::uint32_t installed_fw_version,
                             std::shared_ptr<DfuSettingsPage> page)
    : s_(settings),
      installed_fw_version_(installed_fw_version),
      page_(page ? std::move(page) : std::make_shared<DfuSettingsPage>()) {
    load_page();
}

void DfuBootloader::load_page() {
    init_valid_ = false;
    init_.reset();
    fw_size_req_ = 0;
    reset_progress();
    if (page_->init_packet.empty()) return;
    auto pkt = decode_init_packet(page_->init_packet);
    if (!pkt) return;  // a damaged page counts as empty
    // The command object is refilled too, so Select reports the packet's full offset and CRC, and
    // a repeated Execute passes the size check in execute_command.
    cmd_buf_ = page_->init_packet;
    cmd_size_ = static_cast<std::uint32_t>(cmd_buf_.size());
    cmd_crc_ = crc_update(0, cmd_buf_);
    init_valid_ = true;
    init_ = std::move(*pkt);
    fw_size_req_ = update_size(init_->init);
    image_.reserve(fw_size_req_);
    // Recorded progress counts only if it fits the announced image and matches the number of
    // stored bytes. Otherwise the init packet stays valid and the image starts again at 0.
    if (page_->data_offset <= fw_size_req_ && page_->image.size() == page_->data_offset) {
        offset_ = offset_last_ = page_->data_offset;
        crc_ = crc_last_ = page_->data_crc;
        image_ = page_->image;
    }
}

void DfuBootloader::store_page() {
    if (!init_valid_) {
        *page_ = DfuSettingsPage{};
        return;
    }
    page_->init_packet = cmd_buf_;
    page_->data_offset = offset_last_;
    page_->data_crc = crc_last_;
    // Copies up to the executed boundary only, so bytes of a still open object do not reach the
    // page. image_ must hold at least offset_last_ bytes here.
    page_->image.assign(image_.begin(), image_.begin() + offset_last_);
}

DfuBytes DfuBootloader::answer(std::uint8_t op, std::uint8_t result) const {
    return {OP_RESPONSE, op, result};
}

DfuBytes DfuBootloader::ext_error(std::uint8_t op, std::uint8_t ext) const {
    return {OP_RESPONSE, op, RES_EXT_ERROR, ext};
}

std::uint32_t DfuBootloader::current_offset() const {
    return cur_type_ == OBJ_DATA ? offset_ : command_offset();
}

void DfuBootloader::clear_command() {
    cmd_size_ = 0;
    cmd_buf_.clear();
    cmd_crc_ = 0;
}

void DfuBootloader::clear_data() {
    data_obj_size_ = 0;
    offset_ = crc_ = offset_last_ = crc_last_ = 0;
    image_.clear();
}

void DfuBootloader::reset_progress() {
    clear_command();
    clear_data();
}

// Setting prn_ to 0 turns receipts off until the next Set PRN. outcome_ and the two statistics
// counters are left as they are.
void DfuBootloader::link_lost() {
    prn_ = prn_left_ = 0;
    cur_type_ = OBJ_COMMAND;
    load_page();
}

DfuBytes DfuBootloader::control_point(std::span<const std::uint8_t> req) {
    if (req.empty()) return answer(0x00, RES_OP_CODE_NOT_SUPPORTED);
    const std::uint8_t op = req[0];
    switch (op) {
        case OP_CREATE:
            // The receipt counter restarts with every Create, accepted or not.
            prn_left_ = prn_;
            if (req.size() < 6) return answer(op, RES_INVALID_PARAMETER);
            // Set before create checks anything, so even a refused Create redirects later packets,
            // CRC requests and Executes to the named type.
            cur_type_ = req[1];
            return create(req[1], get_u32(req.subspan(2, 4)));
        case OP_SET_PRN:
            if (req.size() < 3) return answer(op, RES_INVALID_PARAMETER);
            prn_ = static_cast<std::uint16_t>(req[1] | (req[2] << 8));
            prn_left_ = prn_;
            return answer(op, RES_SUCCESS);
        case OP_CALC_CRC:
            return calc_crc();
        case OP_EXECUTE:
            return execute();
        case OP_SELECT:
            if (req.size() < 2) return answer(op, RES_INVALID_PARAMETER);
            cur_type_ = req[1];
            return select(req[1]);
        case OP_PROTOCOL_VERSION:
        case OP_MTU_GET:
        case OP_PING:
        case OP_HW_VERSION:
        case OP_FW_VERSION:
            // Known to the request handler; the BLE transport answers them without a payload.
            return answer(op, RES_SUCCESS);
        default:
            return answer(op, RES_OP_CODE_NOT_SUPPORTED);
    }
}

// Gives the controller what it needs to resume: maximum object size, offset and CRC. For data, the
// offset counts from the start of the image, not of the object, and includes bytes received but
// not yet executed.
DfuBytes DfuBootloader::select(std::uint8_t type) {
    DfuBytes r = answer(OP_SELECT, RES_SUCCESS);
    if (type == OBJ_COMMAND) {
        put_u32(r, s_.command_max_size);
        put_u32(r, command_offset());
        put_u32(r, cmd_crc_);
    } else if (type == OBJ_DATA) {
        put_u32(r, s_.data_max_size);
        put_u32(r, offset_);
        put_u32(r, crc_);
    } else {
        return answer(OP_SELECT, RES_INVALID_OBJECT);
    }
    return r;
}

DfuBytes DfuBootloader::create(std::uint8_t type, std::uint32_t size) {
    if (type == OBJ_COMMAND) {
        if (size == 0) return answer(OP_CREATE, RES_INVALID_PARAMETER);
        if (size > s_.command_max_size) return answer(OP_CREATE, RES_INSUFFICIENT_RESOURCES);
        // A new init packet starts the whole update over.
        init_valid_ = false;
        init_.reset();
        fw_size_req_ = 0;
        // Only RAM is reset here. The page keeps the earlier init packet until a new one is
        // executed, so a link lost before then brings the earlier one back.
        reset_progress();
        cmd_size_ = size;
        return answer(OP_CREATE, RES_SUCCESS);
    }
    if (type != OBJ_DATA) return answer(OP_CREATE, RES_INVALID_OBJECT);

    if (!init_valid_) return answer(OP_CREATE, RES_OPERATION_NOT_PERMITTED);
    if (size == 0) return answer(OP_CREATE, RES_INVALID_PARAMETER);
    const std::uint32_t page = s_.data_max_size;
    // Only the object that ends the image may be a partial page: an image of 10000 bytes with
    // 4096-byte pages takes 4096, 4096 and 1808. The sum is 64-bit because a huge requested size
    // would wrap in 32 bits and could look like a match.
    const bool last = std::uint64_t(offset_last_) + size == fw_size_req_;
    if (size % page != 0 && !last) return answer(OP_CREATE, RES_INVALID_PARAMETER);
    if (size > s_.data_max_size) return answer(OP_CREATE, RES_INSUFFICIENT_RESOURCES);
    if (std::uint64_t(offset_last_) + size > fw_size_req_)
        return answer(OP_CREATE, RES_OPERATION_NOT_PERMITTED);

    // Never continues a partial object: back to the last executed boundary.
    data_obj_size_ = size;
    // The CRC runs over the whole image, so it must go back together with the offset and the image
    // length. With 4096 bytes executed and 1000 more received, all three return to their state at
    // 4096.
    crc_ = crc_last_;
    offset_ = offset_last_;
    image_.resize(offset_last_);
    // Rounds up to whole pages: 1808 bytes count as one. Recreating an object counts its pages
    // again.
    pages_erased_ += (size + page - 1) / page;
    return answer(OP_CREATE, RES_SUCCESS);
}

DfuBytes DfuBootloader::calc_crc() {
    DfuBytes r = answer(OP_CALC_CRC, RES_SUCCESS);
    if (cur_type_ == OBJ_COMMAND) {
        put_u32(r, command_offset());
        put_u32(r, cmd_crc_);
    } else if (cur_type_ == OBJ_DATA) {
        put_u32(r, offset_);
        put_u32(r, crc_);
    } else {
        return answer(OP_CALC_CRC, RES_INVALID_OBJECT);
    }
    return r;
}

DfuBytes DfuBootloader::execute() {
    if (cur_type_ == OBJ_COMMAND) return execute_command();
    if (cur_type_ == OBJ_DATA) return execute_data();
    return answer(OP_EXECUTE, RES_INVALID_OBJECT);
}

// Sums in 64 bits so that oversized parts cannot wrap into a small, plausible size: 0xFFFFFFF0 +
// 0x20 exceeds 32 bits and gives 0, which prevalidate refuses.
std::uint32_t DfuBootloader::update_size(const InitCommand& c) {
    if (c.type == FW_TYPE_APPLICATION) return c.app_size;
    std::uint64_t n = 0;
    if (c.type & FW_TYPE_SOFTDEVICE) n += c.sd_size;
    if (c.type & FW_TYPE_BOOTLOADER) n += c.bl_size;
    return n > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(n);
}

// Nordic's nrf_dfu_validation_prevalidate, nrf_dfu_ver_validation_check, update_data_size_get
// and the bank check of update_data_addr_get, in their order. Returns 0 or the extended error;
// INSUFFICIENT_RESOURCES (a plain result, not an extended error) comes back as 0xFF.
std::uint8_t DfuBootloader::prevalidate(const InitPacket& p) const {
    const InitCommand& c = p.init;
    if (!p.is_signed && s_.require_signature) return EXT_SIGNATURE_MISSING;
    // nrf_dfu_validation_signature_check: a signature that the built-in key does not verify.
    if (p.is_signed && !s_.signing_key.empty() &&
        p.signature != sim_signature(s_.signing_key, p.signed_command))
        return EXT_VERIFICATION_FAILED;
    if (c.type > FW_TYPE_SOFTDEVICE_BOOTLOADER) return EXT_INIT_COMMAND_INVALID;
    if (s_.check_hw_version && c.hw_version != s_.hw_version) return EXT_HW_VERSION_FAILURE;
    if (s_.check_sd_req) {
        const bool any = std::find(c.sd_req.begin(), c.sd_req.end(), SD_REQ_ANY) != c.sd_req.end();
        const bool ours =
            std::find(c.sd_req.begin(), c.sd_req.end(), s_.softdevice_id) != c.sd_req.end();
        if (!any && !ours) return EXT_SD_VERSION_FAILURE;
    }
    if (c.type == FW_TYPE_APPLICATION || c.type == FW_TYPE_SOFTDEVICE) {
        // An application (and a SoftDevice alone) against the application's version.
        if (s_.check_fw_version && c.fw_version < installed_fw_version_)
            return EXT_FW_VERSION_FAILURE;
    } else if (c.fw_version <= s_.bootloader_version) {
        // A bootloader must be newer than the running one, whatever the build allows for
        // applications.
        return EXT_FW_VERSION_FAILURE;
    }
    if (c.hash_type != HASH_TYPE_SHA256 || c.hash.size() != 32) return EXT_WRONG_HASH_TYPE;
    if ((c.type & FW_TYPE_BOOTLOADER) && c.bl_size > s_.bootloader_max_size) return 0xFF;
    const std::uint32_t size = update_size(c);
    if (size == 0) return EXT_INIT_COMMAND_INVALID;
    if (size > s_.bank_size) return EXT_INSUFFICIENT_SPACE;
    return 0;
}

DfuBytes DfuBootloader::execute_command() {
    // This refusal keeps the buffer, so the controller can send the missing bytes and execute
    // again.
    if (command_offset() != cmd_size_) return answer(OP_EXECUTE, RES_OPERATION_NOT_PERMITTED);
    if (init_valid_)
        return answer(OP_EXECUTE,
                      s_.reexecute_succeeds ? RES_SUCCESS : RES_OPERATION_NOT_PERMITTED);
    auto pkt = decode_init_packet(cmd_buf_);
    DfuBytes r;
    if (!pkt) {
        r = answer(OP_EXECUTE, RES_INVALID_OBJECT);
    } else if (const std::uint8_t ext = prevalidate(*pkt); ext == 0xFF) {
        r = answer(OP_EXECUTE, RES_INSUFFICIENT_RESOURCES);
    } else if (ext != 0) {
        r = ext_error(OP_EXECUTE, ext);
    } else {
        init_valid_ = true;
        init_ = std::move(*pkt);
        fw_size_req_ = update_size(init_->init);
        // Must come before store_page, so that the page records the new packet with progress 0 and
        // no image bytes.
        clear_data();
        image_.reserve(fw_size_req_);  // the bank the image is written to, erased once
        store_page();
        return answer(OP_EXECUTE, RES_SUCCESS);
    }
    // A refused init packet is gone: the next attempt starts with a new command object.
    cmd_size_ = 0;
    cmd_buf_.clear();
    cmd_crc_ = 0;
    return r;
}

DfuBytes DfuBootloader::execute_data() {
    if (data_obj_size_ == 0) {
        // Nothing open: a repeated Execute of the object just executed (or of nothing).
        return answer(OP_EXECUTE, s_.reexecute_succeeds && init_valid_
                                      ? RES_SUCCESS
                                      : RES_OPERATION_NOT_PERMITTED);
    }
    if (offset_ - offset_last_ != data_obj_size_)
        return answer(OP_EXECUTE, RES_OPERATION_NOT_PERMITTED);
    data_obj_size_ = 0;
    offset_last_ = offset_;
    crc_last_ = crc_;
    if (offset_ != fw_size_req_) {
        if (s_.save_progress_in_flash) store_page();
        return answer(OP_EXECUTE, RES_SUCCESS);
    }

    // The whole image is in: post-validation against the init packet (Nordic's postvalidate:
    // the hash, then for a SoftDevice its information structure). The image leaves with the
    // outcome; the update has decided, and nothing after reads the bank again.
    const InitCommand& c = init_->init;
    DfuOutcome out;
    out.fw_version = c.fw_version;
    out.type = c.type;
    out.sd_size = (c.type & FW_TYPE_SOFTDEVICE) ? c.sd_size : 0;
    out.bl_size = (c.type & FW_TYPE_BOOTLOADER) ? c.bl_size : 0;
    out.sha256 = sha256(image_);
    const Sha256Digest& d = out.sha256;
    const bool hash_ok = image_.size() == fw_size_req_ &&
                         std::equal(d.rbegin(), d.rend(), c.hash.begin(), c.hash.end());
    bool object_ok = true;
    if (hash_ok && c.type != FW_TYPE_APPLICATION && (c.type & FW_TYPE_SOFTDEVICE)) {
        // softdevice_info_ok: the magic number, a size in the structure that covers the
        // announced SoftDevice (rounded up to a page, the MBR included) and the running
        // SoftDevice's variant; then postvalidate_sd_bl: a new major version only together with
        // a bootloader (the running one may not work with it). INVALID_OBJECT otherwise.
        const auto info = read_softdevice_info(
            std::span(image_).first(std::min<std::size_t>(image_.size(), out.sd_size)));
        const std::uint64_t need =
            (std::uint64_t(out.sd_size) + MBR_SIZE + 0xFFF) / 0x1000 * 0x1000;
        object_ok = info && info->magic == SD_MAGIC_NUMBER && info->size >= need &&
                    info->family == s_.softdevice_family;
        if (object_ok && !(c.type & FW_TYPE_BOOTLOADER) &&
            info->version / 1000000 != s_.softdevice_version / 1000000)
            object_ok = false;
        if (object_ok) {
            out.sd_fwid = info->fwid;
            out.sd_version = info->version;
            out.invalidates_app = info->version / 1000000 != s_.softdevice_version / 1000000;
        }
    }
    out.image = std::move(image_);
    image_.clear();
    out.ok = hash_ok && object_ok;
    out.ext_error = hash_ok ? 0 : EXT_VERIFICATION_FAILED;
    outcome_ = std::move(out);
    // The update has decided either way: the settings page no longer describes one.
    *page_ = DfuSettingsPage{};
    if (!hash_ok) return ext_error(OP_EXECUTE, EXT_VERIFICATION_FAILED);
    return answer(OP_EXECUTE, object_ok ? RES_SUCCESS : RES_INVALID_OBJECT);
}

std::uint8_t DfuBootloader::write(std::span<const std::uint8_t> data) {
    if (cur_type_ == OBJ_COMMAND) {
        // A write that would pass the announced size is refused whole, leaving the buffer and CRC
        // unchanged.
        if (cmd_buf_.size() + data.size() > cmd_size_) return RES_INVALID_PARAMETER;
        cmd_buf_.insert(cmd_buf_.end(), data.begin(), data.end());
        cmd_crc_ = crc_update(cmd_crc_, data);
        return RES_SUCCESS;
    }
    if (cur_type_ != OBJ_DATA) return RES_INVALID_OBJECT;
    if (!init_valid_) return RES_OPERATION_NOT_PERMITTED;
    // With no object open data_obj_size_ is 0, so a non-empty write is refused. With 4000 of 4096
    // bytes in, a write of 100 would reach 4100 and stores nothing.
    if (std::uint64_t(offset_ - offset_last_) + data.size() > data_obj_size_)
        return RES_INVALID_PARAMETER;
    image_.insert(image_.end(), data.begin(), data.end());
    crc_ = crc_update(crc_, data);
    offset_ += static_cast<std::uint32_t>(data.size());
    bytes_stored_ += data.size();
    return RES_SUCCESS;
}

std::optional<DfuBytes> DfuBootloader::packet(std::span<const std::uint8_t> data) {
    const std::uint8_t result = write(data);
    // As the BLE transport does: every write counts towards the receipt, and a write that
    // falls on a receipt is answered with it (carrying the write's result).
    --prn_left_;
    // With an interval of 3 the counter runs 2, 1, 0 and the third packet is answered. With prn_
    // at 0 the counter may wrap, which has no effect because Set PRN reloads it.
    if (prn_ == 0 || prn_left_ != 0) return std::nullopt;
    prn_left_ = prn_;
    // The receipt uses the Calculate CRC opcode, so on success it has the same layout as the
    // answer of calc_crc. After a failed write it is just three bytes, without offset or CRC.
    DfuBytes r = answer(OP_CALC_CRC, result);
    if (result == RES_SUCCESS) {
        put_u32(r, current_offset());
        put_u32(r, cur_type_ == OBJ_DATA ? crc_ : cmd_crc_);
    }
    return r;
}

}  // namespace slm::ble::sim
