#pragma once
// LINUX-ONLY HOOK: what Qt Bluetooth (6.4) does not tell on BlueZ, read from BlueZ's own
// D-Bus objects through QtDBus. Everything BlueZ-specific of the qt backend is here; on other
// systems (or built without QtDBus) every function answers "nothing known".
//
// Threads: call only on the Qt thread (blocking D-Bus calls with short timeouts).
//
// `adapter` names BlueZ's adapter ("hci1", the last part of its object path); empty: the first
// powered adapter for adapter state, any adapter for a device's record.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "slm_updater/ble/station.hpp"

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
std::map<std::string, std::string> device_names(const std::string& adapter = {});

// The ATT MTU BlueZ (5.62 and later) has negotiated on the link to `address`, from the
// `MTU` property of that device's GATT characteristics.
std::optional<int> link_mtu(const std::string& address, const std::string& adapter = {});

// Whether the powered adapter is discovering now (`Discovering`); nullopt when not BlueZ.
std::optional<bool> discovering(const std::string& adapter = {});

// Whether BlueZ holds a record of `address` now; nullopt when not BlueZ.
std::optional<bool> device_known(const std::string& address, const std::string& adapter = {});

// Whether BlueZ reports the device at `address` connected; nullopt when not BlueZ or unknown.
std::optional<bool> device_connected(const std::string& address, const std::string& adapter = {});

// The devices BlueZ reports connected (`Connected`), by upper-case address, with their `Name`
// (empty when they have none). Empty when not BlueZ or BlueZ did not answer.
std::map<std::string, std::string> connected_devices(const std::string& adapter = {});

// BlueZ's answer to a Device1.Connect: no error, or its D-Bus error name and message.
struct ConnectAnswer {
    std::string error_name;  // empty: connected
    std::string error_message;
};

// Asks BlueZ itself to connect `address` (Device1.Connect, answered asynchronously on the Qt
// thread through `done`), so that a refusal keeps BlueZ's reason, which Qt 6.4 reports as
// UnknownError. False (and `done` is never called) when the system is not BlueZ; a device BlueZ
// does not know is answered with org.bluez.Error.DoesNotExist.
bool connect_device(const std::string& address, int timeout_ms,
                    std::function<void(ConnectAnswer)> done, const std::string& adapter = {});

// Asks BlueZ to drop the link or the connection attempt to `address` (Device1.Disconnect);
// `done` is called on the Qt thread once BlueZ has answered (or did not within the call's
// timeout), at once when BlueZ holds no record of the device or the system is not BlueZ.
void disconnect_device(const std::string& address, const std::string& adapter,
                       std::function<void()> done);

// BlueZ's adapters by name ("hci0") with their addresses, in path order; nullopt when not
// BlueZ. Adapter names come from D-Bus: only names of the form hciN are kept.
std::optional<std::map<std::string, std::string>> adapters();

// Whether BlueZ has the adapter `adapter` now (false once it was removed: unplugged); nullopt
// when not BlueZ or BlueZ did not answer.
std::optional<bool> adapter_present(const std::string& adapter);

// Whether the adapter `adapter` is switched on now (`Powered`), or with `adapter` empty whether
// any adapter is; nullopt when not BlueZ, BlueZ did not answer or has no such adapter.
std::optional<bool> adapter_powered(const std::string& adapter);

// The station as BlueZ tells it, into `r`: the system bus, org.bluez's owner (pid and program),
// every adapter with its Adapter1 properties, and whether a discovery starts on it (started and
// stopped at once). Leaves `r` as it is where the system is not BlueZ.
void read_station(StationReport& r);

}  // namespace slm::ble::qt::bluez
