// The data monitor panel against the simulated band: rates, the loss estimate, stop and
// resume, a restart while running, link loss, the exit while a session runs; the view's texts
// and chart from fed notifications; the opening rules of the ⑤ button.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "../unit/temp_dir.hpp"
#include "app/data_panel.hpp"
#include "cli/live.hpp"
#include "gui_fixture.hpp"
#include "slm_updater/monitor/commands.hpp"

namespace slm::test {
namespace data_monitor_test {

using ble::sim::DemoFirmware;
using monitor::Number;
using monitor::SensorPacket;

// Builds the image the band reports as installed: a demo header naming version, stream kind and
// frame rate, followed by zeros up to 4096 bytes. The rate must fit 16 bits, since the cast drops
// higher bits without a word.
std::vector<std::uint8_t> image_for(DemoFirmware::Stream stream, int rate) {
    DemoFirmware fw;
    fw.version = "3.0.0";
    fw.stream = stream;
    fw.frame_rate_hz = static_cast<std::uint16_t>(rate);
    auto img = ble::sim::encode_demo_header(fw);
    img.resize(4096);
    return img;
}

class GuiMonitor : public GuiTest {
  protected:
    // Some tests switch to real time with set_time_scale(1.0). The scale goes back to 0.001 after
    // the base teardown, so a later test that sets no scale of its own does not run a thousand
    // times slower.
    void TearDown() override {
        GuiTest::TearDown();
        set_time_scale(0.001);
    }
    // A world with the band running `image`, listed and selected as after a scan.
    void start_with_band(ble::sim::SimBandOptions b = {}) {
        // The central is made from the world before start(), and list_band() comes last because it
        // writes to the model of the running app.
        auto d = ble::sim::make_default_world(std::move(b));
        world = d.world;
        band = d.band;
        sim = std::make_shared<ble::sim::SimCentral>(world);
        start();
        list_band(false);
    }
    // Puts one entry straight into the model in place of a real scan, then selects it. With is_dfu
    // true the same name and address stand for a band waiting in its bootloader, which is what the
    // DFU question in OpeningRules needs.
    void list_band(bool is_dfu) {
        dfu::DeviceEntry e;
        e.device = {"Q7K-05-M220", "C4:7A:1E:05:22:0A"};
        e.name = "Q7K-05-M220";
        e.address = e.device.address;
        e.rssi = -58;
        e.is_dfu = is_dfu;
        app->model().show_scan({e});
        select_line(0);
    }
    PanelProbe& panel() { return *app->data_panel; }
    // Reads the packet tally under the panel data's mutex. While a session streams the number is a
    // snapshot that may already be passed, so the waits below test for "more than" and exact
    // values are compared right after a start or once the stream is cut off.
    std::int64_t count() {
        std::lock_guard lk(panel().data->mu);
        return panel().data->tally.packets();
    }
    std::string button_text() { return tcl().call({panel().btn_stop, "cget", "-text"}); }
    // Runs the event loop for `s` seconds of real time.
    void pump_for(double s) {
        // The deadline uses the steady clock and so ignores the time scale. The predicate stays
        // false until then, which keeps the event loop turning for the full time; s + 5 is just a
        // limit that is not normally reached.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
        pump_until([&] { return std::chrono::steady_clock::now() > until; }, s + 5);
    }
    // Returns the first run of digits, so "約 250 FPS" gives 250. A text without digits, such as
    // "-- FPS", gives -1, which fails a comparison near 250 instead of throwing.
    int number_in(const std::string& text) {
        std::smatch m;
        if (!std::regex_search(text, m, std::regex("(\\d+)"))) return -1;
        return std::stoi(m[1]);
    }
    // Hands one notification to the panel's data under its lock and stamps it with the protocol
    // clock. It changes the counts and values but not the widgets: these follow when
    // _update_rates() or update_view() runs.
    void feed(const SensorPacket& merged, const std::string& display,
              const std::vector<SensorPacket>& packets) {
        std::lock_guard lk(panel().data->mu);
        panel().data->on_packet(merged, display, packets, protocol_now());
    }
    // One notification may decode to several packets: "+p+1+2&+a+1&+q+0.5&" counts as three, which
    // is why notifications and packets are checked separately in the rate tests.
    void feed_bytes(const std::vector<std::uint8_t>& n) {
        const auto d = monitor::decode_notification(n);
        feed(d.merged, d.display, d.packets);
    }

    std::shared_ptr<ble::sim::SimBand> band;
};

// A 32-byte binary notification that carries nothing but its marker byte and sequence number. The
// number is one byte, so it runs from 0 to 255 and starts again.
std::vector<std::uint8_t> bin_frame(std::uint8_t seq) {
    std::vector<std::uint8_t> f(32, 0);
    f[0] = 0xFB;
    f[1] = seq;
    return f;
}
std::vector<std::uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}

TEST_F(GuiMonitor, RatesOfA250FpsBinaryStreamThenStopAndResume) {
    set_time_scale(1.0);  // rates are per second of real time
    ble::sim::SimBandOptions b;
    b.installed_image = image_for(DemoFirmware::Stream::binary, 250);
    start_with_band(b);
    tcl().call({app->btn_monitor, "invoke"});
    EXPECT_TRUE(app->model().monitor_running());
    // The running state, the selected tab and the target text are there as soon as the button's
    // command returns. The log line is read after flush_ui().
    EXPECT_EQ(tcl().call({app->side_nb, "select"}), app->tab_mon);
    EXPECT_EQ(var(panel().target_var), "対象: Q7K-05-M220");
    flush_ui();
    EXPECT_EQ(log_count("データモニター開始: Q7K-05-M220\n"), 1u);
    // Long enough for a whole rate interval of steady streaming: the check after the stop below
    // relies on 2.2 s covering one. The tolerance of 12 leaves about 5 % for timing on a busy
    // machine.
    pump_for(3.3);
    const std::string fps = var(panel().fps_var);
    EXPECT_TRUE(std::regex_match(fps, std::regex("約 \\d+ FPS"))) << fps;
    EXPECT_NEAR(number_in(fps), 250, 12) << fps;
    EXPECT_NEAR(number_in(var(panel().rate_var)), 250, 12) << var(panel().rate_var);
    EXPECT_TRUE(std::regex_match(
        var(panel().key_rate_var),
        std::regex("筋変位センサ \\d+/秒   加速度 \\d+/秒   クォータニオン \\d+/秒")))
        << var(panel().key_rate_var);
    EXPECT_EQ(var(panel().status_var), "接続しました。データ受信中 …");
    EXPECT_TRUE(var(panel().count_var).ends_with("   ロス推定 0")) << var(panel().count_var);
    // substr counts bytes, not characters: three characters of three UTF-8 bytes each plus the
    // colon make 10.
    EXPECT_EQ(var(panel().sensor_var).substr(0, 10), "加速度:");
    EXPECT_EQ(tcl().call({panel().raw_txt, "get", "1.0", "1.5"}), "BIN #");

    tcl().call({panel().btn_stop, "invoke"});
    EXPECT_FALSE(app->model().monitor_running());
    // Stopping has two stages. The monitor stops counting as running at once, but it stays in
    // transition until the link is closed, and the button is disabled meanwhile so that it cannot
    // be pressed again halfway.
    EXPECT_TRUE(app->model().monitor_transitioning());
    EXPECT_EQ(var(panel().status_var), "停止中");
    EXPECT_TRUE(disabled(panel().btn_stop));
    flush_ui();
    EXPECT_EQ(log_count("データモニターを停止しました。\n"), 1u);
    ASSERT_TRUE(pump_until([&] { return !app->model().monitor_transitioning(); }));
    EXPECT_EQ(var(panel().status_var), "切断しました。");
    EXPECT_EQ(button_text(), "受信再開");
    EXPECT_FALSE(disabled(panel().btn_stop));
    pump_for(2.2);  // a whole tick interval after the stop
    EXPECT_EQ(var(panel().fps_var), "-- FPS");
    EXPECT_EQ(var(panel().rate_var), "");
    EXPECT_EQ(var(panel().key_rate_var), "筋変位センサ 0/秒   加速度 0/秒   クォータニオン 0/秒");
    EXPECT_NE(tcl().call({panel().canvas, "find", "all"}), "");  // the chart keeps its values

    // Resume: refused while busy, then the same device under the same name.
    app->model().set_busy(true);
    tcl().call({panel().btn_stop, "invoke"});
    // An assertion that ends the test, because back() on an empty list would be undefined
    // behaviour.
    ASSERT_FALSE(app->boxes_shown.empty());
    EXPECT_EQ(app->boxes_shown.back().title, "処理中");
    EXPECT_EQ(app->boxes_shown.back().message,
              "実行中の処理が終わってから受信を再開してください。");
    EXPECT_FALSE(app->model().monitor_running());
    app->model().set_busy(false);
    tcl().call({panel().btn_stop, "invoke"});
    EXPECT_TRUE(app->model().monitor_running());
    // The tally is cleared as part of the start itself, before the event loop runs again, so
    // packets of the stopped session are not carried over.
    EXPECT_EQ(count(), 0);
    flush_ui();
    // The log keeps the lines of the whole test, so the second start brings the count to 2.
    EXPECT_EQ(log_count("データモニター開始: Q7K-05-M220\n"), 2u);
    ASSERT_TRUE(pump_until([&] { return count() > 0; }));
}

TEST_F(GuiMonitor, LossEstimateThenALostLinkIsAFailureAndResumes) {
    ble::sim::SimBandOptions b;
    b.installed_image = image_for(DemoFirmware::Stream::binary, 250);
    b.faults.drop_frames = ble::sim::FrameDropFault{10, 2, 25};  // 10-11, 35-36, 60-61, 85-86
    // The next gap would begin at frame 110, past the lost link, so exactly four gaps of two
    // frames occur: 8 dropped and 100 - 8 = 92 received.
    b.faults.drop_link_after_frames = 100;
    start_with_band(b);
    tcl().call({app->btn_monitor, "invoke"});
    // Waits for idle, not merely for "not running", because the latter is already true while a
    // session is still closing.
    ASSERT_TRUE(pump_until([&] { return app->model().monitor() == app::MonitorState::idle; }));
    flush_ui();
    EXPECT_EQ(band->frames_dropped(), 8u);
    // Called directly so that the texts include the last packets before the link went, whether or
    // not a timer tick has come since.
    panel()._update_rates();
    EXPECT_EQ(var(panel().count_var), "累計 92 パケット   ロス推定 8");
    // A failure, told apart from a stop: in the log and in the status. No command was queued:
    // the log says nothing about commands.
    EXPECT_EQ(log_count("コマンド"), 0u);
    EXPECT_EQ(log_count("❌ データモニター: 接続が切れました。\n"), 1u);
    EXPECT_EQ(var(panel().status_var), "接続が切れました。");
    EXPECT_EQ(log_count("データモニターを停止しました。"), 0u);
    EXPECT_EQ(button_text(), "受信再開");
    EXPECT_FALSE(disabled(panel().btn_stop));
    EXPECT_FALSE(app->model().monitor_running());

    // Resume reconnects as after a stop (the band's fault has fired and it streams again).
    tcl().call({panel().btn_stop, "invoke"});
    EXPECT_TRUE(app->model().monitor_running());
    EXPECT_EQ(button_text(), "受信停止");
    // Data and status text are waited for together, as the first packet may be counted before the
    // status has changed.
    ASSERT_TRUE(pump_until(
        [&] { return count() > 0 && var(panel().status_var) == "接続しました。データ受信中 …"; }));
    flush_ui();
    EXPECT_EQ(log_count("データモニター開始: Q7K-05-M220\n"), 2u);
    // Still the one failure from the first session: the resumed one adds none.
    EXPECT_EQ(log_count("❌"), 1u);
}

TEST_F(GuiMonitor, ALostLinkConcernsCommandsOnlyWhenOneWasQueued) {
    ble::sim::SimBandOptions b;
    b.installed_image = image_for(DemoFirmware::Stream::binary, 250);
    b.faults.drop_link_after_frames = 100;
    start_with_band(b);
    tcl().call({app->btn_monitor, "invoke"});
    // Sent straight after the start, without running the event loop in between, so the command is
    // accepted while the session is still being set up. The assertion makes sure there is a
    // command for the lost link to concern.
    ASSERT_TRUE(app->model().send_via_monitor(monitor::vib_command("on")));
    ASSERT_TRUE(pump_until([&] { return app->model().monitor() == app::MonitorState::idle; }));
    flush_ui();
    // Written or still queued when the link went: the loss concerns it either way.
    EXPECT_EQ(log_count("コマンド送信不可: 接続が切れました。\n"), 1u);
}

// Values that are no longer coming in are drawn grey: after a stop, after a lost link, and
// after a start until the first data.
TEST_F(GuiMonitor, AStoppedOrLostStreamLooksStaleUntilDataComesAgain) {
    ble::sim::SimBandOptions b;
    b.installed_image = image_for(DemoFirmware::Stream::binary, 250);
    start_with_band(b);
    // Redraws the chart, then returns the fill of the first rectangle among the canvas items,
    // which is a bar. With no bar drawn it returns an empty string, which matches neither colour
    // set.
    const auto bar_colour = [&] {
        panel().update_view();
        std::istringstream items(tcl().call({panel().canvas, "find", "withtag", "all"}));
        for (std::string id; items >> id;)
            if (tcl().call({panel().canvas, "type", id}) == "rectangle")
                return tcl().call({panel().canvas, "itemcget", id, "-fill"});
        return std::string();
    };
    const std::string sensor = app->tab_mon + ".sensor.l";
    const auto live = app::view_colours(true), stale = app::view_colours(false);
    tcl().call({app->btn_monitor, "invoke"});
    ASSERT_TRUE(pump_until([&] { return count() > 0; }));
    // bar_colour() goes first because it runs update_view(); the two colours read after it then
    // belong to a view that is up to date.
    EXPECT_EQ(bar_colour(), live.bar);
    EXPECT_EQ(tcl().call({sensor, "cget", "-foreground"}), live.text);
    EXPECT_EQ(tcl().call({panel().raw_txt, "cget", "-foreground"}), live.raw);

    tcl().call({panel().btn_stop, "invoke"});  // stop: the last values stay, grey
    EXPECT_EQ(bar_colour(), stale.bar);
    EXPECT_EQ(tcl().call({sensor, "cget", "-foreground"}), stale.text);
    EXPECT_EQ(tcl().call({panel().raw_txt, "cget", "-foreground"}), stale.raw);
    ASSERT_TRUE(pump_until([&] { return app->model().monitor() == app::MonitorState::idle; }));

    tcl().call({panel().btn_stop, "invoke"});  // resume: grey until data comes
    EXPECT_TRUE(app->model().monitor_running());
    // Read before the event loop runs again: starting a session does not by itself make the old
    // values look live.
    EXPECT_EQ(tcl().call({sensor, "cget", "-foreground"}), stale.text);
    ASSERT_TRUE(pump_until([&] { return count() > 0; }));
    EXPECT_EQ(bar_colour(), live.bar);
    tcl().call({panel().btn_stop, "invoke"});
}

// A recording from the window writes the rows solmara-cli monitor --output writes, to the
// file chosen, CSV or JSON lines by its name, across a stop and a resume, until it is stopped.
TEST_F(GuiMonitor, RecordingWritesTheCommandLinesRows) {
    ble::sim::SimBandOptions b;
    b.installed_image = image_for(DemoFirmware::Stream::binary, 250);
    start_with_band(b);
    slm::testing::TempDir dir;
    for (const std::string name : {"rec.csv", "rec.jsonl"}) {
        SCOPED_TRACE(name);
        const auto file = (dir.path() / name).string();
        // Stands in for the save dialog and is set anew in each round, since it refers to that
        // round's file. The suggested name is checked as the dialog would receive it.
        app->save_answer = [&](const app::SaveFileRequest& r) {
            EXPECT_TRUE(r.initial_file.starts_with("solmara-monitor-")) << r.initial_file;
            return file;
        };
        const std::string record = app->tab_mon + ".bottom.record";
        // The record button is pressed before the monitor has been opened for the first time, so
        // the tab's widgets must be built here.
        app->build_side_tab("mon");
        tcl().call({record, "invoke"});
        EXPECT_EQ(tcl().call({record, "cget", "-text"}), "記録停止");
        tcl().call({app->btn_monitor, "invoke"});
        ASSERT_TRUE(pump_until([&] { return count() > 20; }));
        tcl().call({panel().btn_stop, "invoke"});
        // Recording goes on until the session is idle. Stopping it earlier could leave packets
        // that are counted but not written, and the comparison of rows with count() would fail.
        ASSERT_TRUE(pump_until([&] { return app->model().monitor() == app::MonitorState::idle; }));
        tcl().call({record, "invoke"});
        EXPECT_EQ(tcl().call({record, "cget", "-text"}), "記録開始…");
        flush_ui();

        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        const bool csv = name.ends_with(".csv");
        ASSERT_GT(lines.size(), 20u);
        if (csv) {
            EXPECT_EQ(lines[0], cli::monitor_csv_header());
        }
        // CSV has a header line and JSON lines have none: 25 packets give 26 lines in the first
        // and 25 in the second. Each round starts a new session, so count() covers just the
        // packets of this file.
        const std::size_t rows = lines.size() - (csv ? 1 : 0);
        EXPECT_EQ(static_cast<std::int64_t>(rows), count());  // one row a packet
        EXPECT_EQ(log_count("受信データの記録を開始しました: " + file + "\n"), 1u);
        EXPECT_EQ(log_count("受信データの記録を終えました: " + file + " (" + std::to_string(rows) +
                            " 行)\n"),
                  1u);
        const std::string& row = lines.back();
        if (csv) {
            // The same number of commas means the same number of columns as the header, as long as
            // no value contains a comma itself.
            EXPECT_EQ(std::count(row.begin(), row.end(), ','),
                      std::count(lines[0].begin(), lines[0].end(), ','));
        } else {
            // ordered_json keeps the keys as written, so begin() is the first key in the file. The
            // plain json type sorts them and would put "_seq" before "t".
            const auto j = nlohmann::ordered_json::parse(row);
            EXPECT_EQ(j.begin().key(), "t");
            EXPECT_TRUE(j.contains("_seq"));
        }
    }
}

TEST_F(GuiMonitor, RestartWhileRunningStartsAfresh) {
    set_time_scale(1.0);
    start_with_band();  // text at 50 Hz
    tcl().call({app->btn_monitor, "invoke"});
    ASSERT_TRUE(pump_until([&] { return count() > 20; }));
    tcl().call({app->btn_monitor, "invoke"});  // again while running
    // Pressing start during a session stops it first and starts again once it has closed, so for a
    // while the monitor is not running.
    EXPECT_FALSE(app->model().monitor_running());
    flush_ui();
    EXPECT_EQ(log_count("データモニターを停止しました。\n"), 1u);
    const auto frozen = count();
    // At 50 Hz this is time for about 25 more notifications, enough to show up if the old session
    // still counted. It must stay shorter than the restart takes, or the new session would already
    // have reset the tally.
    pump_for(0.5);  // the old session still closes: its packets change nothing
    EXPECT_EQ(count(), frozen);
    ASSERT_TRUE(pump_until([&] { return app->model().monitor_running(); }));
    EXPECT_EQ(count(), 0);
    {
        std::lock_guard lk(panel().data->mu);
        // The chart's full scale is back at its starting value of 1, and the loss estimate is
        // empty, not 0, until there is something to estimate from.
        EXPECT_EQ(panel().data->mmax, 1.0);
        EXPECT_FALSE(panel().data->tally.lost().has_value());
    }
    flush_ui();
    EXPECT_EQ(log_count("データモニター開始: Q7K-05-M220\n"), 2u);
    ASSERT_TRUE(pump_until([&] { return count() > 0; }));
    EXPECT_TRUE(app->model().monitor() != app::MonitorState::idle);
}

// A connect that never answers: the start ends with its failure at the monitor's connect
// timeout, whether or not the operator pressed stop while it was connecting, and the button
// offers to resume as after any failure.
TEST_F(GuiMonitor, AConnectThatNeverAnswersEndsTheStartWithItsFailure) {
    start_with_band();
    // The fault is set after the band is listed and holds for both rounds, so neither connect is
    // ever answered.
    world->set_faults({.connect_hangs = true});
    const std::string error = "接続できませんでした (connect timeout): C4:7A:1E:05:22:0A";
    for (const bool stop_while_connecting : {false, true}) {
        SCOPED_TRACE(stop_while_connecting ? "stopped while connecting" : "left to connect");
        // The log is shared by both rounds, so the count is taken beforehand and each round must
        // add exactly one failure.
        const auto failures = log_count("❌ データモニター: " + error + "\n");
        tcl().call({app->btn_monitor, "invoke"});
        ASSERT_TRUE(app->model().monitor_running());
        EXPECT_EQ(var(panel().status_var), "接続中 …");
        if (stop_while_connecting) {
            // Pressing stop does not cut the pending connect short: the monitor stays in
            // transition until the timeout, and the outcome is reported as the connect failure,
            // just as without the press.
            tcl().call({panel().btn_stop, "invoke"});
            EXPECT_TRUE(app->model().monitor_transitioning());
            EXPECT_TRUE(disabled(panel().btn_stop));
        }
        ASSERT_TRUE(pump_until([&] { return app->model().monitor() == app::MonitorState::idle; }));
        flush_ui();
        EXPECT_FALSE(app->model().monitor_running());
        EXPECT_FALSE(app->model().monitor_transitioning());
        EXPECT_EQ(log_count("❌ データモニター: " + error + "\n"), failures + 1);
        EXPECT_EQ(var(panel().status_var), "エラー: " + error);
        EXPECT_EQ(button_text(), "受信再開");
        EXPECT_FALSE(disabled(panel().btn_stop));
        EXPECT_FALSE(disabled(app->btn_monitor));
        EXPECT_TRUE(app->boxes_shown.empty());
    }
    // The band itself was never held: it still advertises.
    EXPECT_TRUE(band->advertisement().has_value());
}

TEST_F(GuiMonitor, ExitWhileRunningStopsTheSessionFirst) {
    start_with_band();
    tcl().call({app->btn_monitor, "invoke"});
    // Waits for data so that the window is closed during a live subscription, not while still
    // connecting.
    ASSERT_TRUE(pump_until([&] { return count() > 0; }));
    press_close();  // not busy: no question
    EXPECT_TRUE(app->boxes_shown.empty());
    EXPECT_FALSE(tcl().root_exists());
    // The session unsubscribed and disconnected within the drain: the band advertises again.
    EXPECT_TRUE(band->advertisement().has_value());
}

TEST_F(GuiMonitor, OpeningRules) {
    start_with_band();
    // Marks the scan after writing as pending and passes the other flag through unchanged. The
    // button press then sets that flag, which asks for the monitor to open after the check. Each
    // state set in this test is undone before the next one, so that each box has a single cause.
    app->model().set_boot_check(true, app->model().monitor_after_check());
    tcl().call({app->btn_monitor, "invoke"});
    EXPECT_TRUE(app->model().monitor_after_check());
    EXPECT_EQ(app->boxes_shown.back().title, "少しお待ちください");
    EXPECT_FALSE(app->model().monitor_running());
    flush_ui();
    EXPECT_EQ(
        log_count(
            "書き込み後の再スキャン待ちです。終わり次第、データモニターを自動で開始します。\n"),
        1u);
    app->model().set_boot_check(false, app->model().monitor_after_check());

    app->model().set_busy(true);
    tcl().call({app->btn_monitor, "invoke"});
    EXPECT_EQ(app->boxes_shown.back().title, "処理中");
    app->model().set_busy(false);

    tcl().call({app->dev_list, "selection", "clear", 0, "end"});
    // Tk sends <<ListboxSelect>> for the user's actions but not when a script changes the
    // selection, so the event is generated by hand for the app to notice that nothing is selected.
    tcl().call({"event", "generate", app->dev_list, "<<ListboxSelect>>"});
    tcl().call({app->btn_monitor, "invoke"});
    EXPECT_EQ(app->boxes_shown.back().title, "デバイス未選択");
    EXPECT_EQ(app->boxes_shown.back().message,
              "②でスキャンして Solmara（アプリ動作中）を選択してください。");
    // The same missing selection, reached through the offer instead of the button, gives a
    // different message.
    app->model().offer_monitor();
    EXPECT_EQ(app->boxes_shown.back().message,
              "②でスキャンして通常の Solmara を選んでから、④『データモニターを開始』を押してくだ"
              "さい。");

    list_band(true);  // a band waiting as DfuTarg: Cancel stops
    answer = false;
    tcl().call({app->btn_monitor, "invoke"});
    EXPECT_EQ(app->boxes_shown.back().kind, BoxKind::okcancel);
    EXPECT_EQ(app->boxes_shown.back().title, "DFUモードのデバイスです");
    EXPECT_FALSE(app->model().monitor_running());
    EXPECT_FALSE(app->model().monitor_running());

    // Agreeing to the same question starts the monitor even though the entry is a bootloader, this
    // time through offer_monitor().
    answer = true;
    app->model().offer_monitor();
    EXPECT_TRUE(app->model().monitor_running());
    app->model().stop_monitor_then(nullptr);
    EXPECT_FALSE(app->model().monitor_running());
}

class GuiMonitorView : public GuiMonitor {
  protected:
    // Prepares the panel without a band or session. The intervals are set before start() and
    // amount to over 16 minutes, so no timer redraws or resets the rate counts between the steps
    // of a test.
    void SetUp() override {
        GuiMonitor::SetUp();
        opts.monitor_rate_ms = 1000000;  // the test runs the updates itself
        opts.monitor_view_ms = 1000000;
        start();
        app->build_side_tab("mon");
        // Counting is on while a session is current: stand in for one.
        std::lock_guard lk(panel().data->mu);
        panel().data->stop_event = std::make_shared<monitor::StopFlag>();
    }
};

TEST_F(GuiMonitorView, RateTextsFromCountedNotifications) {
    // Numbers 0 to 199 follow each other without a gap, so the estimate is 0. Each binary frame
    // counts once for all three keys shown.
    for (int i = 0; i < 200; ++i) feed_bytes(bin_frame(static_cast<std::uint8_t>(i)));
    panel()._update_rates();
    EXPECT_EQ(var(panel().fps_var), "約 200 FPS");
    EXPECT_EQ(var(panel().rate_var), "(推定 / 受信 200 パケット/秒)");
    EXPECT_EQ(var(panel().key_rate_var),
              "筋変位センサ 200/秒   加速度 200/秒   クォータニオン 200/秒");
    EXPECT_EQ(var(panel().count_var), "累計 200 パケット   ロス推定 0");

    // Sequence 250 after 199 (50 lost), then 3 (8 lost), then 3 again (255).
    feed_bytes(bin_frame(250));
    // Lost frames are the numbers skipped, modulo 256: 251 to 255 and 0 to 2 make 8.
    feed_bytes(bin_frame(3));
    // A repeated number is taken as a full round, (3 - 3 - 1) mod 256 = 255, not as a duplicate.
    // The sum is 50 + 8 + 255 = 313.
    feed_bytes(bin_frame(3));
    panel()._update_rates();
    EXPECT_EQ(var(panel().fps_var), "約 3 FPS");
    EXPECT_EQ(var(panel().count_var), "累計 203 パケット   ロス推定 313");

    // Text sections at 30 per second each, and notifications without a packet.
    for (int i = 0; i < 30; ++i) feed_bytes(text("+p+1+2&+a+1&+q+0.5&"));
    for (int i = 0; i < 7; ++i) feed_bytes(text("4+5&"));
    panel()._update_rates();
    // The 7 notifications without a packet do not raise this to 37, while the packet rate counts
    // sections: 30 times 3 is 90.
    EXPECT_EQ(var(panel().fps_var), "約 30 FPS");
    EXPECT_EQ(var(panel().rate_var), "(推定 / 受信 90 パケット/秒)");
    EXPECT_EQ(var(panel().key_rate_var),
              "筋変位センサ 30/秒   加速度 30/秒   クォータニオン 30/秒");
    for (int i = 0; i < 9; ++i) feed_bytes(text("no sections here&"));
    panel()._update_rates();
    // With no packet in the interval, the figure is the number of notifications instead, so an
    // unknown format still shows that something arrives.
    EXPECT_EQ(var(panel().fps_var), "約 9 FPS");
    EXPECT_EQ(var(panel().rate_var), "(推定 / 受信 0 パケット/秒)");
}

TEST_F(GuiMonitorView, TextStreamsShowNoLoss) {
    feed_bytes(text("+p+1&"));
    panel()._update_rates();
    // The loss part is left out altogether: "0" would claim a measurement that text packets, which
    // carry no sequence number here, cannot give.
    EXPECT_EQ(var(panel().count_var), "累計 1 パケット");
}

TEST_F(GuiMonitorView, ChartSensorTextAndRawView) {
    tcl().call({app->side_nb, "select", app->tab_mon});
    // Tk gives a widget its real size when it is mapped. Before that the width would be 1 and the
    // bar positions below would mean nothing.
    pump_until([&] { return tcl().call({"winfo", "viewable", panel().canvas}) == "1"; });
    feed_bytes(text("+p+-5+20+1.5&+a+1+2+3&+g+0.125+-1&"));
    panel().update_view();
    const double W = std::stod(tcl().call({"winfo", "width", panel().canvas}));
    const double H = std::stod(tcl().call({"winfo", "height", panel().canvas}));
    // The pixel values 8, 122 and 130 below hold for this height, so the test ends here if it
    // differs.
    ASSERT_EQ(H, 150);
    const auto items = tcl().call({panel().canvas, "find", "withtag", "all"});
    EXPECT_EQ(std::count(items.begin(), items.end(), ' ') + 1, 9);  // 3 bars, 6 texts
    // Full scale is 20 (the largest absolute value): m1 reaches 8 px below the top.
    auto coords = [&](int item) { return tcl().call({panel().canvas, "coords", item}); };
    const auto ids = tcl().call({panel().canvas, "find", "withtag", "all"});
    std::vector<int> id;
    // Splits the space-separated ids. They come in drawing order, three to a value: bar, number,
    // name. So id[3] is the bar of m1 and id[7] the number of m2.
    for (std::size_t p = 0, q; p < ids.size(); p = q + 1) {
        q = ids.find(' ', p);
        if (q == std::string::npos) q = ids.size();
        id.push_back(std::stoi(ids.substr(p, q - p)));
    }
    char want[128];
    // Each bar takes a third of the width less 3 px on either side, between y = 8 and the base
    // line at 122. For a width of 300, m1 spans x = 103 to 197.
    std::snprintf(want, sizeof want, "%g %g %g %g", W / 3 + 3, 8.0, 2 * W / 3 - 3, 122.0);
    // Compares as numbers with a tolerance of 0.01, because %g rounds to six digits and Tk formats
    // coordinates its own way. A missing coordinate fails.
    auto near_all = [](const std::string& got, const std::string& exp) {
        std::istringstream a(got), b(exp);
        double x, y;
        while (b >> y) {
            if (!(a >> x) || std::abs(x - y) > 0.01) return false;
        }
        return true;
    };
    EXPECT_TRUE(near_all(coords(id[3]), want)) << coords(id[3]) << " vs " << want;
    EXPECT_EQ(tcl().call({panel().canvas, "itemcget", id[1], "-text"}), "-5");
    EXPECT_EQ(tcl().call({panel().canvas, "itemcget", id[2], "-text"}), "m0");
    EXPECT_EQ(tcl().call({panel().canvas, "itemcget", id[7], "-text"}), "1.5");
    std::snprintf(want, sizeof want, "%g %g", (W / 3 + 3 + 2 * W / 3 - 3) / 2, 130.0);
    EXPECT_TRUE(near_all(coords(id[4]), want)) << coords(id[4]);
    // A negative value stands upwards at its absolute height.
    std::snprintf(want, sizeof want, "%g %g %g %g", 3.0, 122 - 5.0 / 20 * 114, W / 3 - 3, 122.0);
    // For m0 the height is 5 / 20 of 114 px, which is 28.5, so its top lies at 93.5.
    EXPECT_TRUE(near_all(coords(id[0]), want)) << coords(id[0]);

    // Values have no trailing zeros, and 0.125, exactly between two roundings, is expected as
    // 0.12.
    EXPECT_EQ(var(panel().sensor_var), "加速度: 1 2 3\nジャイロ: 0.12 -1");
    // A Tk text widget ends with a newline of its own, which "end-1c" leaves out.
    EXPECT_EQ(tcl().call({panel().raw_txt, "get", "1.0", "end-1c"}),
              "+p+-5+20+1.5&+a+1+2+3&+g+0.125+-1&");
    EXPECT_EQ(tcl().call({panel().raw_txt, "cget", "-state"}), "disabled");

    // The scale only grows within a session; the values of other keys stay.
    feed_bytes(text("+p+200&"));
    // The smaller value must not shrink the scale again: it went from 20 to 200 and stays there,
    // so bars remain comparable.
    feed_bytes(text("+p+50&"));
    {
        std::lock_guard lk(panel().data->mu);
        EXPECT_EQ(panel().data->mmax, 200.0);
    }
    panel().update_view();
    // The last two notifications held no acceleration or gyro section, so the earlier values are
    // still shown.
    EXPECT_EQ(var(panel().sensor_var), "加速度: 1 2 3\nジャイロ: 0.12 -1");
}

}  // namespace data_monitor_test
}  // namespace slm::test
