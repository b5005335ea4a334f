// QtCentral::held_elsewhere: what Qt Bluetooth does not tell, read from BlueZ's device records.
#include "slm_updater/ble/qt/bluez_hook.hpp"
#include "slm_updater/ble/qt/qt_bridge.hpp"
#include "slm_updater/ble/qt/qt_central.hpp"

namespace slm::ble::qt {

asio::awaitable<std::vector<BleDevice>> QtCentral::held_elsewhere() {
    using Connected = std::map<std::string, std::string>;
    std::function<void(Reply<Connected>)> ask = [adapter = adapter_](Reply<Connected> r) {
        r.ok(bluez::connected_devices(adapter));
    };
    auto call = qt_call<Connected>(ask, 2.0, "BlueZ did not answer");
    Connected connected;
    try {
        connected = co_await std::move(call);
    } catch (const BleError&) {
        co_return std::vector<BleDevice>{};  // a stack that does not answer holds nothing
    }
    std::vector<BleDevice> out;
    for (const auto& [address, name] : connected)
        if (!own_->holds(address)) out.push_back({name, address});
    co_return out;
}

}  // namespace slm::ble::qt
