#include "slm_updater/dfu/transfer.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define SLM_CRC32_CLMUL 1
#endif

#include "slm_updater/dfu/control_point.hpp"
#include "slm_updater/dfu/init_command.hpp"

namespace slm::dfu {

namespace {
#if defined(SLM_CRC32_CLMUL)
#define SLM_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

SLM_CLMUL_TARGET inline __m128i load16(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// `x` carried 128 bits ahead by the constants `k`, with the data `next` added.
SLM_CLMUL_TARGET inline __m128i fold16(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next), lo);
}

// The CRC-32 register (not inverted) after `len` more bytes, by folding with carry-less
// multiplication (Intel, "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ");
// `len` is at least 64 and a multiple of 16.
SLM_CLMUL_TARGET std::uint32_t crc32_fold(std::uint32_t crc, const std::uint8_t* buf,
                                          std::size_t len) {
    alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};
    __m128i x1 = load16(buf), x2 = load16(buf + 16), x3 = load16(buf + 32), x4 = load16(buf + 48);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    for (buf += 64, len -= 64; len >= 64; buf += 64, len -= 64) {  // four lanes, 64 bytes on
        x1 = fold16(x1, k, load16(buf));
        x2 = fold16(x2, k, load16(buf + 16));
        x3 = fold16(x3, k, load16(buf + 32));
        x4 = fold16(x4, k, load16(buf + 48));
    }
    // The four lanes into one, then the remaining blocks of 16.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold16(fold16(fold16(x1, k, x2), k, x3), k, x4);
    for (; len >= 16; buf += 16, len -= 16) x1 = fold16(x1, k, load16(buf));
    // 128 bits to 64, then Barrett reduction to 32.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00),
                       _mm_srli_si128(x1, 4));
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    __m128i x = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10), low32);
    x = _mm_clmulepi64_si128(x, k, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x), 1));
}

bool can_fold() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif
}  // namespace

std::uint32_t crc32_continue(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
#if defined(SLM_CRC32_CLMUL)
    // zlib's tables take a few times longer per byte: they are left the tail under 16 bytes.
    if (left >= 64 && can_fold()) {
        const std::size_t n = left & ~std::size_t{15};
        crc = ~crc32_fold(~crc, p, n);
        p += n;
        left -= n;
    }
#endif
    uLong c = crc;
    while (left > 0) {
        const uInt n = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
        c = ::crc32(c, p, n);
        p += n;
        left -= n;
    }
    return static_cast<std::uint32_t>(c);
}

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
    return "  (最終 Execute の応答前にデバイスが再起動しました。受信済みイメージは CRC "
           "と初期化パケットのハッシュに一致 → 書き込み完了とみなします)";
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

std::string final_mismatch_text(std::uint32_t dev_off, std::uint32_t dev_crc, std::uint32_t exp_off,
                                std::uint32_t exp_crc) {
    return "最終CRC/offset不一致 dev_off=" + std::to_string(dev_off) + " dev_crc=" + hex8(dev_crc) +
           " exp_off=" + std::to_string(exp_off) + " exp_crc=" + hex8(exp_crc);
}

}  // namespace slm::dfu
