#include "slm_updater/monitor/commands.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "slm_updater/config.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/timing.hpp"

namespace slm::monitor {

namespace cfg = slm::config;

namespace {

bool is_word_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_word(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return is_word_char(static_cast<unsigned char>(c));
    });
}

// The operator's text for a message: valid UTF-8, at most 40 bytes of it.
std::string shown(std::string_view s) {
    std::string t = sanitize_utf8(s.substr(0, 40));
    if (s.size() > 40) t += "…";
    return "\"" + t + "\"";
}

// A decimal number of lo..hi without sign, blanks or other characters.
std::optional<int> decimal_in(std::string_view s, int lo, int hi) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

std::string rate_refusal(std::string_view given) {
    return "送信レートは " + std::to_string(RATE_MIN_FPS) + "〜" + std::to_string(RATE_MAX_FPS) +
           " の整数で指定してください (fps " + std::to_string(RATE_MIN_FPS) + ".." +
           std::to_string(RATE_MAX_FPS) + "): " + shown(given);
}

std::string vib_refusal(std::string_view given) {
    return "バイブレーションは on / off か " + std::to_string(VIB_MIN_MS) + "〜" +
           std::to_string(VIB_MAX_MS) + " のミリ秒で指定してください (on, off or ms " +
           std::to_string(VIB_MIN_MS) + ".." + std::to_string(VIB_MAX_MS) + "): " + shown(given);
}

void report(const StatusFn& fn, const std::string& text) {
    if (fn) fn(text);
}

const char* kNoRx = "NUS(RX)特性が見つかりません。Solmara(アプリ動作中)を選んでください。";

bool is_cancellation(std::exception_ptr e) {
    return error_value(e).cancelled();
}

}  // namespace

// ---- the wire form -------------------------------------------------------------------------

ble::Bytes make_command(std::string_view word, std::string_view arg) {
    if (!is_word(word)) throw CommandError("コマンド名に使えない文字があります: " + shown(word));
    if (!arg.empty() && !is_word(arg))
        throw CommandError("コマンドの引数に使えない文字があります (英数字のみ): " + shown(arg));
    std::string s = "+" + std::string(word);
    if (!arg.empty()) s += "+" + std::string(arg);
    s += "&";
    return ble::Bytes(s.begin(), s.end());
}

ble::Bytes vib_command(std::string_view arg) {
    if (arg == "on" || arg == "off") return make_command("vib", arg);
    const auto ms = decimal_in(arg, VIB_MIN_MS, VIB_MAX_MS);
    if (!ms) throw CommandError(vib_refusal(arg));
    return make_command("vib", std::to_string(*ms));
}

ble::Bytes vib_command(int ms) {
    if (ms < VIB_MIN_MS || ms > VIB_MAX_MS) throw CommandError(vib_refusal(std::to_string(ms)));
    return make_command("vib", std::to_string(ms));
}

ble::Bytes rate_command(std::string_view fps) {
    const auto v = decimal_in(fps, RATE_MIN_FPS, RATE_MAX_FPS);
    if (!v) throw CommandError(rate_refusal(fps));
    return make_command("rate", std::to_string(*v));
}

ble::Bytes rate_command(int fps) {
    if (fps < RATE_MIN_FPS || fps > RATE_MAX_FPS)
        throw CommandError(rate_refusal(std::to_string(fps)));
    return make_command("rate", std::to_string(fps));
}

ble::Bytes off_command() {
    return make_command("off");
}

void check_command(std::span<const std::uint8_t> data) {
    const std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
    bool ok = s.size() >= 3 && s.front() == '+' && s.back() == '&';
    if (ok) {
        const std::string_view body = s.substr(1, s.size() - 2);
        const auto plus = body.find('+');
        if (plus == std::string_view::npos)
            ok = is_word(body);
        else
            ok = is_word(body.substr(0, plus)) && is_word(body.substr(plus + 1));
    }
    if (!ok)
        throw CommandError("1 つのコマンド (+語[+引数]&, 英数字のみ) ではないため送信しません: " +
                           shown(command_text(ble::Bytes(data.begin(), data.end()))));
}

// ---- the exchanges ---------------------------------------------------------------------------

asio::awaitable<void> send_command(ble::Central& central, ble::BleDevice device, ble::Bytes data,
                                   StatusFn on_status, double connect_timeout) {
    check_command(data);
    report(on_status, "接続してコマンドを送信中 …");
    // Named first: GCC 12 destroys a capturing temporary twice when it shares a
    // full-expression with a co_await.
    std::function<asio::awaitable<void>(ble::GattLink&)> body =
        [&data](ble::GattLink& link) -> asio::awaitable<void> {
        const auto rx = link.characteristic(cfg::NUS_RX_UUID);
        if (!rx) throw Error(kNoRx);
        co_await link.write(*rx, data, false);
        co_await sleep_for(COMMAND_HOLD_S);
    };
    co_await ble::with_link(central, device, connect_timeout, std::move(body));
    report(on_status, "コマンドを送信しました。");
}

std::string_view shutdown_result_name(ShutdownResult result) {
    return result == ShutdownResult::echo ? "echo" : "off_ok";
}

asio::awaitable<ShutdownResult> send_shutdown(ble::Central& central, ble::BleDevice device,
                                              StatusFn on_status, double connect_timeout) {
    report(on_status, "接続して終了コマンドを送信中 …");
    // Shared with the echo watcher, which the link may call until it is closed.
    struct Flags {
        bool write_started = false;  // notifications before the write are no echo of it
        bool write_done = false;
        bool echo_seen = false;
    };
    auto flags = std::make_shared<Flags>();
    ble::NotifyFn watcher = [flags](std::uint16_t, std::span<const std::uint8_t> value) {
        static constexpr std::string_view kOff = "+off";
        const std::string_view v(reinterpret_cast<const char*>(value.data()), value.size());
        if (flags->write_started && v.find(kOff) != std::string_view::npos) flags->echo_seen = true;
    };
    std::function<asio::awaitable<void>(ble::GattLink&)> body =
        [&flags, &watcher](ble::GattLink& link) -> asio::awaitable<void> {
        const auto rx = link.characteristic(cfg::NUS_RX_UUID);
        if (!rx) throw Error(kNoRx);
        if (const auto tx = link.characteristic(cfg::NUS_TX_UUID)) {
            std::exception_ptr refused;
            try {
                co_await link.subscribe(*tx, watcher);
            } catch (...) {
                refused = std::current_exception();
            }
            // Without the subscription no echo can be seen; a cancellation still ends the
            // exchange.
            if (refused && is_cancellation(refused)) std::rethrow_exception(refused);
        }
        const ble::Bytes off = off_command();
        flags->write_started = true;
        co_await link.write(*rx, off, false);
        flags->write_done = true;
        try {
            co_await sleep_for(ECHO_WINDOW_S);
        } catch (...) {
            // The window ends early; what was seen so far decides.
        }
    };
    std::exception_ptr failure;
    try {
        co_await ble::with_link(central, device, connect_timeout, std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    // Once the command is out, the band may break the link as it switches off: no error.
    if (failure && !flags->write_done) std::rethrow_exception(failure);
    if (flags->echo_seen) {
        report(on_status, "デバイスからエコーが返りました（旧ファームの可能性）。");
        co_return ShutdownResult::echo;
    }
    report(on_status, "終了コマンドを送信しました。Solmara の電源が切れます。");
    co_return ShutdownResult::off_ok;
}

}  // namespace slm::monitor
