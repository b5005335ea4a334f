#pragma once
// LINUX-ONLY HOOK: what Qt Bluetooth (6.4) does not tell on BlueZ, read from BlueZ's own
// D-Bus objects through QtDBus. Everything BlueZ-specific of the qt backend is here; on other
// systems (or built without QtDBus) every function answers "nothing known".
//
// Threads: call only on the Qt thread (blocking D-Bus calls with short timeouts).
#include <map>
#include <optional>
#include <string>

namespace slm::ble::qt::bluez {

// Makes Qt's process-wide D-Bus parts (the connection manager and its type registry) exist
// now; see QtThread.
void prepare();

// Why discovery cannot work at all (no system bus, BlueZ not running, permission refused,
// no adapter, adapter powered off), as a one-line message; nullopt when BlueZ looks usable
// or the system is not BlueZ.
std::optional<std::string> unavailable_reason();

// The `Name` each known device has now, by upper-case address (devices without a name are
// left out). Qt 6.4 keeps the name of a device's first sighting only.
std::map<std::string, std::string> device_names();

// The ATT MTU BlueZ (5.62 and later) has negotiated on the link to `address`, from the
// `MTU` property of that device's GATT characteristics.
std::optional<int> link_mtu(const std::string& address);

}  // namespace slm::ble::qt::bluez
