#pragma once
// STAND-IN until the monitor session lands: only the owner's handles into a session (its stop
// flag and command queue) and the command text helper, with the session's names. No session
// runs here.
//
// Threads: the stop flag and the command queue may be used from any thread.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "slm_updater/ble/central.hpp"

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

using StatusFn = std::function<void(const std::string&)>;

// A command's bytes as shown in status texts: ASCII, each byte above 0x7F as U+FFFD.
std::string command_text(const ble::Bytes& command);

}  // namespace slm::monitor
