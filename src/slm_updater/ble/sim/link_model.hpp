#pragma once
// Timing of the simulated radio link and of the band's flash, so that durations measured
// against the simulated band mean something. Every modelled delay is protocol time: it is
// waited with slm::sleep_for (so a test's time scale speeds it up) and also added to a
// counter that a benchmark can read regardless of the scale.
//
// Thread-safety: a LinkModel may be shared by the sessions of one band on any worker thread;
// its counter is guarded.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace slm::ble::sim {

struct LinkTiming {
    // Negotiated ATT MTU: 23 (no exchange), 247 (data length extension), or none (a stack
    // that does not tell; the peer still uses 23).
    std::optional<int> mtu = 247;
    double conn_interval_s = 0.0075;
    int packets_per_interval = 3;  // write-without-response packets per connection event
    int request_intervals = 2;     // a write with response and its notification
    double page_erase_s = 0.085;   // per 4 KB page (nRF52832: up to 90 ms)
    double word_write_s = 41e-6;   // per 32-bit word written to flash
    // No delays at all (CPU benchmarks); the counter then stays at 0.
    bool zero_latency = false;

    static LinkTiming zero() {
        LinkTiming t;
        t.zero_latency = true;
        return t;
    }
    // Largest value a single ATT write may carry.
    int max_write_payload() const { return (mtu && *mtu > 23 ? *mtu : 23) - 3; }
};

class LinkModel {
  public:
    explicit LinkModel(LinkTiming t = {}) : t_(t) {}

    const LinkTiming& timing() const { return t_; }

    // Protocol time of one write with response until its notification is out.
    double request_time() const;
    // One packet written without response, stored in flash as it arrives (radio and flash
    // overlap: the slower of the two counts).
    double packet_time(std::size_t bytes) const;
    double erase_time(std::uint64_t pages) const;

    // Waits `seconds` of protocol time (nothing with zero latency) and adds them to the
    // counter. The link is serial: an activity starts when the previous one has ended.
    // Deadlines are absolute, so a late timer wake-up does not push later activities back.
    // `buffered` marks a write without response: the peer's stack queues it, so one that
    // arrives within a connection interval of the link falling idle follows on back to back
    // (the write was already waiting in the buffer). Cancellable like any wait.
    asio::awaitable<void> pass(double seconds, bool buffered = false);

    // Protocol seconds modelled so far (the sum of every `pass`).
    double modelled_seconds() const;
    void reset_counter();

  private:
    LinkTiming t_;
    mutable std::mutex mu_;
    double total_ = 0;
    double free_at_ = -1;  // protocol time at which the last activity ends
};

}  // namespace slm::ble::sim
