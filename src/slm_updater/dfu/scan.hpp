#pragma once
// Discovery of nearby devices for the device list.
#include <optional>
#include <string>
#include <vector>

#include "slm_updater/ble/central.hpp"

namespace slm::dfu {

struct DeviceEntry {
    ble::BleDevice device;
    std::string name;  // never empty from scan_devices ("(no name)" at worst)
    std::string address;
    std::optional<int> rssi;
    bool is_dfu = false;
    std::string adapter;  // the adapter that heard it (Advertisement::adapter)
    // Held connected by someone else (Central::held_elsewhere): not heard, no RSSI, and
    // nothing to connect to until that connection ends.
    bool held = false;
};

inline constexpr const char* NO_NAME = "(no name)";

// Whether a record is of a device waiting in its bootloader: it is named "DfuTarg", or it
// lists the Secure DFU service without the application's own service (Nordic UART). Its
// service list may hold more than was advertised: a stack that merges the services it
// resolved over a connection into the record (BlueZ does, and keeps them) lists the DFU
// service for a running band too, whose buttonless characteristic lives there; a bootloader's
// GATT never holds the UART service. Used by the list, the bootloader search and the boot
// check alike.
bool is_bootloader_record(const ble::Advertisement& record);

// Pure core of scan_devices: advertisement records → entries, strongest first (absent RSSI
// counts as -999; stable among equals).
std::vector<DeviceEntry> entries_from_advertisements(std::vector<ble::Advertisement> records);

// The devices the stack holds for someone else, as entries (`held`, no RSSI; named "DfuTarg":
// in DFU mode).
std::vector<DeviceEntry> held_entries(const std::vector<ble::BleDevice>& held);
// Each device once: the entries of `more` (held devices) whose address `found` has no entry at
// are added after `found`'s.
void add_held(std::vector<DeviceEntry>& found, const std::vector<DeviceEntry>& more);

// Discovers for `timeout` seconds: the devices heard, strongest first, then those the stack holds
// connected for someone else (which cannot be heard), each address once. Every error of the
// facility passes through unchanged.
asio::awaitable<std::vector<DeviceEntry>> scan_devices(ble::Central& central, double timeout = 6.0);

// One line of the device list: "{prefix}{name}  ({address})  RSSI {rssi}{mark}"; the prefix of a
// held device is "[他のプログラムが接続中] ".
std::string device_line(const DeviceEntry& e);

// What the operator reads of a device held for someone else: who holds it and what frees it.
std::string held_text(const DeviceEntry& e);

}  // namespace slm::dfu
