// The watchdog, the close request and the orderly exit.
#include "gui_fixture.hpp"

namespace slm::test {
namespace {

using app::BleWatch;
using app::watch_step;
using app::WatchStep;

TEST(GuiWatchStep, ComparisonsAreStrict) {
    const double t0 = 1000;
    struct Case {
        const char* what;
        BleWatch w;
        bool done;
        double now, flash_activity;
        WatchStep want;
    };
    const Case cases[] = {
        {"done handle is dropped",
         {{}, "scan", t0 + 30, std::nullopt},
         true,
         t0 + 99,
         0,
         WatchStep::drop},
        {"scan at its deadline",
         {{}, "scan", t0 + 30, std::nullopt},
         false,
         t0 + 30,
         0,
         WatchStep::wait},
        {"scan past its deadline",
         {{}, "scan", t0 + 30, std::nullopt},
         false,
         t0 + 30.001,
         0,
         WatchStep::cancel},
        {"cmd past its deadline",
         {{}, "cmd", t0 + 60, std::nullopt},
         false,
         t0 + 61,
         0,
         WatchStep::cancel},
        {"scan without timeout",
         {{}, "scan", std::nullopt, std::nullopt},
         false,
         t0 + 1e6,
         0,
         WatchStep::wait},
        {"cmd without timeout",
         {{}, "cmd", std::nullopt, std::nullopt},
         false,
         t0 + 1e6,
         0,
         WatchStep::wait},
        {"flash silent exactly 120 s",
         {{}, "flash", std::nullopt, std::nullopt},
         false,
         t0 + 120,
         t0,
         WatchStep::wait},
        {"flash silent over 120 s",
         {{}, "flash", std::nullopt, std::nullopt},
         false,
         t0 + 120.001,
         t0,
         WatchStep::cancel},
        {"long flash with progress",
         {{}, "flash", std::nullopt, std::nullopt},
         false,
         t0 + 5000,
         t0 + 4900,
         WatchStep::wait},
        {"exactly 5 s after cancel", {{}, "scan", t0, t0 + 10}, false, t0 + 15, 0, WatchStep::wait},
        {"over 5 s after cancel",
         {{}, "scan", t0, t0 + 10},
         false,
         t0 + 15.001,
         0,
         WatchStep::abandon},
        {"cancelled and then done", {{}, "scan", t0, t0 + 10}, true, t0 + 11, 0, WatchStep::drop},
    };
    for (const auto& c : cases)
        EXPECT_EQ(watch_step(c.w, c.done, c.now, c.flash_activity), c.want) << c.what;
}

using GuiWatchdog = GuiTest;

TEST_F(GuiWatchdog, HungScanIsCancelledAndReportsItsFailure) {
    world->set_faults({.discovery_hangs = true});
    start();
    tcl().call({app->btn_scan, "invoke"});
    ASSERT_TRUE(app->_watch);
    EXPECT_EQ(app->_watch->kind, "scan");
    EXPECT_EQ(app->_watch->deadline, clock.load() + 30);

    clock = clock + 30;  // at the deadline: not yet
    app->_watchdog_tick();
    EXPECT_FALSE(app->_watch->cancelled_at);

    clock = clock + 0.5;  // the timer's next tick finds it hung
    ASSERT_TRUE(pump_until([&] { return app->_watch && app->_watch->cancelled_at; }));
    // The scan ends by its cancellation; its own handler reports it.
    ASSERT_TRUE(pump_until([&] { return !app->busy; }));
    flush_ui();
    EXPECT_EQ(log_count("⚠ BLE 処理の応答がないため中止を試みています …\n"), 1u);
    EXPECT_EQ(log_count("\n❌ スキャン失敗: \n"), 1u);
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].title, "スキャン失敗");
    EXPECT_EQ(app->boxes_shown[0].message, "\n\n" + app::scan_failure_hint());
    ASSERT_TRUE(pump_until([&] { return !app->_watch; }));  // dropped at the next tick
    EXPECT_FALSE(disabled(app->btn_scan));
}

TEST_F(GuiWatchdog, OperationIgnoringCancelIsAbandonedForNewWorker) {
    auto blocking = std::make_shared<BlockingCentral>(sim);
    blockers.push_back(blocking);
    world->add(std::make_shared<ble::sim::SimBystander>("Phone", "00:00:00:00:00:01", -40));
    start(blocking);
    flush_ui();
    tcl().call({app->btn_scan, "invoke"});
    ASSERT_TRUE(pump_until([&] { return blocking->entered(); }));
    const TaskHandle hung = app->_watch->fut;
    AsyncWorker* old_worker = app->worker.get();
    tcl().set_var(app->flash_state_var, "state");
    tcl().set_var(app->flash_warn_var, "warn");

    clock = clock + 31;
    app->_watchdog_tick();
    ASSERT_TRUE(app->_watch->cancelled_at);
    EXPECT_EQ(*app->_watch->cancelled_at, clock.load());
    clock = clock + 5;  // exactly 5 s: not yet
    app->_watchdog_tick();
    EXPECT_EQ(app->worker.get(), old_worker);
    EXPECT_TRUE(app->busy);

    clock = clock + 0.5;
    app->_watchdog_tick();
    EXPECT_FALSE(app->_watch);
    EXPECT_NE(app->worker.get(), old_worker);
    EXPECT_FALSE(app->busy);
    EXPECT_EQ(var(app->flash_state_var), "");
    EXPECT_EQ(var(app->flash_warn_var), "");
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].kind, BoxKind::error);
    EXPECT_EQ(app->boxes_shown[0].title, "BLE 無応答");
    EXPECT_EQ(app->boxes_shown[0].message,
              "BLE 処理が応答しないため中断しました。\nデバイスの電源を入れ直し、PC の Bluetooth "
              "をいったんオフ→オンして、もう一度スキャンからやり直してください。");
    flush_ui();
    EXPECT_EQ(log_count("⚠ BLE 処理の応答がないため中止を試みています …\n❌ BLE "
                        "処理が応答しないため中断しました。\n"),
              1u);
    EXPECT_FALSE(disabled(app->btn_scan));
    EXPECT_FALSE(hung.done());

    // The new worker serves the next scan.
    scan();
    EXPECT_EQ(list_lines(), std::vector<std::string>{"Phone  (00:00:00:00:00:01)  RSSI -40"});

    // The abandoned scan ending late changes nothing any more.
    const std::string log_before = log_text();
    blocking->release();
    ASSERT_TRUE(pump_until([&] { return hung.done(); }));
    flush_ui();
    EXPECT_EQ(log_text(), log_before);
    EXPECT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_FALSE(app->busy);
}

using GuiExit = GuiTest;

TEST_F(GuiExit, CloseWhileIdleAsksNothing) {
    start();
    tcl().call({"::slm_app_on_close"});
    EXPECT_TRUE(app->boxes_shown.empty());
    EXPECT_FALSE(tcl().root_exists());
}

TEST_F(GuiExit, CloseWhileBusyAndCancelKeepsEverything) {
    world->set_faults({.discovery_hangs = true});
    start();
    tcl().call({app->btn_scan, "invoke"});
    const TaskHandle scan_handle = app->_watch->fut;
    AsyncWorker* w = app->worker.get();
    answer = false;
    tcl().call({"::slm_app_on_close"});
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].kind, BoxKind::okcancel);
    EXPECT_EQ(app->boxes_shown[0].title, "終了確認");
    EXPECT_EQ(app->boxes_shown[0].message,
              "処理が進行中です。書き込み中に終了するとデバイスが起動しなくなる恐れがあります（"
              "復旧は可能）。本当に終了しますか？");
    ASSERT_TRUE(tcl().root_exists());
    EXPECT_EQ(tcl().call({"wm", "state", "."}), "normal");
    EXPECT_TRUE(app->busy);
    EXPECT_EQ(app->worker.get(), w);
    EXPECT_FALSE(scan_handle.done());
    flush_ui();  // the UI queue still runs

    // Confirmed: the hung scan is cancelled during the worker's drain and the window goes.
    answer = true;
    tcl().call({"::slm_app_on_close"});
    EXPECT_EQ(app->boxes_shown.size(), 2u);
    EXPECT_FALSE(tcl().root_exists());
    EXPECT_TRUE(scan_handle.done());
}

TEST_F(GuiExit, ExitIsBoundedWhenAnOperationHoldsTheWorker) {
    auto blocking = std::make_shared<BlockingCentral>(sim);
    blockers.push_back(blocking);
    opts.exit_limit_s = 0.3;  // the wait that bounds the exit (3.0 s in the program)
    start(blocking);
    tcl().call({app->btn_scan, "invoke"});
    ASSERT_TRUE(pump_until([&] { return blocking->entered(); }));
    tcl().call({"::slm_app_on_close"});
    EXPECT_FALSE(tcl().root_exists());
}

}  // namespace
}  // namespace slm::test
