#pragma once
// What a station's Bluetooth looks like as a whole, for `solmara-cli doctor`: whether the
// backend loads, whether BlueZ serves the system bus, and each adapter as BlueZ tells it.
// Values only: read once, then judged by the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slm::ble {

// What a D-Bus error of BlueZ's service says of the station: nobody serves org.bluez, the bus
// or BlueZ refuses this user, some other failure, or no error at all.
enum class BluezRefusal { none, not_running, denied, other };

inline BluezRefusal bluez_refusal(std::string_view error_name) {
    if (error_name.empty()) return BluezRefusal::none;
    if (error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        error_name == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return BluezRefusal::not_running;
    if (error_name == "org.freedesktop.DBus.Error.AccessDenied" ||
        error_name == "org.bluez.Error.NotPermitted" ||
        error_name == "org.bluez.Error.NotAuthorized")
        return BluezRefusal::denied;
    return BluezRefusal::other;
}

// One adapter, as BlueZ's org.bluez.Adapter1 (or the simulated world) tells it.
struct AdapterReport {
    std::string name;     // "hci0"
    std::string address;  // empty when not known
    std::string alias;    // BlueZ's Alias
    bool powered = false;
    // BlueZ's PowerState ("on", "off", "off-enabling", "on-disabling", "off-blocked"), absent on
    // a BlueZ without it; `blocked` follows from it (rfkill), nullopt when BlueZ does not tell.
    std::optional<std::string> power_state;
    std::optional<bool> blocked;
    bool discoverable = false;
    bool discovering = false;
    // Roles: "central" means the adapter has Bluetooth LE and can connect to a band; nullopt when
    // BlueZ gave no Roles property.
    std::vector<std::string> roles;
    std::optional<bool> le;
    // Whether Qt's own adapter list has it (Qt uses only those); nullopt when not asked.
    std::optional<bool> qt_lists;
    // A discovery was started (and stopped again at once), or BlueZ's answer why not.
    bool discovery_starts = false;
    std::string discovery_error;
};

struct StationReport {
    std::string backend;  // "qt", "simulated" or "none" (a build without Qt)
    // The Qt backend's module (Linux): whether it loaded, and the loader's reason when not.
    bool module_loaded = false;
    std::string module_error;
    // Why BlueZ was not read at all (a system without BlueZ: Windows, macOS); empty on Linux.
    std::string not_bluez;
    // The system bus and BlueZ on it (org.bluez). `bus_error`: no system bus. `bluez_error`:
    // D-Bus's error name and message when BlueZ did not answer (not running, permission).
    bool bus_connected = false;
    std::string bus_error;
    bool bluez_running = false;
    std::string bluez_error_name, bluez_error;
    // The process that owns org.bluez (D-Bus tells its pid) and its program (/proc/PID/exe),
    // empty when it could not be read (another user's process).
    std::optional<std::uint32_t> bluez_pid;
    std::string bluez_program;
    std::vector<AdapterReport> adapters;
};

}  // namespace slm::ble
