#pragma once
// The simulated band's command interpreter: what the application firmware does with the bytes
// written to its NUS RX characteristic. Pure: the band (band.cpp) applies the effect to the
// link (echo, dropping it) and keeps the state.
//
// Firmware that knows power-off (DemoFirmware::knows_power_off) obeys the commands:
//   "+vib+on&" vibrate, "+vib+off&" stop, "+vib+{ms}&" vibrate {ms} ms (1..60000),
//   "+rate+{fps}&" stream at {fps} frames per second (10..100), "+off&" switch off.
// A write may hold several commands one after the other, as a UART line would; text that is
// no command the firmware knows, or a value out of range, is ignored.
// The older firmware obeys none of them and sends every write back on TX as it came.
//
// Threads: none of its own; the band calls it under its lock.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/ble/sim/demo_firmware.hpp"

namespace slm::ble::sim {

struct Vibration {
    enum class Mode { off, on, timed } mode = Mode::off;
    double until = 0;  // protocol time; with Mode::timed only
};

// What one RX write makes the band do beyond its own state.
struct RxEffect {
    std::optional<Bytes> echo;  // to send back on TX
    bool power_off = false;     // switch off: the link drops, the band stops advertising
};

class BandCommands {
  public:
    explicit BandCommands(const DemoFirmware& fw = {});

    // One RX write at protocol time `now`.
    RxEffect on_rx(std::span<const std::uint8_t> data, double now);

    // Frames per second the stream runs at: the firmware's own until a rate command.
    std::uint16_t stream_rate() const { return rate_; }
    const Vibration& vibration() const { return vib_; }
    bool vibrating(double now) const;
    bool powered_off() const { return off_; }
    // Every RX write so far, as written.
    const std::vector<Bytes>& received() const { return received_; }

  private:
    void apply(std::string_view word, std::string_view arg, double now, RxEffect& fx);

    DemoFirmware fw_;
    std::uint16_t rate_;
    Vibration vib_;
    bool off_ = false;
    std::vector<Bytes> received_;
};

}  // namespace slm::ble::sim
