#pragma once
// The station's Bluetooth as the qt backend sees it (see ble/station.hpp).
#include "slm_updater/ble/station.hpp"

namespace slm::ble::qt {

// BlueZ's view (on the Qt thread) and which adapters Qt lists. Any thread but the Qt thread;
// waits for it (a Qt thread that does not answer within 15 s is said in `bus_error`).
StationReport station_report();

}  // namespace slm::ble::qt
