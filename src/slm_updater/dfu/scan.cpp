#include "slm_updater/dfu/scan.hpp"

#include <algorithm>

#include "slm_updater/config.hpp"

namespace slm::dfu {

bool is_bootloader_record(const ble::Advertisement& record) {
    const std::string& name = record.device.name.empty() ? record.local_name : record.device.name;
    if (name == config::BOOTLOADER_NAME) return true;
    bool dfu = false, app = false;
    for (const auto& u : record.service_uuids) {
        const std::string l = ble::lower(u);
        dfu = dfu || l == config::DFU_SERVICE_UUID;
        app = app || l == config::NUS_SERVICE_UUID;
    }
    return dfu && !app;
}

std::vector<DeviceEntry> entries_from_advertisements(std::vector<ble::Advertisement> records) {
    std::vector<DeviceEntry> out;
    out.reserve(records.size());
    for (auto& r : records) {
        DeviceEntry e;
        e.name = !r.device.name.empty()  ? r.device.name
                 : !r.local_name.empty() ? r.local_name
                                         : std::string(NO_NAME);
        e.address = r.device.address;
        e.rssi = r.rssi;
        e.is_dfu = is_bootloader_record(r);
        e.adapter = std::move(r.adapter);
        e.device = std::move(r.device);
        out.push_back(std::move(e));
    }
    std::stable_sort(out.begin(), out.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
        return a.rssi.value_or(-999) > b.rssi.value_or(-999);
    });
    return out;
}

std::vector<DeviceEntry> held_entries(const std::vector<ble::BleDevice>& held) {
    std::vector<DeviceEntry> out;
    for (const auto& d : held) {
        DeviceEntry e;
        e.device = d;
        e.name = d.name.empty() ? std::string(NO_NAME) : d.name;
        e.address = d.address;
        e.is_dfu = d.name == config::BOOTLOADER_NAME;
        e.held = true;
        out.push_back(std::move(e));
    }
    return out;
}

void add_held(std::vector<DeviceEntry>& found, const std::vector<DeviceEntry>& more) {
    for (const auto& h : more)
        if (std::none_of(found.begin(), found.end(), [&](const DeviceEntry& e) {
                return ble::lower(e.address) == ble::lower(h.address);
            }))
            found.push_back(h);
}

asio::awaitable<std::vector<DeviceEntry>> scan_devices(ble::Central& central, double timeout) {
    auto found = entries_from_advertisements(co_await central.discover(timeout));
    add_held(found, held_entries(co_await central.held_elsewhere()));
    co_return found;
}

std::string held_text(const DeviceEntry& e) {
    return e.name + " (" + e.address +
           ") は別のプログラムが接続中です: そのプログラムを終了するか、bluetoothctl disconnect " +
           e.address + " で切断してください (held connected by another program)";
}

std::string device_line(const DeviceEntry& e) {
    std::string line = e.held ? "[他のプログラムが接続中] " : e.is_dfu ? "[DFUモード] " : "";
    line += e.name + "  (" + e.address + ")  RSSI ";
    line += e.rssi ? std::to_string(*e.rssi) : "?";
    if (e.is_dfu) line += "  ★DFU";
    return line;
}

}  // namespace slm::dfu
