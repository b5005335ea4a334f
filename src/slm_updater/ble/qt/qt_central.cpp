// QtCentral: what is neither a discovery (qt_discovery.cpp) nor a link (qt_link.cpp).
#include "slm_updater/ble/qt/qt_central.hpp"

#include <QBluetoothLocalDevice>

#include "slm_updater/ble/qt/bluez_hook.hpp"
#include "slm_updater/ble/qt/qt_bridge.hpp"
#include "slm_updater/ble/qt/qt_support.hpp"

namespace slm::ble::qt {

// The Qt thread starts with the first discovery or connection, not with the program.
QtCentral::QtCentral(std::string adapter)
    : adapter_(std::move(adapter)), seen_(std::make_shared<SeenDevices>()) {}

std::vector<std::string> QtCentral::adapter_names() {
    std::function<std::vector<std::string>()> list = [] {
        std::vector<std::string> out;
        const auto hosts = QBluetoothLocalDevice::allDevices();
        used(use_local_devices);
        const auto bluez_names = bluez::adapters();
        if (!bluez_names) {
            for (const auto& h : hosts) out.push_back(qs(h.address().toString()));
            return out;
        }
        // BlueZ's name for each adapter Qt lists (an adapter BlueZ shows but Qt does not is left
        // out: Qt could not use it).
        for (const auto& [name, address] : *bluez_names)
            for (const auto& h : hosts)
                if (lower(qs(h.address().toString())) == lower(address)) out.push_back(name);
        return out;
    };
    return on_qt(list, std::vector<std::string>{});
}

bool QtCentral::gone() const {
    if (adapter_.empty()) return false;
    std::function<bool()> ask = [a = adapter_] {
        return !bluez::adapter_present(a).value_or(true);
    };
    return on_qt(ask, false);
}

bool QtCentral::powered_off() const {
    std::function<bool()> ask = [a = adapter_] {
        return !bluez::adapter_powered(a).value_or(true);
    };
    return on_qt(ask, false);
}

QtCentral::~QtCentral() {
    // What the Qt thread may still hold is freed there.
    if (QtThread::running()) QtThread::instance().post([seen = std::move(seen_)] {});
}

asio::awaitable<std::vector<Advertisement>> QtCentral::discover(double seconds) {
    co_return co_await discover_until(seconds, {});
}

asio::awaitable<bool> QtCentral::remembers(const BleDevice& device) {
    std::function<void(Reply<bool>)> ask = [address = device.address,
                                            adapter = adapter_](Reply<bool> r) {
        r.ok(bluez::device_known(address, adapter).value_or(true));
    };
    auto call = qt_call<bool>(ask, 2.0, "BlueZ did not answer");
    try {
        co_return co_await std::move(call);
    } catch (const BleError&) {
        co_return true;  // let the connection itself tell
    }
}

std::string QtCentral::describe() const {
    if (!adapter_.empty()) return "Qt Bluetooth (adapter " + adapter_ + ")";
    return "Qt Bluetooth (system Bluetooth adapter)";
}

}  // namespace slm::ble::qt
