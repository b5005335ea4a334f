#include "slm_updater/dfu/transfer.hpp"

#include <algorithm>

#include "slm_updater/dfu/control_point.hpp"
#include "slm_updater/dfu/init_command.hpp"

namespace slm::dfu {

int effective_mtu(std::optional<int> mtu) {
    return mtu && *mtu != 0 ? *mtu : 23;
}

std::size_t chunk_size_for_mtu(std::optional<int> mtu) {
    return static_cast<std::size_t>(std::max(effective_mtu(mtu) - 3, 20));
}

ResumeDecision decide_resume(std::span<const std::uint8_t> data, std::uint32_t max_size,
                             std::uint32_t off, std::uint32_t crc, bool command_object) {
    using Row = ResumeDecision::Row;
    const std::size_t total = data.size();
    ResumeDecision d;
    const auto discard = [&] {
        d.row = Row::discard;
        d.log_line = "  デバイスに残っていた別の転送中断データ (offset=" + std::to_string(off) +
                     " crc=" + hex8(crc) + ") を破棄 → 初期化パケットから送り直します";
        return d;
    };
    if (off > total) {
        if (command_object) return discard();
        d.row = Row::foreign_data;
        return d;
    }
    if (off == 0) return d;  // fresh start
    const std::uint32_t local = crc32_continue(0, data.first(off));
    if (command_object && local != crc) return discard();
    const std::uint32_t r = off % max_size;
    if (local == crc && (off == total || r == 0)) {
        d.row = Row::re_execute;
        d.position = off;
        d.running_crc = local;
        d.log_line =
            "  途中から再開: offset=" + std::to_string(off) + " (境界一致 → Execute を再発行)";
        return d;
    }
    if (local == crc) {
        d.row = Row::rebuild_object;
        d.position = off - r;
        d.running_crc = crc32_continue(0, data.first(d.position));
        d.log_line = "  途中から再開: offset=" + std::to_string(off) +
                     " (オブジェクト途中 → 実行済み境界 " + std::to_string(d.position) +
                     " まで巻き戻して作り直し)";
        return d;
    }
    d.row = Row::mismatch;
    d.position = r != 0 ? off - r : off - max_size;
    d.running_crc = crc32_continue(0, data.first(d.position));
    d.log_line = "  受信済みデータがローカルと不一致 → 実行済み境界 " + std::to_string(d.position) +
                 " まで巻き戻し";
    return d;
}

std::optional<std::string> byte_count_line(std::uint32_t position, std::uint32_t total,
                                           std::uint32_t max_size) {
    if (position != total && (position / max_size) % 4 != 0) return std::nullopt;
    const auto pct = static_cast<std::uint64_t>(position) * 100 / (total ? total : 1);
    return "  " + std::to_string(position) + "/" + std::to_string(total) + " bytes (" +
           std::to_string(pct) + "%)";
}

bool image_matches_init_packet(std::span<const std::uint8_t> init_packet,
                               std::span<const std::uint8_t> image) {
    try {
        const InitPacket p = decode_init_packet(init_packet);
        if (!p.init || !p.init->hash || p.init->hash->hash_type != HashType::SHA256) return false;
        if (p.init->app_size && *p.init->app_size != image.size()) return false;
        const auto digest = sha256(image);
        const auto& stored = p.init->hash->hash;
        return stored.size() == digest.size() &&
               std::equal(digest.rbegin(), digest.rend(), stored.begin());
    } catch (const InitPacketError&) {
        return false;
    }
}

std::string skipped_bytes_line(std::uint32_t position, std::uint32_t total) {
    return "  (受信済みの " + std::to_string(position) + " bytes は送らずに続行: 残り " +
           std::to_string(total - position) + " bytes)";
}

std::string final_execute_unanswered_line() {
    return "  最終 Execute の応答は届きませんでしたが、デバイスがアプリモードで起動したことを"
           "確認しました";
}

std::string foreign_data_message() {
    return "デバイスに別のファームウェアの転送中断データが残っています。"
           "デバイスの電源を入れ直してから、再度書き込んでください。";
}

std::string zero_object_size_message() {
    return "デバイスが最大オブジェクトサイズ 0 を報告しました (転送できません)。"
           "デバイスの電源を入れ直してから、再度書き込んでください。";
}

std::string object_failed_message(const std::string& text) {
    return "オブジェクト転送に失敗しました: " + text +
           " デバイスに以前の転送中断データが残っている可能性があります。"
           "デバイスの電源を入れ直してから、再度書き込んでください。";
}

std::string every_packet_line() {
    return "  パケットの欠落を検出 → 以降は 1 パケットごとに受信通知を受けます (PRN=1)";
}

std::string fewer_packets_line(int prn) {
    return "  パケットの欠落を検出 → 以降は " + std::to_string(prn) +
           " パケットごとに受信通知を受けます (PRN=" + std::to_string(prn) + ")";
}

int slower_receipt_interval(int prn) {
    return prn == 0 ? 4 : std::max(1, prn / 2);
}

std::string receipt_lost_line(std::uint32_t offset) {
    return "  (受信通知を確認できませんでした → デバイスは offset=" + std::to_string(offset) +
           " まで受信済み: 続行)";
}

std::string final_mismatch_text(std::uint32_t dev_off, std::uint32_t dev_crc, std::uint32_t exp_off,
                                std::uint32_t exp_crc) {
    return "最終CRC/offset不一致 dev_off=" + std::to_string(dev_off) + " dev_crc=" + hex8(dev_crc) +
           " exp_off=" + std::to_string(exp_off) + " exp_crc=" + hex8(exp_crc);
}

}  // namespace slm::dfu
