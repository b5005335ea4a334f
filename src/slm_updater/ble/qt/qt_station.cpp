#include "slm_updater/ble/qt/qt_station.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "slm_updater/ble/qt/bluez_hook.hpp"
#include "slm_updater/ble/qt/qt_central.hpp"
#include "slm_updater/ble/qt/qt_thread.hpp"

namespace slm::ble::qt {

StationReport station_report() {
    // Filled on the Qt thread; shared, so that a late answer has somewhere to go.
    auto report = std::make_shared<StationReport>();
    auto done = std::make_shared<std::promise<void>>();
    auto answered = done->get_future();
    QtThread::instance().post([report, done] {
        bluez::read_station(*report);
        done->set_value();
    });
    StationReport r;
    if (answered.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
        r.bus_error = "the Qt thread did not answer within 15 s";
    } else {
        r = *report;
    }
    r.backend = "qt";
    r.module_loaded = true;
    if (r.bluez_running && r.bluez_error_name.empty()) {
        const auto listed = QtCentral::adapter_names();
        for (auto& a : r.adapters)
            a.qt_lists = std::find(listed.begin(), listed.end(), a.name) != listed.end();
    }
    return r;
}

}  // namespace slm::ble::qt
