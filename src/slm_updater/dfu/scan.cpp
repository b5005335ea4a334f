#include "slm_updater/dfu/scan.hpp"

#include <algorithm>

#include "slm_updater/config.hpp"

namespace slm {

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

asio::awaitable<std::vector<DeviceEntry>> scan_devices(ble::Central& central, double timeout) {
    co_return entries_from_advertisements(co_await central.discover(timeout));
}

std::string device_line(const DeviceEntry& e) {
    std::string line = e.is_dfu ? "[DFUモード] " : "";
    line += e.name + "  (" + e.address + ")  RSSI ";
    line += e.rssi ? std::to_string(*e.rssi) : "?";
    if (e.is_dfu) line += "  ★DFU";
    return line;
}

}  // namespace slm
