#include "slm_updater/ble/sim/link_model.hpp"

#include <algorithm>

#include "slm_updater/timing.hpp"

namespace slm::ble::sim {

double LinkModel::request_time() const {
    if (t_.zero_latency) return 0;
    return t_.conn_interval_s * std::max(1, t_.request_intervals);
}

double LinkModel::packet_time(std::size_t bytes) const {
    if (t_.zero_latency) return 0;
    const double radio = t_.conn_interval_s / std::max(1, t_.packets_per_interval);
    const double flash = static_cast<double>((bytes + 3) / 4) * t_.word_write_s;
    return std::max(radio, flash);
}

double LinkModel::erase_time(std::uint64_t pages) const {
    if (t_.zero_latency) return 0;
    return static_cast<double>(pages) * t_.page_erase_s;
}

asio::awaitable<void> LinkModel::pass(double seconds, bool buffered) {
    if (t_.zero_latency || seconds <= 0) co_return;
    double end = 0;
    {
        std::lock_guard lk(mu_);
        const double now = protocol_now();
        double start = now;
        if (free_at_ > now || (buffered && free_at_ >= 0 && now - free_at_ <= t_.conn_interval_s))
            start = free_at_;
        end = free_at_ = start + seconds;
        total_ += seconds;
    }
    co_await sleep_for(end - protocol_now());
}

double LinkModel::modelled_seconds() const {
    std::lock_guard lk(mu_);
    return total_;
}

void LinkModel::reset_counter() {
    std::lock_guard lk(mu_);
    total_ = 0;
    free_at_ = -1;
}

}  // namespace slm::ble::sim
