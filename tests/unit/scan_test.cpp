/*
 * Checks scanning at three levels: turning raw advertisements into sorted, printable entries, a
 * full scan of a simulated world, and a scan where no system backend exists. The first test calls
 * the conversion directly with no radio or worker. The other two submit `scan_devices` to an
 * `AsyncWorker`, wait on the handle, then read a result or an error from it.
 */
#include <gtest/gtest.h>

#include "slm_updater/ble/backend.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

namespace slm {
namespace scan_test {

ble::Advertisement adv(std::string dev_name, std::string local, std::string addr,
                       std::optional<int> rssi, std::vector<std::string> uuids = {}) {
    return {{std::move(dev_name), std::move(addr)}, std::move(local), std::move(uuids), rssi, ""};
}

TEST(ScanEntries, OrderNamesAndDfuMark) {
    // Expected order is strongest RSSI first, with ties keeping input order: A2 precedes A4 at
    // -60. A missing RSSI ranks as -999, so A1 stays ahead of A3 yet prints "?". The DFU mark does
    // not lift A5 above stronger devices.
    auto out = dfu::entries_from_advertisements({
        adv("", "", "A1", std::nullopt),  // no RSSI, no name
        adv("eq1", "", "A2", -60),        //
        adv("", "local", "A3", -999),     // ties with the absent RSSI
        adv("eq2", "other", "A4", -60),   // device name wins
        adv("DfuTarg", "DfuTarg", "A5", -70,
            {"0000FE59-0000-1000-8000-00805F9B34FB"}),                      // upper-case DFU UUID
        adv("x", "", "A6", -70, {"0000fe59-0000-1000-8000-00805f9b34fc"}),  // near miss
    });
    std::vector<std::string> lines;
    for (auto& e : out) lines.push_back(dfu::device_line(e));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "eq1  (A2)  RSSI -60",
                         "eq2  (A4)  RSSI -60",
                         "[DFUモード] DfuTarg  (A5)  RSSI -70  ★DFU",
                         "x  (A6)  RSSI -70",
                         "(no name)  (A1)  RSSI ?",
                         "local  (A3)  RSSI -999",
                     }));
}

TEST(ScanSim, DefaultWorldAndFaults) {
    set_time_scale(0.001);
    auto w = ble::sim::make_default_world();
    ble::sim::SimCentral central(w.world);
    AsyncWorker worker;
    // Waits before returning, so the handle already holds the outcome and the scan no longer uses
    // the captured `central`.
    auto run = [&] {
        auto h = worker.submit([&] { return dfu::scan_devices(central, 6.0); });
        h.wait();
        return h;
    };
    auto entries = run().result<std::vector<dfu::DeviceEntry>>();
    // Fatal on mismatch, because the indexing below needs those entries to exist.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "Pixel 8");  // the phone is heard more strongly
    EXPECT_EQ(entries[1].name, "Q7K-05-M220");
    EXPECT_EQ(entries[2].name, "(no name)");

    // The central shares this world, so the fault reaches the second scan without rebuilding
    // anything.
    w.world->set_faults({.adapter_off = true});
    auto failed = run();
    ASSERT_TRUE(failed.error());
    EXPECT_EQ(failed.error()->kind, ErrorKind::ble);
    EXPECT_FALSE(failed.error()->message.empty());
    worker.shutdown();
    set_time_scale(1.0);
}

TEST(ScanSystemBackend, ABuildWithoutOneSaysSoInOneLine) {
    if (ble::has_system_backend()) GTEST_SKIP() << "this build has the Qt backend";
    auto central = ble::make_system_central();
    AsyncWorker worker;
    auto h = worker.submit([&] { return dfu::scan_devices(*central, 1.0); });
    h.wait();
    // Falls back to a default error, so a scan that unexpectedly succeeds is judged by the
    // expectations below instead of dereferencing an empty optional.
    const ErrorValue e = h.error().value_or(ErrorValue{});
    EXPECT_EQ(e.kind, ErrorKind::ble);
    EXPECT_EQ(e.message, ble::no_backend_note());
    EXPECT_NE(e.message.find("built without Qt Bluetooth"), std::string::npos);
    EXPECT_EQ(e.message.find('\n'), std::string::npos);
    worker.shutdown();
}

}  // namespace scan_test
}  // namespace slm
