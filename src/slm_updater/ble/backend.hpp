#pragma once
// Choosing the BLE backend of a front end.
#include <memory>
#include <string>

#include "slm_updater/ble/central.hpp"

namespace slm::ble {

// A central that has no radio behind it: every operation fails with a BleError that says
// no Bluetooth backend is available in this build.
std::unique_ptr<Central> make_unavailable_central();

// The system's Bluetooth adapters (the Qt Bluetooth backend); in a build without Qt, the
// unavailable central.
std::unique_ptr<Central> make_system_central();

// Whether this build has a backend for real adapters.
bool has_system_backend();
// The one line that says a build has none (only the simulated band exists).
std::string no_backend_note();

}  // namespace slm::ble
