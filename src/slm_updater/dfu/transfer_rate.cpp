/*
 * Turns progress fractions into byte counts and keeps the newest in a sliding window, from which
 * the speed is taken and, from that speed, the time left. Reports must come in time order.
 */
#include "slm_updater/dfu/transfer_rate.hpp"

#include <algorithm>
#include <cmath>

namespace slm::dfu {

TransferRate::TransferRate(std::size_t total, std::size_t window)
    : total_(total), window_(std::max<std::size_t>(window, 1)) {}

void TransferRate::add(double t, double fraction) {
    // A NaN or infinite fraction counts as 0, which also clears the window.
    const double f = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
    const auto b = static_cast<std::size_t>(std::llround(f * static_cast<double>(total_)));
    if (b < bytes_) samples_.clear();
    bytes_ = b;
    if (b == 0) return;
    // A window of 4 keeps 5 samples, since 4 intervals need 5 end points.
    samples_.emplace_back(t, b);
    while (samples_.size() > window_ + 1) samples_.pop_front();
}

std::optional<double> TransferRate::bytes_per_s() const {
    if (samples_.size() < 2) return std::nullopt;
    const auto& [t0, b0] = samples_.front();
    const auto& [t1, b1] = samples_.back();
    if (!(t1 > t0)) return std::nullopt;
    // The unsigned difference cannot wrap: add() empties the window whenever the byte count falls.
    return static_cast<double>(b1 - b0) / (t1 - t0);
}

std::optional<double> TransferRate::eta_s() const {
    if (bytes_ >= total_ && total_ > 0) return 0.0;
    const auto rate = bytes_per_s();
    if (!rate || *rate <= 0) return std::nullopt;
    return static_cast<double>(total_ - bytes_) / *rate;
}

}  // namespace slm::dfu
