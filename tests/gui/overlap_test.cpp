// What the operator confirmed is what runs, even when the event loop went on under a box: the
// confirmed package is the one written, a confirmation that finds the window busy says so, and
// a data monitor on a worker the watchdog gave up is let go of.
#include "app/data_panel.hpp"
#include "flash_fixture.hpp"
#include "slm_updater/monitor/commands.hpp"

namespace slm::test {
namespace overlap_test {

const std::string kBandAddr = "C4:7A:1E:05:22:0A";

using GuiOverlap = GuiFlash;

TEST_F(GuiOverlap, ThePackageConfirmedIsTheOneWrittenAndItsControlsWaitWhileBusy) {
    // A second prebuilt, picked in the drop-down while the confirmation box is open.
    const auto old_image = dfu::testing::demo_image("1.9.0", 12000, 11);
    dfu::testing::write_package(scratch.path() / "demo_1.9.0.zip",
                                dfu::testing::init_packet_for(old_image, 10900), old_image);
    std::ofstream(scratch.path() / "catalog.json")
        << R"({"items": [{"file": "demo_2.5.0.zip", "label": "demo 2.5.0", "recommended": true},
                         {"file": "demo_1.9.0.zip", "label": "demo 1.9.0"}]})";
    start_band();
    scan();
    select_line(1);
    hooks["書き込み確認"] = [&](const ShownBox&) {
        tcl().call({app->prebuilt_combo, "set", "demo 1.9.0"});
        tcl().call({"event", "generate", app->prebuilt_combo, "<<ComboboxSelected>>"});
        EXPECT_EQ(app->model().package(), scratch.path() / "demo_1.9.0.zip");
        return true;
    };
    answers["完了"] = false;
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(app->model().busy());
    flush_ui();
    for (const auto& w : {app->prebuilt_combo, app->btn_pkg_reload, app->btn_pkg_browse})
        EXPECT_TRUE(disabled(w)) << w;

    ASSERT_TRUE(wait_settled());
    EXPECT_TRUE(band_runs_new_image());  // 2.5.0, as confirmed
    EXPECT_NE(band->installed().image, old_image);
    EXPECT_TRUE(log_in_order({"初期化パケット " +
                              std::to_string(dfu::testing::init_packet_for(image, 20500).size()) +
                              " B / ファームウェア 20000 B"}));
    for (const auto& w : {app->prebuilt_combo, app->btn_pkg_reload, app->btn_pkg_browse})
        EXPECT_FALSE(disabled(w)) << w;
}

TEST_F(GuiOverlap, PowerOffConfirmedWhileTheBootCheckStartedSaysTheWindowIsBusy) {
    start_band();
    scan();
    select_line(1);
    opts.verify_delay_ms = 30;
    // "完了" is open while the boot check waits for its timer; the operator opens the power-off
    // box from there, and the check starts while that box is open.
    hooks["完了"] = [&](const ShownBox&) {
        tcl().call({app->btn_power_off, "invoke"});
        return false;
    };
    hooks["Solmara を終了"] = [&](const ShownBox&) {
        EXPECT_FALSE(app->model().busy());
        EXPECT_TRUE(pump_until([&] { return app->model().busy(); }));  // the boot check's scan
        return true;
    };
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(box_titles(),
              (std::vector<std::string>{"書き込み確認", "完了", "Solmara を終了", "処理中"}));
    EXPECT_EQ(app->boxes_shown.back().kind, BoxKind::warning);
    EXPECT_FALSE(band->powered_off());
    EXPECT_EQ(band->commands().received().size(), 0u);
    // The check ran to its end and confirmed the band.
    EXPECT_EQ(var(app->sel_dev_var), "選択中: Q7K-05-M220 (" + kBandAddr + ")");
    EXPECT_EQ(log_count("Solmara 終了コマンド送信"), 0u);
}

TEST_F(GuiTest, WatchdogThatGivesUpAWorkerLetsGoOfItsDataMonitor) {
    auto d = ble::sim::make_default_world();
    world = d.world;
    sim = std::make_shared<ble::sim::SimCentral>(world);
    auto blocking = std::make_shared<BlockingCentral>(sim, /*armed=*/false);
    blockers.push_back(blocking);
    start(blocking);
    scan();
    select_line(1);
    auto& panel = *app->data_panel;
    tcl().call({app->btn_monitor, "invoke"});
    ASSERT_TRUE(
        pump_until([&] { return var(panel.status_var) == "接続しました。データ受信中 …"; }));

    // A scan that hangs on the worker the monitor runs on; a command queued behind it.
    blocking->arm();
    tcl().call({app->btn_scan, "invoke"});
    ASSERT_TRUE(pump_until([&] { return blocking->entered(); }));
    app->build_side_tab("cmd");
    tcl().call({app->tab_cmd + ".vib.r1.on", "invoke"});  // "連続 ON"
    clock = clock + 31;
    app->watchdog_tick();  // asks the scan to stop
    clock = clock + 5.5;
    app->watchdog_tick();  // gives the worker up
    flush_ui();

    EXPECT_FALSE(app->model().monitor_running());
    EXPECT_EQ(app->model().monitor(), app::MonitorState::idle);
    EXPECT_EQ(var(panel.status_var), "停止中");
    EXPECT_EQ(tcl().call({panel.btn_stop, "cget", "-text"}), "受信再開");
    EXPECT_FALSE(disabled(panel.btn_stop));
    EXPECT_EQ(log_count("コマンド 1 件は未送信のまま破棄されました"), 1u);

    // Once the hung call returns, the abandoned session sees its stop and lets the band go.
    blocking->release();
    ASSERT_FALSE(app->abandoned_workers.empty());
    app->abandoned_workers.back()->shutdown(5.0);
    flush_ui();
    EXPECT_EQ(log_count("コマンド 1 件は未送信のまま破棄されました"), 1u);
    // A command now takes a connection of its own on the new worker.
    tcl().call({app->tab_cmd + ".vib.r1.off", "invoke"});  // "OFF"
    ASSERT_TRUE(pump_until([&] { return !app->model().busy(); }));
    flush_ui();
    EXPECT_EQ(log_count("✅ コマンド送信完了: バイブ OFF"), 1u);

    // Resume starts a session on the new worker.
    tcl().call({panel.btn_stop, "invoke"});
    EXPECT_TRUE(app->model().monitor_running());
    EXPECT_TRUE(
        pump_until([&] { return var(panel.status_var) == "接続しました。データ受信中 …"; }));
    tcl().call({panel.btn_stop, "invoke"});  // stops it
}

}  // namespace overlap_test
}  // namespace slm::test
