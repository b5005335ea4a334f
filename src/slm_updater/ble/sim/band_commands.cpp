/*
 * Turns each write into changes of vibration, stream rate and power state. on_rx records the
 * write, then either echoes it whole or cuts it into commands and hands each to apply, which
 * changes the members and fills in the effect. Those members persist between writes, but text does
 * not: a command must start and end inside one write.
 */
#include "slm_updater/ble/sim/band_commands.hpp"

#include <string_view>

namespace slm::ble::sim {

namespace {

std::optional<int> decimal(std::string_view s) {
    // At most nine digits keep the value inside an int (999999999), so the loop needs no overflow
    // check.
    if (s.empty() || s.size() > 9) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

BandCommands::BandCommands(const DemoFirmware& fw) : fw_(fw), rate_(fw.frame_rate_hz) {}

bool BandCommands::vibrating(double now) const {
    return vib_.mode == Vibration::Mode::on ||
           (vib_.mode == Vibration::Mode::timed && now < vib_.until);
}

RxEffect BandCommands::on_rx(std::span<const std::uint8_t> data, double now) {
    RxEffect fx;
    received_.emplace_back(data.begin(), data.end());
    if (off_) return fx;
    if (!fw_.knows_power_off) {
        fx.echo = Bytes(data.begin(), data.end());
        return fx;
    }
    // "+word[+arg]&" commands, one after the other; anything else is skipped.
    const std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
    std::size_t pos = 0;
    // "+vib+1500&" gives word "vib" and arg "1500". An executed off ends the loop, so later
    // commands in the same write are not applied.
    while (!off_ && (pos = s.find('+', pos)) != std::string_view::npos) {
        const std::size_t end = s.find('&', pos);
        if (end == std::string_view::npos) break;
        const std::string_view cmd = s.substr(pos + 1, end - pos - 1);
        const std::size_t plus = cmd.find('+');
        apply(cmd.substr(0, plus),
              plus == std::string_view::npos ? std::string_view{} : cmd.substr(plus + 1), now, fx);
        pos = end + 1;
    }
    return fx;
}

void BandCommands::apply(std::string_view word, std::string_view arg, double now, RxEffect& fx) {
    if (word == "vib") {
        if (arg == "on") {
            vib_ = {Vibration::Mode::on, 0};
        } else if (arg == "off") {
            vib_ = {};
        } else if (const auto ms = decimal(arg); ms && *ms >= 1 && *ms <= 60000) {
            // 1500 ms at now = 10.0 gives until = 11.5; vibrating compares the times, so no timer
            // is needed.
            vib_ = {Vibration::Mode::timed, now + *ms / 1000.0};
        }
    } else if (word == "rate") {
        if (const auto fps = decimal(arg); fps && *fps >= 10 && *fps <= 100)
            rate_ = static_cast<std::uint16_t>(*fps);
    } else if (word == "off" && arg.empty()) {
        off_ = true;
        vib_ = {};
        fx.power_off = true;
    }
}

}  // namespace slm::ble::sim
