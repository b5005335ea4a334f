// STAND-IN until the monitor session lands (see session.hpp).
#include "slm_updater/monitor/session.hpp"

namespace slm::monitor {

void CommandQueue::put(ble::Bytes command) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(command));
}

std::optional<ble::Bytes> CommandQueue::take() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    ble::Bytes c = std::move(q_.front());
    q_.pop_front();
    return c;
}

std::vector<ble::Bytes> CommandQueue::take_all() {
    std::lock_guard lk(mu_);
    std::vector<ble::Bytes> out(std::make_move_iterator(q_.begin()),
                                std::make_move_iterator(q_.end()));
    q_.clear();
    return out;
}

std::size_t CommandQueue::size() const {
    std::lock_guard lk(mu_);
    return q_.size();
}

std::string command_text(const ble::Bytes& command) {
    std::string s;
    s.reserve(command.size());
    for (std::uint8_t b : command) {
        if (b > 0x7F)
            s += "\xEF\xBF\xBD";
        else
            s.push_back(static_cast<char>(b));
    }
    return s;
}

}  // namespace slm::monitor
