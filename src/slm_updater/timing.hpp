#pragma once
// Time on the worker. Every protocol wait of the device side (scan windows, receipts,
// reconnection searches, the simulated band's own timings) goes through these helpers, so
// tests can run a 30 s search in milliseconds by setting a time scale.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

namespace slm {

// Factor applied to every protocol duration (1.0 = real time). Process-wide; set it before
// operations start (tests: in the fixture).
void set_time_scale(double scale);
double time_scale();

// Seconds of protocol time as a real duration under the current scale.
std::chrono::steady_clock::duration scaled(double seconds);

// Protocol-time seconds since an arbitrary origin (monotonic; scaled back).
double protocol_now();

// Waits `seconds` of protocol time on the calling coroutine's executor. Cancellable.
asio::awaitable<void> sleep_for(double seconds);

}  // namespace slm
