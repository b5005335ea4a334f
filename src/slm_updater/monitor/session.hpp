#pragma once
// The monitor session: one long BLE connection to the band that delivers every decoded
// notification of its data stream and writes the commands its owner queues, until the owner
// sets the stop flag or the link drops.
//
// Threads: the session runs on the worker; `on_packet` and `on_status` are called there. The
// stop flag and the command queue are the owner's handles into a running session and may be
// used from any thread.
#include <asio/awaitable.hpp>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/monitor/decode.hpp"
#include "slm_updater/monitor/session_status.hpp"

namespace slm::monitor {

// A flag that one thread sets and another reads. Never cleared once set.
class StopFlag {
  public:
    void set() { v_.store(true, std::memory_order_release); }
    bool is_set() const { return v_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> v_{false};
};

// First in, first out, unbounded; any thread.
class CommandQueue {
  public:
    void put(ble::Bytes command);
    // The oldest command, or nullopt when the queue is empty. Never waits.
    std::optional<ble::Bytes> take();
    // Every queued command, oldest first; the queue is empty afterwards. Never waits.
    std::vector<ble::Bytes> take_all();
    std::size_t size() const;

  private:
    mutable std::mutex mu_;
    std::deque<ble::Bytes> q_;
};

// The one-shot exchanges' progress texts (commands.hpp), for the operator's log only.
using StatusFn = std::function<void(const std::string&)>;
// A session's reports (session_status.hpp), in the order the session makes them.
using SessionStatusFn = std::function<void(const SessionStatus&)>;

// How a session that ended without error ended.
enum class SessionEnd {
    stopped,    // its stop flag was set
    link_lost,  // the link dropped while receiving
};

inline constexpr double MONITOR_CONNECT_TIMEOUT_S = 20.0;
inline constexpr double MONITOR_POLL_S = 0.1;

// Runs one session on `device` (see the file comment). Ends without error on the stop flag or
// a link loss, telling which; otherwise with the error that ended it (connection failure, a
// band without the NUS TX characteristic, a BLE error, a cancellation). The link is closed on
// every road.
asio::awaitable<SessionEnd> monitor(ble::Central& central, ble::BleDevice device,
                                    PacketFn on_packet, SessionStatusFn on_status,
                                    std::shared_ptr<StopFlag> stop_event,
                                    double connect_timeout = MONITOR_CONNECT_TIMEOUT_S,
                                    std::shared_ptr<CommandQueue> cmd_queue = nullptr);

}  // namespace slm::monitor
