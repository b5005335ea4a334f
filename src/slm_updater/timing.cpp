/*
 * Converts between protocol seconds and steady-clock time through one process-wide atomic factor:
 * waits are multiplied by it and clock readings divided by it.
 */
#include "slm_updater/timing.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>

namespace slm {

namespace {
std::atomic<double> g_scale{1.0};
}

void set_time_scale(double scale) {
    // Zero, negative and NaN scales become 1.0, so protocol_now has a usable divisor.
    g_scale.store(scale > 0 ? scale : 1.0);
}
double time_scale() {
    return g_scale.load();
}

std::chrono::steady_clock::duration scaled(double seconds) {
    if (seconds <= 0) return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds * time_scale()));
}

double protocol_now() {
    using namespace std::chrono;
    // At scale 0.001 a 30 s wait takes 30 ms, and this clock still advances by 30.
    return duration<double>(steady_clock::now().time_since_epoch()).count() / time_scale();
}

asio::awaitable<void> sleep_for(double seconds) {
    asio::steady_timer t(co_await asio::this_coro::executor, scaled(seconds));
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace slm
