#pragma once
// Choosing the BLE backend of a front end.
#include <memory>

#include "slm_updater/ble/central.hpp"

namespace slm::ble {

// A central that has no radio behind it: every operation fails with a BleError that says
// no Bluetooth backend is available in this build.
std::unique_ptr<Central> make_unavailable_central();

}  // namespace slm::ble
