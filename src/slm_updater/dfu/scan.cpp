#include "slm_updater/dfu/scan.hpp"

#include <algorithm>

#include "slm_updater/config.hpp"

namespace slm {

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
        e.is_dfu = std::any_of(r.service_uuids.begin(), r.service_uuids.end(), [](auto& u) {
            return ble::lower(u) == config::DFU_SERVICE_UUID;
        });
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
