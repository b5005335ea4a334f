#pragma once
// The speed and the time left of one transfer, from its progress reports: what the front ends'
// progress shows (the terminal's bar and JSON progress events, the window's figures). Pure; one
// instance per band, used by one thread at a time.
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace slm::dfu {

class TransferRate {
  public:
    // `total`: the image's bytes. The speed is taken over the last `window` progress reports
    // (a report comes once per object).
    explicit TransferRate(std::size_t total, std::size_t window = 4);

    // One progress report: `fraction` (0 to 1) of the image written at protocol time `t`
    // (seconds). A fraction below the last one (the transfer started over) starts afresh.
    // Reports at 0 bytes are not timed: they come before the transfer (connection, bootloader
    // entry), and would make the first speed far too low.
    void add(double t, double fraction);

    std::size_t bytes() const { return bytes_; }
    std::size_t total() const { return total_; }
    // Bytes per second over the window; nullopt until two reports of the transfer were timed.
    std::optional<double> bytes_per_s() const;
    // Seconds left at that speed (0 once every byte is written); nullopt while the speed is
    // unknown or zero.
    std::optional<double> eta_s() const;

  private:
    std::size_t total_, window_;
    std::size_t bytes_ = 0;
    std::deque<std::pair<double, std::size_t>> samples_;  // (t, bytes), oldest first
};

}  // namespace slm::dfu
