#include "slm_updater/dfu/control_point.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "slm_updater/errors.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/timing.hpp"

namespace slm::dfu {

namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put_le(Bytes& out, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::string res_name(std::uint8_t code) {
    switch (code) {
        case 0x00:
            return "INVALID";
        case 0x01:
            return "SUCCESS";
        case 0x02:
            return "OP_CODE_NOT_SUPPORTED";
        case 0x03:
            return "INVALID_PARAMETER";
        case 0x04:
            return "INSUFFICIENT_RESOURCES";
        case 0x05:
            return "INVALID_OBJECT";
        case 0x07:
            return "UNSUPPORTED_TYPE";
        case 0x08:
            return "OPERATION_NOT_PERMITTED";
        case 0x0A:
            return "OPERATION_FAILED";
        case 0x0B:
            return "EXTENDED_ERROR";
        default:
            return hex2(code);
    }
}

std::optional<std::string> ext_error_meaning(std::uint8_t ext) {
    switch (ext) {
        case 0x02:
            return "コマンドの形式が正しくありません";
        case 0x03:
            return "不明なコマンドです";
        case 0x04:
            return "初期化パケットが正しくありません";
        case 0x05:
            return "ファームウェアのバージョンが受け付けられません";
        case 0x06:
            return "ハードウェアが対応していません";
        case 0x07:
            return "SoftDevice のバージョンが対応していません";
        case 0x08:
            return "署名がありません";
        case 0x09:
            return "ハッシュの種類が対応していません";
        case 0x0A:
            return "ハッシュを計算できませんでした";
        case 0x0B:
            return "署名の種類が対応していません";
        case 0x0C:
            return "検証に失敗しました (イメージが初期化パケットのハッシュと一致しません)";
        case 0x0D:
            return "書き込み領域が足りません";
        default:
            return std::nullopt;
    }
}

bool rejects_package(std::uint8_t result, std::optional<std::uint8_t> ext) {
    if (result == RES_INSUFFICIENT_RESOURCES || result == RES_UNSUPPORTED_TYPE) return true;
    return result == RES_EXTENDED_ERROR && ext && *ext >= 0x02 && *ext <= 0x0D;
}

std::string hex2(std::uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(v));
    return buf;
}

std::string hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(v));
    return buf;
}

Bytes encode_select(std::uint8_t type) {
    return {OP_SELECT, type};
}

Bytes encode_create(std::uint8_t type, std::uint32_t size) {
    Bytes b{OP_CREATE, type};
    put_le(b, size, 4);
    return b;
}

Bytes encode_set_prn(std::uint16_t n) {
    Bytes b{OP_SET_PRN};
    put_le(b, n, 2);
    return b;
}

Bytes encode_calc_crc() {
    return {OP_CALC_CRC};
}
Bytes encode_execute() {
    return {OP_EXECUTE};
}

Bytes encode_set_name(std::string_view name) {
    if (name.empty() || name.size() > BOOTLOADER_NAME_MAX)
        throw std::invalid_argument("bootloader name of " + std::to_string(name.size()) +
                                    " bytes (1 to 20 expected)");
    // Sized first: GCC 12 warns falsely (-Warray-bounds) of an insert into a two-byte vector.
    Bytes out(name.size() + 2);
    out[0] = BUTTONLESS_SET_NAME;
    out[1] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), out.begin() + 2);
    return out;
}

std::string buttonless_status_name(std::uint8_t status) {
    switch (status) {
        case 0x04:
            return "OPERATION_FAILED";
        case 0x05:
            return "ADV_NAME_INVALID";
        case 0x06:
            return "BUSY";
        case 0x07:
            return "NOT_BONDED";
        default:
            return res_name(status);  // INVALID, SUCCESS, OP_CODE_NOT_SUPPORTED
    }
}

Bytes check_response(std::uint8_t op, std::span<const std::uint8_t> item) {
    if (item.size() < 3 || item[0] != OP_RESPONSE) throw DfuError("不正な DFU 応答: " + hex(item));
    if (item[1] != op) throw DfuError("応答 opcode 不一致: " + hex(item));
    if (item[2] != RES_SUCCESS) {
        std::optional<std::uint8_t> code;
        std::string ext;
        if (item[2] == RES_EXTENDED_ERROR && item.size() > 3) {
            code = item[3];
            ext = " ext=" + hex2(item[3]);
            if (auto meaning = ext_error_meaning(item[3])) ext += " (" + *meaning + ")";
        }
        throw DfuError("DFU エラー op=" + hex2(op) + " result=" + res_name(item[2]) + ext,
                       rejects_package(item[2], code));
    }
    return Bytes(item.begin() + 3, item.end());
}

SelectResult decode_select(std::span<const std::uint8_t> p) {
    if (p.size() < 12)
        throw std::runtime_error("Select response payload too short: " + std::to_string(p.size()) +
                                 " bytes (12 expected)");
    return {le32(p, 0), le32(p, 4), le32(p, 8)};
}

CrcResult decode_crc(std::span<const std::uint8_t> p) {
    if (p.size() < 8)
        throw std::runtime_error("Calculate CRC response payload too short: " +
                                 std::to_string(p.size()) + " bytes (8 expected)");
    return {le32(p, 0), le32(p, 4)};
}

CrcResult parse_receipt(std::span<const std::uint8_t> item) {
    if (item.size() < 11 || item[0] != OP_RESPONSE || item[1] != OP_CALC_CRC ||
        item[2] != RES_SUCCESS)
        throw DfuError("不正な受信通知: " + hex(item));
    return {le32(item, 3), le32(item, 7)};
}

std::string response_timeout_message(std::uint8_t op) {
    return "DFU 応答タイムアウト (op=" + hex2(op) + ")";
}

std::string receipt_timeout_message() {
    return "受信通知(PRN)がタイムアウトしました。";
}

// ---- ResponseQueue ------------------------------------------------------------------------

void ResponseQueue::push(Bytes item) {
    items_.push_back(std::move(item));
    timer_.cancel();  // wakes a waiter, if any
}

std::size_t ResponseQueue::drain() {
    const std::size_t n = items_.size();
    items_.clear();
    return n;
}

asio::awaitable<std::optional<Bytes>> ResponseQueue::pop(double timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout_s);
    bool yielded = false;
    for (;;) {
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw CancelledError();
        if (!items_.empty()) {
            Bytes item = std::move(items_.front());
            items_.pop_front();
            co_return item;
        }
        if (link_up_ && !link_up_()) co_return std::nullopt;
        if (!yielded) {
            // An answer already handed to this executor (a fast peer answers within the
            // write) is taken without a timer: arming one costs a system call.
            yielded = true;
            const auto ex = co_await asio::this_coro::executor;
            co_await asio::post(ex, asio::use_awaitable);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return std::nullopt;
        timer_.expires_at(link_up_ ? std::min(deadline, now + scaled(LINK_CHECK_S)) : deadline);
        std::error_code ec;  // aborted: woken by push, or cancelled (tested above)
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace slm::dfu
