#include "slm_updater/ble/central.hpp"

#include <asio/this_coro.hpp>
#include <cctype>
#include <cstdio>

namespace slm::ble {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::optional<std::string> address_offset(std::string_view address, int delta) {
    if (address.size() != 17) return std::nullopt;
    const std::string text(address);
    unsigned b[6];
    int used = 0;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%n", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &used) != 6 ||
        used != 17)
        return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned x : b) v = (v << 8) | x;
    v = (v + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta))) & 0xFFFFFFFFFFFFull;
    char out[18];
    std::snprintf(out, sizeof out, "%02X:%02X:%02X:%02X:%02X:%02X",
                  static_cast<unsigned>(v >> 40) & 0xff, static_cast<unsigned>(v >> 32) & 0xff,
                  static_cast<unsigned>(v >> 24) & 0xff, static_cast<unsigned>(v >> 16) & 0xff,
                  static_cast<unsigned>(v >> 8) & 0xff, static_cast<unsigned>(v) & 0xff);
    return std::string(out);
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
