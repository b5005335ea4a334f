// The watchdog, the close request and the orderly exit.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "../unit/dfu_test_package.hpp"
#include "gui_fixture.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"

namespace slm::test {
namespace watchdog_test {

using app::BleWatch;
using app::watch_step;
using app::WatchStep;

// watch_step decides from its arguments alone, so exact times can be tried without a window, a
// worker or a wait.
TEST(GuiWatchStep, ComparisonsAreStrict) {
    const double t0 = 1000;
    struct Case {
        const char* what;
        // The handle stays empty in all cases, since whether the operation has ended is passed
        // separately as `done`. After the kind come the deadline and the time of the cancellation.
        BleWatch w;
        bool done;
        // `flash_activity` is the time of the last sign of life from a flash. Scans and commands
        // ignore it: with 0 here and no deadline they wait even at t0 + 1e6.
        double now, flash_activity;
        WatchStep want;
    };
    // Every limit is tried on both sides. A flash is judged by its silence, not its length: 1120 -
    // 1000 = 120 s waits and 120.001 s cancels, yet one running for 5000 s waits because its last
    // progress is 100 s old. After a cancel at 1010, 1015 still waits and 1015.001 abandons. A
    // finished operation is dropped whatever the times say.
    const Case cases[] = {
        {"done handle is dropped",
         {{}, app::WatchKind::scan, t0 + 30, std::nullopt},
         true,
         t0 + 99,
         0,
         WatchStep::drop},
        {"scan at its deadline",
         {{}, app::WatchKind::scan, t0 + 30, std::nullopt},
         false,
         t0 + 30,
         0,
         WatchStep::wait},
        {"scan past its deadline",
         {{}, app::WatchKind::scan, t0 + 30, std::nullopt},
         false,
         t0 + 30.001,
         0,
         WatchStep::cancel},
        {"cmd past its deadline",
         {{}, app::WatchKind::cmd, t0 + 60, std::nullopt},
         false,
         t0 + 61,
         0,
         WatchStep::cancel},
        {"scan without timeout",
         {{}, app::WatchKind::scan, std::nullopt, std::nullopt},
         false,
         t0 + 1e6,
         0,
         WatchStep::wait},
        {"cmd without timeout",
         {{}, app::WatchKind::cmd, std::nullopt, std::nullopt},
         false,
         t0 + 1e6,
         0,
         WatchStep::wait},
        {"flash silent exactly 120 s",
         {{}, app::WatchKind::flash, std::nullopt, std::nullopt},
         false,
         t0 + 120,
         t0,
         WatchStep::wait},
        {"flash silent over 120 s",
         {{}, app::WatchKind::flash, std::nullopt, std::nullopt},
         false,
         t0 + 120.001,
         t0,
         WatchStep::cancel},
        {"long flash with progress",
         {{}, app::WatchKind::flash, std::nullopt, std::nullopt},
         false,
         t0 + 5000,
         t0 + 4900,
         WatchStep::wait},
        {"exactly 5 s after cancel",
         {{}, app::WatchKind::scan, t0, t0 + 10},
         false,
         t0 + 15,
         0,
         WatchStep::wait},
        {"over 5 s after cancel",
         {{}, app::WatchKind::scan, t0, t0 + 10},
         false,
         t0 + 15.001,
         0,
         WatchStep::abandon},
        {"cancelled and then done",
         {{}, app::WatchKind::scan, t0, t0 + 10},
         true,
         t0 + 11,
         0,
         WatchStep::drop},
    };
    for (const auto& c : cases)
        EXPECT_EQ(watch_step(c.w, c.done, c.now, c.flash_activity), c.want) << c.what;
}

using GuiWatchdog = GuiTest;

TEST_F(GuiWatchdog, HungScanIsCancelledAndReportsItsFailure) {
    world->set_faults({.discovery_hangs = true});
    start();
    tcl().call({app->btn_scan, "invoke"});
    ASSERT_TRUE(app->watched);
    EXPECT_EQ(app->watched->kind, app::WatchKind::scan);
    // The test owns the clock, so the 30 s limit can be passed without real waiting.
    EXPECT_EQ(app->watched->deadline, clock.load() + 30);

    clock = clock + 30;  // at the deadline: not yet
    app->watchdog_tick();
    EXPECT_FALSE(app->watched->cancelled_at);

    clock = clock + 0.5;  // the timer's next tick finds it hung
    // `watched` is tested before it is read, because a tick may already have dropped a finished
    // scan while events are pumped.
    ASSERT_TRUE(pump_until([&] { return app->watched && app->watched->cancelled_at; }));
    // The scan ends by its cancellation; its own handler reports it.
    ASSERT_TRUE(pump_until([&] { return !app->model().busy(); }));
    flush_ui();
    // Later ticks must not repeat the warning once the cancellation has been requested.
    EXPECT_EQ(log_count("⚠ BLE 処理の応答がないため中止を試みています …\n"), 1u);
    // The cancellation carries no text of its own, so nothing follows the colon, and the box below
    // starts with the two newlines that normally separate message and hint.
    EXPECT_EQ(log_count("\n❌ スキャン失敗: \n"), 1u);
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].title, "スキャン失敗");
    EXPECT_EQ(app->boxes_shown[0].message, "\n\n" + app::scan_failure_hint());
    ASSERT_TRUE(pump_until([&] { return !app->watched; }));  // dropped at the next tick
    EXPECT_FALSE(disabled(app->btn_scan));
}

// The second stage of the watchdog: a cancel is requested, the operation does not react, and more
// than 5 s later it is given up together with its worker.
TEST_F(GuiWatchdog, OperationIgnoringCancelIsAbandonedForNewWorker) {
    auto blocking = std::make_shared<BlockingCentral>(sim);
    blockers.push_back(blocking);
    world->add(std::make_shared<ble::sim::SimBystander>("Phone", "00:00:00:00:00:01", -40));
    start(blocking);
    flush_ui();
    tcl().call({app->btn_scan, "invoke"});
    // The call must already be blocking the worker; a cancel arriving earlier could end the scan
    // before it hangs.
    ASSERT_TRUE(pump_until([&] { return blocking->entered(); }));
    const TaskHandle hung = app->watched->fut;
    AsyncWorker* old_worker = app->worker.get();
    // Filled by hand so that the checks below can tell that giving up an operation also clears the
    // flash texts.
    tcl().set_var(app->flash_state_var, "state");
    tcl().set_var(app->flash_warn_var, "warn");

    // 31 s is past the scan's 30 s deadline, so this tick requests the cancellation and stores its
    // time, from which the 5 s are counted.
    clock = clock + 31;
    app->watchdog_tick();
    ASSERT_TRUE(app->watched->cancelled_at);
    EXPECT_EQ(*app->watched->cancelled_at, clock.load());
    clock = clock + 5;  // exactly 5 s: not yet
    app->watchdog_tick();
    EXPECT_EQ(app->worker.get(), old_worker);
    EXPECT_TRUE(app->model().busy());

    // Now 5.5 s after the cancellation: this tick drops the watch, replaces the worker, clears
    // busy and shows the box, all before it returns.
    clock = clock + 0.5;
    app->watchdog_tick();
    EXPECT_FALSE(app->watched);
    EXPECT_NE(app->worker.get(), old_worker);
    EXPECT_FALSE(app->model().busy());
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
    // Giving up does not end the operation: its handle is still open while the application is
    // ready for the next scan.
    EXPECT_FALSE(hung.done());

    // The new worker serves the next scan.
    scan();
    // The list fills although the first call has not been released yet, so the new scan does not
    // queue behind it.
    EXPECT_EQ(list_lines(), std::vector<std::string>{"Phone  (00:00:00:00:00:01)  RSSI -40"});

    // The abandoned scan ending late changes nothing any more.
    const std::string log_before = log_text();
    // Lets the old call return at last. Its result belongs to a scan nobody waits for, so it must
    // not add to the log, open a box or touch the busy state.
    blocking->release();
    ASSERT_TRUE(pump_until([&] { return hung.done(); }));
    flush_ui();
    EXPECT_EQ(log_text(), log_before);
    EXPECT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_FALSE(app->model().busy());
}

using GuiExit = GuiTest;

TEST_F(GuiExit, CloseWhileIdleAsksNothing) {
    start();
    // Calls the application's close command directly, so no window manager is needed; the window
    // is gone when the call returns.
    tcl().call({"::slm_app_on_close"});
    EXPECT_TRUE(app->boxes_shown.empty());
    EXPECT_FALSE(tcl().root_exists());
}

TEST_F(GuiExit, CloseWhileBusyAndCancelKeepsEverything) {
    world->set_faults({.discovery_hangs = true});
    start();
    tcl().call({app->btn_scan, "invoke"});
    const TaskHandle scan_handle = app->watched->fut;
    AsyncWorker* w = app->worker.get();
    // The answer given to the confirmation box: cancel here, OK further down.
    answer = false;
    tcl().call({"::slm_app_on_close"});
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].kind, BoxKind::okcancel);
    EXPECT_EQ(app->boxes_shown[0].title, "終了確認");
    EXPECT_EQ(app->boxes_shown[0].message,
              "処理が進行中です。書き込み中に終了するとデバイスが起動しなくなる恐れがあります（"
              "復旧は可能）。本当に終了しますか？");
    // An assertion and not an expectation, because the calls that follow need a living window.
    ASSERT_TRUE(tcl().root_exists());
    EXPECT_EQ(tcl().call({"wm", "state", "."}), "normal");
    EXPECT_TRUE(app->model().busy());
    // The same worker and an open scan handle show that asking alone shuts nothing down: the
    // shutdown may start only after the answer.
    EXPECT_EQ(app->worker.get(), w);
    EXPECT_FALSE(scan_handle.done());
    flush_ui();  // the UI queue still runs

    // Confirmed: the hung scan is cancelled during the worker's drain and the window goes.
    answer = true;
    tcl().call({"::slm_app_on_close"});
    // The second request asks again; the earlier refusal is not remembered.
    EXPECT_EQ(app->boxes_shown.size(), 2u);
    EXPECT_FALSE(tcl().root_exists());
    EXPECT_TRUE(scan_handle.done());
}

// This operation does not react to cancellation and is not released here, so the exit cannot wait
// for it to end: only the limit lets the window go.
TEST_F(GuiExit, ExitIsBoundedWhenAnOperationHoldsTheWorker) {
    auto blocking = std::make_shared<BlockingCentral>(sim);
    blockers.push_back(blocking);
    opts.exit_limit_s = 0.3;  // the wait that bounds the exit (3.0 s in the program)
    start(blocking);
    tcl().call({app->btn_scan, "invoke"});
    // Ensures that the worker is really held when the close comes, and not merely about to start
    // the scan.
    ASSERT_TRUE(pump_until([&] { return blocking->entered(); }));
    tcl().call({"::slm_app_on_close"});
    EXPECT_FALSE(tcl().root_exists());
}

// Closing the window while a BLE call hangs: the exit cancels it during the worker's drain,
// the operation unwinds (an open link disconnects) and the window is gone within the exit's
// limit. The worker's limits are the fixture's short ones; SLM_REAL_EXIT_LIMITS=1 runs the
// program's own (2.0 s + 0.5 s, 3.0 s) to measure the real end times.
enum class Hang { discovery, connect, flash_mid_transfer };
// One way of hanging per case. The label names the test and also appears in the printed timing
// line.
struct HangCase {
    const char* label;
    Hang hang;
};

class GuiExitWhileHung : public GuiTest, public ::testing::WithParamInterface<HangCase> {};

// Each case starts its operation, makes sure that it is still running, confirms the close and then
// checks that the operation ended as cancelled. The operation differs; the close and its checks
// are shared.
TEST_P(GuiExitWhileHung, EndsWithinTheExitLimit) {
    if (const char* real = std::getenv("SLM_REAL_EXIT_LIMITS"); real && *real == '1') {
        // Empty braces restore the default limits in place of the fixture's short ones.
        opts.worker_limits = {};
        opts.exit_limit_s = 3.0;
    }
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("slm_exit_hung_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ble::sim::SimBandOptions bo;
    // The band already waits in its bootloader, so the connect and flash cases can address it
    // there directly, without first switching it over.
    bo.start_in_bootloader = true;
    // A slow link (one packet per 4 s connection interval: 4 ms at the fixture's time scale)
    // keeps a 200 KB transfer running for about 3 s of real time, past the worker's drain.
    bo.link.conn_interval_s = 4.0;
    bo.link.packets_per_interval = 1;
    // Simulated time runs 1000 times faster than real time here (4 s in 4 ms), so 3 s of real
    // transfer are 3000 simulated seconds, and a usual inactivity timeout could end the flash
    // before the close does.
    bo.dfu_inactivity_timeout_s = 1e9;  // waits for the flash however long the window takes
    auto dw = ble::sim::make_default_world(bo);
    // Replaces the fixture's world and simulator before start(), so that the application runs
    // against this slow band.
    world = dw.world;
    sim = std::make_shared<ble::sim::SimCentral>(world);
    const ble::BleDevice target{"DfuTarg", dw.band->bootloader_address()};
    start();

    TaskHandle op;
    // Set on the worker and read by the test, hence atomic; shared, so that it lives as long as
    // the progress callback that holds it.
    auto progressed = std::make_shared<std::atomic<bool>>(false);
    switch (GetParam().hang) {
        case Hang::discovery:
            world->set_faults({.discovery_hangs = true});
            tcl().call({app->btn_scan, "invoke"});
            // The scan button marks the application busy and registers the watch itself; the two
            // other cases do both by hand.
            op = app->watched->fut;
            break;
        case Hang::connect: {
            world->set_faults({.connect_hangs = true});
            // Without the busy mark the close would take the application for idle and ask nothing.
            app->model().set_busy(true);
            auto c = central;
            op = app->worker->submit([c, target]() -> asio::awaitable<void> {
                (void)co_await c->connect(target, 30.0);
            });
            app->services().watch(op, app::WatchKind::cmd, 60);
            break;
        }
        case Hang::flash_mid_transfer: {
            const auto pkg = dfu::testing::make_package(dir, "2.6.0", 200 * 1024, 20600);
            app->model().set_busy(true);
            auto c = central;
            auto log = app->log_fn();
            auto progress = bar_progress();
            op = app->worker->submit(
                [c, pkg, target, log, progress, progressed]() -> asio::awaitable<void> {
                    // The engine refers to the central, which the captured `c` keeps alive. The
                    // callback feeds the progress bar first and then raises the flag.
                    dfu::SecureDFU engine(*c, log, [progress, progressed](double p) {
                        progress(p);
                        // Only progress above zero counts, so the close lands inside the transfer
                        // and not in the steps before it.
                        if (p > 0) progressed->store(true);
                    });
                    co_await engine.flash_package(pkg, target);
                });
            app->flash_activity->store(app->now());  // as the flash step does on submitting
            // No timeout is given: a flash is watched by its silence, which is why the activity
            // time has to be fresh before the watch begins.
            app->services().watch(op, app::WatchKind::flash);
            // Also stops when the operation ends early, so that a failed flash is reported below
            // with its reason and the log instead of as a bare timeout.
            ASSERT_TRUE(pump_until([&] { return progressed->load() || op.done(); }));
            ASSERT_FALSE(op.done()) << op.error().value_or(ErrorValue{}).reason() << "\n"
                                    << log_text();
            break;
        }
    }
    // Both must hold at the moment of closing: busy brings up the question, and an open handle
    // means there is something for the exit to cancel.
    ASSERT_TRUE(app->model().busy());
    ASSERT_FALSE(op.done());

    answer = true;  // "終了確認": yes
    // Real time, not the test's own clock, which stands still unless a test moves it.
    const auto t0 = std::chrono::steady_clock::now();
    tcl().call({"::slm_app_on_close"});
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "[ exit    ] " << GetParam().label << ": window gone " << took * 1000
              << " ms after the close (limit " << opts.exit_limit_s << " s)\n";
    // The figure goes into the test report for comparison; passing rests on the checks below.
    RecordProperty("exit_ms", static_cast<int>(took * 1000));

    EXPECT_FALSE(tcl().root_exists());
    // Checked without pumping events in between: the operation has to be over by the time the
    // close call returns.
    ASSERT_TRUE(op.done());
    ASSERT_TRUE(op.error());
    // The kind tells the exit's cancellation from an operation that failed by itself, for example
    // through a timeout or a lost link.
    EXPECT_EQ(op.error().value_or(ErrorValue{}).kind, ErrorKind::cancelled);
    if (GetParam().hang == Hang::flash_mid_transfer) {
        // Cut off mid-transfer: the band still waits in its bootloader, nothing executed.
        EXPECT_TRUE(dw.band->bootloader_state());
        EXPECT_EQ(dw.band->successful_updates(), 0);
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Hangs, GuiExitWhileHung,
                         ::testing::Values(HangCase{"hung_discovery", Hang::discovery},
                                           HangCase{"connect_never_answers", Hang::connect},
                                           HangCase{"flash_mid_transfer",
                                                    Hang::flash_mid_transfer}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace watchdog_test
}  // namespace slm::test
