#pragma once
// The Qt Bluetooth backend of the BLE central facility: real adapters through BlueZ (Linux),
// WinRT (Windows) or CoreBluetooth (macOS).
//
// Threads: the coroutines run on the calling worker; every Qt object lives on the QtThread
// and is only touched there. Notification callbacks are posted to the worker that
// subscribed. Several links may be open at once (one QLowEnergyController each).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/ble/own_links.hpp"

class QBluetoothDeviceInfo;

namespace slm::ble::qt {

class QtCentral : public Central {
  public:
    // On the adapter `adapter` ("hci1"; empty: the system's default adapter).
    explicit QtCentral(std::string adapter = {});
    ~QtCentral() override;
    asio::awaitable<std::vector<Advertisement>> discover(double seconds) override;
    // Ends the discovery (the agent is stopped on the Qt thread) as soon as `enough` holds
    // (qt_discovery.cpp).
    asio::awaitable<std::vector<Advertisement>> discover_until(double seconds,
                                                               EnoughHeard enough) override;
    // qt_link.cpp.
    asio::awaitable<std::unique_ptr<GattLink>> connect(const BleDevice& device,
                                                       double timeout_s) override;
    asio::awaitable<bool> remembers(const BleDevice& device) override;
    // The devices BlueZ reports connected on this adapter (any adapter for the default one),
    // less the links this central opened (qt_held.cpp).
    asio::awaitable<std::vector<BleDevice>> held_elsewhere() override;
    std::string describe() const override;
    std::string adapter() const override { return adapter_; }
    // Asks BlueZ (on the Qt thread; the caller waits); false for the default adapter.
    bool gone() const override;
    bool powered_off() const override;

    // The system's adapters by name (BlueZ: "hci0", …; elsewhere the adapter's address), as
    // QBluetoothLocalDevice lists them. Any thread but the Qt thread; waits for it.
    static std::vector<std::string> adapter_names();

    // Writes without response that may be outstanding on a link before one is known to
    // have arrived (see QtLink::pace, qt_link.cpp).
    static constexpr int kUnconfirmedWrites = 16;

    // What the last discoveries learned of each device (on the Qt thread only; qt_support.hpp).
    struct Seen;

  private:
    std::string adapter_;
    std::shared_ptr<std::map<std::string, Seen>> seen_;             // Qt thread only
    std::shared_ptr<OwnLinks> own_ = std::make_shared<OwnLinks>();  // any thread
};

}  // namespace slm::ble::qt
