#include "slm_updater/ble/central.hpp"

#include <asio/this_coro.hpp>
#include <cctype>

namespace slm::ble {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

asio::awaitable<void> with_link(Central& central, const BleDevice& device, double timeout_s,
                                std::function<asio::awaitable<void>(GattLink&)> body) {
    std::unique_ptr<GattLink> link = co_await central.connect(device, timeout_s);
    std::exception_ptr failure;
    try {
        co_await body(*link);
    } catch (...) {
        failure = std::current_exception();
    }
    // After a cancellation every wait would throw again; the disconnection must still run.
    co_await asio::this_coro::reset_cancellation_state();
    co_await link->disconnect();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace slm::ble
