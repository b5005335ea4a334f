#include "slm_updater/monitor/tally.hpp"

#include <algorithm>

namespace slm::monitor {

std::int64_t sequence_gap(int last, int seq) {
    return ((seq - last - 1) % 256 + 256) % 256;
}

double StreamWindow::per_second(std::int64_t n, double seconds) {
    return seconds > 0 ? static_cast<double>(n) / seconds : 0.0;
}

void StreamTally::add(const std::vector<SensorPacket>& packets) {
    ++notifications_;
    packets_ += static_cast<std::int64_t>(packets.size());
    for (const auto& p : packets) {
        for (std::string_view key : p.keys()) {
            auto it = key_counts_.find(key);
            if (it == key_counts_.end()) it = key_counts_.emplace(std::string(key), 0).first;
            ++it->second;
        }
        if (p.seq) {
            if (last_seq_) lost_ += sequence_gap(*last_seq_, *p.seq);
            last_seq_ = *p.seq;
        }
    }
}

void StreamTally::reset() {
    *this = StreamTally{};
}

std::optional<std::int64_t> StreamTally::lost() const {
    if (!last_seq_) return std::nullopt;
    return lost_;
}

StreamWindow StreamTally::take_window() {
    StreamWindow w;
    w.packets = packets_ - window_packets_;
    w.notifications = notifications_ - window_notifications_;
    for (const auto& [key, n] : key_counts_) {
        auto it = window_keys_.find(key);
        const std::int64_t d = n - (it == window_keys_.end() ? 0 : it->second);
        w.keys[key] = d;
        w.frames = std::max(w.frames, d);
    }
    if (w.frames == 0) w.frames = w.notifications;
    window_packets_ = packets_;
    window_notifications_ = notifications_;
    window_keys_ = key_counts_;
    return w;
}

}  // namespace slm::monitor
