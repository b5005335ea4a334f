// The entry point of the qt backend when it is built as a module of its own, loaded at the
// first Bluetooth use (see ble/backend.cpp).
#include "slm_updater/ble/qt/qt_central.hpp"
#include "slm_updater/ble/qt/qt_station.hpp"
#include "slm_updater/ble/qt/qt_thread.hpp"

extern "C" __attribute__((visibility("default"))) slm::ble::Central* slm_ble_qt_make_central(
    const char* adapter) {
    return new slm::ble::qt::QtCentral(adapter);
}

extern "C" __attribute__((visibility("default"))) void slm_ble_qt_adapters(
    std::vector<std::string>* out) {
    *out = slm::ble::qt::QtCentral::adapter_names();
}

extern "C" __attribute__((visibility("default"))) void slm_ble_qt_station(
    slm::ble::StationReport* out) {
    *out = slm::ble::qt::station_report();
}

extern "C" __attribute__((visibility("default"))) bool slm_ble_qt_end(long long wait_ms) {
    return slm::ble::qt::QtThread::end(std::chrono::milliseconds(wait_ms));
}
