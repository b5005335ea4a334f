#pragma once
// The simulated radio world: peripherals that advertise and accept GATT connections.
//
// Contract: a peripheral's methods may be called from any worker thread (an abandoned
// worker may still be running), so each peripheral guards its own state. Time is protocol
// time (slm::protocol_now), so a test's time scale speeds the whole world up.
#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/ble/sim/link_model.hpp"

namespace slm::ble::sim {

// The server side of one connection. Created by `SimPeripheral::accept`; used only by the
// link that owns it.
class SimGattSession {
  public:
    virtual ~SimGattSession() = default;
    virtual std::vector<Characteristic> characteristics() const = 0;
    virtual std::optional<int> mtu() const { return 247; }
    // The timing of this connection's traffic, when the session models it (the central puts
    // it on its shared radio).
    virtual std::shared_ptr<LinkModel> link_model() const { return nullptr; }
    // A write by the central. Throws BleError when the write is refused (or the link drops:
    // then the session also calls `drop`). May take protocol time (link and flash timing).
    virtual asio::awaitable<void> on_write(const Characteristic& c, Bytes data,
                                           bool with_response) = 0;
    // CCCD write (notifications or indications on/off). Throws BleError when refused.
    virtual asio::awaitable<void> on_subscribe(const Characteristic& c, bool enable) = 0;
    // The central went away (disconnect or link loss). Idempotent.
    virtual void on_disconnect() {}

    // Delivers a notification to the central, and drops the link from the peripheral's side.
    // Both are safe to call from within on_write, and do nothing before the link set them.
    void notify(std::uint16_t handle, Bytes value) const {
        if (notify_) notify_(handle, std::move(value));
    }
    void drop() const {
        if (drop_) drop_();
    }
    // Whether the connection is gone; marked (by the link) before on_disconnect. `mark_closed`
    // tells whether it already was.
    bool closed() const { return closed_.load(); }
    bool mark_closed() { return closed_.exchange(true); }

    // Set by the link before first use: how `notify` and `drop` reach it.
    using NotifyHook = std::function<void(std::uint16_t handle, Bytes value)>;
    void set_notify(NotifyHook fn) { notify_ = std::move(fn); }
    void set_drop(std::function<void()> fn) { drop_ = std::move(fn); }

  private:
    NotifyHook notify_;
    std::function<void()> drop_;
    std::atomic<bool> closed_{false};
};

class SimPeripheral {
  public:
    virtual ~SimPeripheral() = default;
    // What it advertises at this moment (device address included), or nullopt while it
    // does not advertise (off, resetting, connected, …).
    virtual std::optional<Advertisement> advertisement() = 0;
    // A connection request to `address`. Returns the server side or throws BleError.
    virtual std::shared_ptr<SimGattSession> accept(const std::string& address) = 0;
    // The device, as the host's stack names it, while another program on the host holds it
    // connected (it then neither advertises nor takes our connections); nullopt otherwise.
    virtual std::optional<BleDevice> held_by_other() { return std::nullopt; }
};

// A peripheral that advertises and accepts connections without any characteristics: phones,
// tags and other bystanders.
class SimBystander : public SimPeripheral {
  public:
    SimBystander(std::string name, std::string address, std::optional<int> rssi,
                 std::vector<std::string> services = {});
    std::optional<Advertisement> advertisement() override;
    std::shared_ptr<SimGattSession> accept(const std::string& address) override;

  private:
    Advertisement adv_;
};

}  // namespace slm::ble::sim
