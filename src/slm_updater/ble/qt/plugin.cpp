// The entry point of the qt backend when it is built as a module of its own, loaded at the
// first Bluetooth use (see ble/backend.cpp).
#include "slm_updater/ble/qt/qt_central.hpp"

extern "C" __attribute__((visibility("default"))) slm::ble::Central* slm_ble_qt_make_central(
    const char* adapter) {
    return new slm::ble::qt::QtCentral(adapter);
}

extern "C" __attribute__((visibility("default"))) void slm_ble_qt_adapters(
    std::vector<std::string>* out) {
    *out = slm::ble::qt::QtCentral::adapter_names();
}
