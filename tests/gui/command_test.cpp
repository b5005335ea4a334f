// The command tab and the power-off flow: the road of each command (the monitor's queue or a
// one-shot connection), refusals, results, and power-off with both firmware kinds.
#include <nlohmann/json.hpp>

#include "app/data_panel.hpp"
#include "gui_fixture.hpp"
#include "slm_updater/ble/sim/config_json.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/timing.hpp"

namespace slm::test {
namespace command_test {

const std::string kBandName = "Q7K-05-M220";
const std::string kOffOk = "終了コマンドを送信しました。Solmara の電源が切れます。";
const std::string kOffEcho =
    "デバイスからエコーが返りました。旧ファームウェアのため終了コマンド(+off)に未対応の可能性が"
    "あります。点滅修正版ファームを書き込んでください。";

// A band that takes the connection but never answers a write (until cancelled).
class DeafLink : public ble::GattLink {
  public:
    explicit DeafLink(ble::BleDevice d) : dev_(std::move(d)) {}
    // Offers the NUS RX characteristic alone, whatever the case of the UUID asked for. That is
    // enough for a command to find its target and get as far as the write.
    std::optional<ble::Characteristic> characteristic(std::string_view uuid) const override {
        if (ble::lower(uuid) != config::NUS_RX_UUID) return std::nullopt;
        return ble::Characteristic{std::string(config::NUS_RX_UUID), 0x10};
    }
    asio::awaitable<void> write(const ble::Characteristic&, std::span<const std::uint8_t>,
                                bool) override {
        // A sleep that ends starts the next one, so no amount of waiting completes the write; only
        // cancelling the coroutine from outside ends it.
        for (;;) co_await sleep_for(3600);
    }
    asio::awaitable<void> subscribe(const ble::Characteristic&, ble::NotifyFn) override {
        co_return;
    }
    asio::awaitable<void> unsubscribe(const ble::Characteristic&) override { co_return; }
    std::optional<int> mtu() const override { return std::nullopt; }
    bool connected() const override { return up_; }
    asio::awaitable<void> disconnect() override {
        up_ = false;
        co_return;
    }
    const ble::BleDevice& device() const override { return dev_; }

  private:
    ble::BleDevice dev_;
    bool up_ = true;
};

// Connects at once and ignores the timeout, so a connect timeout cannot end the command and the
// hang falls into the write. Its discover finds nothing, which is why its test fills the device
// list by hand.
class HangingCentral : public ble::Central {
  public:
    asio::awaitable<std::vector<ble::Advertisement>> discover(double) override {
        co_return std::vector<ble::Advertisement>{};
    }
    asio::awaitable<std::unique_ptr<ble::GattLink>> connect(const ble::BleDevice& d,
                                                            double) override {
        co_return std::make_unique<DeafLink>(d);
    }
    std::string describe() const override { return "hanging"; }
};

// Runs the command tab against a simulated band. A test calls start_band, or start with its own
// central, then picks a device and presses buttons; the outcome is read from the log, boxes_shown,
// the model and the band itself. Only start_band sets `band`, so received() can be used only after
// it.
class GuiCommands : public GuiTest {
  protected:
    // The tests press the command tab's buttons without showing the tab first.
    void start(std::shared_ptr<ble::Central> c = nullptr) {
        GuiTest::start(std::move(c));
        app->build_side_tab("cmd");
    }
    // The default world with a band whose firmware does (not) know power-off.
    void start_band(bool knows_power_off = true) {
        const nlohmann::json j = {
            {"band", {{"installed", {{"knows_power_off", knows_power_off}}}}}};
        auto d = ble::sim::make_world_from_json(j);
        // World, band and central are replaced before start() builds the application; the members
        // are shared, so a test can still change faults or read the band while the application
        // runs.
        world = d.world;
        band = d.band;
        sim = std::make_shared<ble::sim::SimCentral>(world);
        start();
    }
    // Scans and selects the band.
    void select_band() {
        scan();
        // The scan lists other devices too, so the line is looked up by name; a line's number is
        // the device's index in the model.
        for (size_t i = 0; i < app->model().devices().size(); ++i)
            if (app->model().devices()[i].name == kBandName)
                return select_line(static_cast<int>(i));
        // FAIL leaves only this helper. The calling test goes on without a selection, so its later
        // checks can fail as a consequence.
        FAIL() << "band not listed";
    }
    // Puts one device into the list without a scan and selects it.
    void list_device(const std::string& name, const std::string& address) {
        dfu::DeviceEntry e;
        e.device = {name, address};
        e.name = name;
        e.address = address;
        e.rssi = -50;
        app->model().show_scan({e});
        select_line(0);
    }
    std::string button(const std::string& rel) { return app->tab_cmd + rel; }
    // Runs the button's command as a click would. Tk ignores invoke on a disabled button, so a
    // press that has an effect also shows that the button was enabled.
    void press(const std::string& path) { tcl().call({path, "invoke"}); }
    void wait_idle() {
        // Returns at once on an idle model, so it has to follow a press that has already set busy;
        // several tests assert busy first for that reason. The flush after it brings out what the
        // finished task still had queued for the window.
        ASSERT_TRUE(pump_until([&] { return !app->model().busy(); }));
        flush_ui();
    }
    // A running monitor session as the command tab sees it (no session behind it).
    std::shared_ptr<monitor::CommandQueue> monitor_running() {
        // The returned queue is the one the command tab fills. Nothing drains it here, so a test
        // can count and take what a press put in.
        return app->data_panel->stand_in_running();
    }
    // A stopped session whose connection is still closing.
    void monitor_closing() { app->data_panel->stand_in_closing(); }
    std::vector<std::string> received() {
        std::vector<std::string> out;
        // Held in a named local: a range-for directly over band->commands().received() could
        // outlive the temporary it reads from.
        const auto cmds = band->commands();
        for (const auto& r : cmds.received()) out.emplace_back(r.begin(), r.end());
        return out;
    }
    // The added newline ties the match to the end of a log line, so a longer line that merely
    // contains the text does not count.
    bool logged(const std::string& line) { return log_count(line + "\n") > 0; }

    std::shared_ptr<ble::sim::SimBand> band;
};

TEST_F(GuiCommands, TabLayout) {
    start_band();
    EXPECT_EQ(tcl().call({app->rate_combo, "cget", "-state"}), "readonly");
    EXPECT_EQ(tcl().call({app->rate_combo, "cget", "-values"}), "10 20 30 50 100");
    // The preselected 30 is what the rate button sends as +rate+30& when nobody touches the box,
    // as the one-shot test expects.
    EXPECT_EQ(tcl().call({app->rate_combo, "get"}), "30");
    // Only the introduction passes through T (③ shows as ②).
    const std::string intro = tcl().call({app->tab_cmd + ".intro", "cget", "-text"});
    EXPECT_NE(intro.find("未接続なら②で選択中のデバイス"), std::string::npos) << intro;
    EXPECT_EQ(tcl().call({app->tab_cmd + ".vib", "cget", "-text"}), "バイブレーション (+vib+…&)");
    EXPECT_EQ(tcl().call({button(".vib.r2.t500"), "cget", "-text"}), "0.5秒");
    EXPECT_EQ(tcl().call({app->tab_cmd + ".rate", "cget", "-text"}),
              "送信レート変更 (+rate+<fps>&)");
}

TEST_F(GuiCommands, OneShotCommandsReachTheBand) {
    start_band();
    select_band();
    struct Case {
        std::string button;
        std::string bytes;
        std::string label;
    };
    // The vibration buttons are labelled in seconds but send milliseconds: 0.5秒 becomes +vib+500&.
    // The rate row has no value of its own and takes the 30 from the combo box.
    const std::vector<Case> cases = {
        {".vib.r1.on", "+vib+on&", "バイブ 連続ON"},
        {".vib.r1.off", "+vib+off&", "バイブ OFF"},
        {".vib.r2.t500", "+vib+500&", "バイブ 0.5秒"},
        {".vib.r2.t1000", "+vib+1000&", "バイブ 1秒"},
        {".vib.r2.t2000", "+vib+2000&", "バイブ 2秒"},
        {".rate.row.send", "+rate+30&", "レート変更 30fps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Cutting the log at this length leaves exactly the lines of the current command, so an
        // extra or missing line fails the comparison below.
        const std::string before = log_text();
        press(button(c.button));
        EXPECT_TRUE(app->model().busy());
        ASSERT_TRUE(app->watched);
        EXPECT_EQ(app->watched->kind, app::WatchKind::cmd);
        // The watchdog limit is counted on the fixture's clock, 60 seconds from the press, which
        // lets a test reach it by moving that clock instead of waiting.
        EXPECT_EQ(*app->watched->deadline, clock.load() + 60);
        wait_idle();
        EXPECT_EQ(
            log_text().substr(before.size()),
            "コマンド送信 (単発接続): " + c.label + " → " + kBandName +
                "\n接続してコマンドを送信中 …\nコマンドを送信しました。\n✅ コマンド送信完了: " +
                c.label + "\n");
        // Fatal on purpose of safety for the next line, since back() on an empty vector is
        // undefined. received() grows over the whole loop, so the newest command is the last one.
        ASSERT_FALSE(received().empty());
        EXPECT_EQ(received().back(), c.bytes);
    }
    EXPECT_TRUE(app->boxes_shown.empty());
    EXPECT_EQ(band->stream_rate(), 30);

    // Another rate: the band's stream follows.
    tcl().call({app->rate_combo, "set", 20});
    press(button(".rate.row.send"));
    wait_idle();
    EXPECT_TRUE(logged("✅ コマンド送信完了: レート変更 20fps"));
    // 20 differs from the 30 of the loop, so this holds only if the second rate really reached the
    // band.
    EXPECT_EQ(band->stream_rate(), 20);
}

TEST_F(GuiCommands, RunningMonitorTakesTheCommandIntoItsQueue) {
    start_band();
    select_band();
    auto q = monitor_running();
    press(button(".vib.r1.on"));
    // Handing a command to the monitor's queue starts no task, so the window stays free.
    EXPECT_FALSE(app->model().busy());
    flush_ui();
    EXPECT_TRUE(logged("コマンドを送信キューへ投入: バイブ 連続ON (モニター接続経由)"));
    ASSERT_EQ(q->size(), 1u);
    // take() also empties the queue, so the size of 1 checked at the end counts the rate command
    // alone.
    const auto cmd = q->take();
    EXPECT_EQ(std::string(cmd->begin(), cmd->end()), "+vib+on&");
    // No connection of its own.
    EXPECT_TRUE(received().empty());
    EXPECT_FALSE(app->watched);
    EXPECT_TRUE(app->boxes_shown.empty());

    // Even without a selection, and while busy with a scan.
    tcl().call({app->dev_list, "selection", "clear", 0, "end"});
    // Tk does not raise <<ListboxSelect>> when a script changes the selection, so the event is
    // generated by hand for the application to notice.
    tcl().call({"event", "generate", app->dev_list, "<<ListboxSelect>>"});
    // Now both grounds on which a one-shot command is refused hold, no selection and busy, yet the
    // queue still takes the command.
    app->model().set_busy(true);
    press(button(".rate.row.send"));
    EXPECT_EQ(q->size(), 1u);
    app->model().set_busy(false);
}

// The tab itself says what became of the last command, whichever road it took, and whether
// the band was left vibrating.
TEST_F(GuiCommands, TheTabShowsTheLastOutcomeAndTheVibration) {
    start_band();
    select_band();
    const auto result = [&] { return var("slm_cmd_result_var"); };
    const auto vibration = [&] { return var("slm_cmd_vibration_var"); };
    EXPECT_EQ(result(), "最後のコマンド: (まだ送っていません)");
    EXPECT_EQ(vibration(), "バイブ: オフ");

    press(button(".vib.r1.on"));  // one-shot
    EXPECT_EQ(result(), "最後のコマンド: バイブ 連続ON: " + kBandName + " へ接続して送信中 …");
    wait_idle();
    EXPECT_TRUE(result().starts_with("最後のコマンド: ✅ バイブ 連続ON: 送信完了 (")) << result();
    EXPECT_EQ(vibration(), "バイブ: 連続 ON 中（「OFF」で止まります）");
    EXPECT_EQ(tcl().call({app->tab_cmd + ".result.vib", "cget", "-foreground"}), config::DANGER);
    press(button(".vib.r2.t500"));  // a timed one leaves the continuous state as it is
    wait_idle();
    EXPECT_EQ(vibration(), "バイブ: 連続 ON 中（「OFF」で止まります）");

    app->model().set_busy(true);
    press(button(".vib.r1.off"));
    EXPECT_EQ(result(), "最後のコマンド: ⚠ バイブ OFF: 送信していません (処理中)");
    app->model().set_busy(false);

    // Through the monitor's link: its reports come in the order the commands were queued.
    auto q = monitor_running();
    press(button(".vib.r1.off"));
    press(button(".rate.row.send"));
    EXPECT_EQ(result(), "最後のコマンド: レート変更 30fps: 送信中 (モニター接続経由) …");
    app->model().report_monitor_command(monitor::SessionEvent::command_written);
    EXPECT_TRUE(result().starts_with("最後のコマンド: ✅ バイブ OFF: 送信完了 (モニター接続経由)"))
        << result();
    EXPECT_EQ(vibration(), "バイブ: オフ");
    app->model().report_monitor_command(monitor::SessionEvent::commands_discarded, 1);
    EXPECT_TRUE(result().starts_with("最後のコマンド: ❌ レート変更 30fps: 未送信のまま破棄"))
        << result();
    app->model().report_monitor_command(monitor::SessionEvent::command_written);  // none left
    EXPECT_TRUE(result().starts_with("最後のコマンド: ❌ レート変更 30fps")) << result();
}

TEST_F(GuiCommands, Refusals) {
    start_band();
    struct Case {
        const char* name;
        std::function<void()> setup;
        app::BoxKind kind;
        std::string title, message;
    };
    // The cases run in order on one window and no device is ever selected, so they also fix the
    // precedence: a closing monitor and a busy window are each reported ahead of the missing
    // selection.
    const std::vector<Case> cases = {
        {"no selection", [] {}, app::BoxKind::warning, "デバイス未選択",
         "②でスキャンして Solmara を選択してください。\n"
         "(データモニターで受信中なら、その接続で送信されます)"},
        {"monitor closing", [&] { monitor_closing(); }, app::BoxKind::info, "切断待ち",
         "データモニターの切断が完了してから送信してください (1〜2秒)。"},
        {"busy",
         [&] {
             // Ends the closing state left by the case before, so that the box shown next can be
             // put down to busy alone.
             app->data_panel->stand_in_ended();
             app->model().set_busy(true);
         },
         app::BoxKind::warning, "処理中", "実行中の処理が終わってから送信してください。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        app->boxes_shown.clear();
        press(button(".vib.r1.off"));
        ASSERT_EQ(app->boxes_shown.size(), 1u);
        EXPECT_EQ(app->boxes_shown[0].kind, c.kind);
        EXPECT_EQ(app->boxes_shown[0].title, c.title);
        EXPECT_EQ(app->boxes_shown[0].message, c.message);
    }
    app->model().set_busy(false);
    flush_ui();
    // A refusal shows a box and writes nothing about a command to the log.
    EXPECT_EQ(log_count("コマンド"), 0u);
    EXPECT_TRUE(received().empty());
}

TEST_F(GuiCommands, MalformedCommandIsRefusedOnEveryRoad) {
    start_band();
    select_band();
    auto q = monitor_running();
    // Two commands in one byte string: the front part is a valid +vib+on&, and the +off& behind it
    // would switch a band off. It has to be refused before it reaches the queue.
    const std::string smuggled = "+vib+on&+off&";
    app->send_device_command(ble::Bytes(smuggled.begin(), smuggled.end()), "test");
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].title, "コマンド送信失敗");
    // rfind with position 0 is a prefix test: the label and the error's type are fixed, the
    // wording after them is left open.
    EXPECT_EQ(app->boxes_shown[0].message.rfind("test\n\nCommandError: ", 0), 0u);
    EXPECT_EQ(q->size(), 0u);
    EXPECT_FALSE(app->model().busy());
}

TEST_F(GuiCommands, OneShotFailureShowsTheReason) {
    // Added before start() and its scan, so that the device gets listed. Its connect fails with
    // "refused", and that text must arrive unchanged in both log and box.
    world->add(
        std::make_shared<TestPeripheral>("Q7K-05-M999", "Q7K-05-M999", "C4:00:00:00:00:99", -40));
    start();
    scan();
    select_line(0);
    press(button(".vib.r1.off"));
    wait_idle();
    EXPECT_TRUE(logged("❌ コマンド送信失敗: バイブ OFF: BleError: refused"));
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].kind, app::BoxKind::error);
    EXPECT_EQ(app->boxes_shown[0].title, "コマンド送信失敗");
    EXPECT_EQ(app->boxes_shown[0].message, "バイブ OFF\n\nBleError: refused");
    EXPECT_FALSE(disabled(app->btn_scan));
}

// A connect that never answers ends at the command's connect timeout, long before the
// watchdog's limit: the connect timeout is the reason, not a cancellation.
TEST_F(GuiCommands, OneShotCommandWhoseConnectNeverAnswersFailsAtTheTimeout) {
    start_band();
    select_band();
    // Set only after the band was found and selected, so the fault meets the command's own
    // connect.
    world->set_faults({.connect_hangs = true});
    press(button(".vib.r1.on"));
    ASSERT_TRUE(app->model().busy());
    wait_idle();
    const std::string reason =
        "BleError: 接続できませんでした (connect timeout): C4:7A:1E:05:22:0A";
    EXPECT_TRUE(logged("❌ コマンド送信失敗: バイブ 連続ON: " + reason));
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].title, "コマンド送信失敗");
    EXPECT_EQ(app->boxes_shown[0].message, "バイブ 連続ON\n\n" + reason);
    EXPECT_FALSE(disabled(app->btn_scan));
    EXPECT_TRUE(received().empty());
}

TEST_F(GuiCommands, HungCommandIsCancelledByTheWatchdog) {
    start(std::make_shared<HangingCentral>());
    list_device(kBandName, "C4:7A:1E:05:22:0A");
    press(button(".vib.r1.on"));
    ASSERT_TRUE(app->model().busy());
    // The deadline lies 60 after the press, so 61 puts the clock just past it. The watchdog acts
    // while wait_idle pumps events, and its cancellation shows as CancelledError rather than as a
    // BLE error.
    clock.store(clock.load() + 61);
    wait_idle();
    EXPECT_TRUE(logged("❌ コマンド送信失敗: バイブ 連続ON: CancelledError"));
    ASSERT_FALSE(app->boxes_shown.empty());
    EXPECT_EQ(app->boxes_shown.back().message, "バイブ 連続ON\n\nCancelledError");
}

// ---- power-off ---------------------------------------------------------------------------------

TEST_F(GuiCommands, PowerOffSwitchesCurrentFirmwareOff) {
    start_band(true);
    select_band();
    const std::string before = log_text();
    // The confirmation is recorded in boxes_shown as well and answered from the fixture's
    // `answer`. The question is therefore entry 0 and the outcome entry 1, here and in the tests
    // below.
    press(app->btn_power_off);
    ASSERT_GE(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].kind, app::BoxKind::okcancel);
    EXPECT_EQ(app->boxes_shown[0].title, "Solmara を終了");
    EXPECT_EQ(app->boxes_shown[0].message, kBandName +
                                               " に終了コマンドを送って電源を切ります。（点滅バグ修"
                                               "正版ファームのみ対応）よろしいですか？");
    EXPECT_TRUE(app->model().busy());
    // Not watched: the watch, if any, is still the scan's.
    EXPECT_TRUE(!app->watched || app->watched->kind == app::WatchKind::scan);
    wait_idle();
    // The success text is expected on two successive lines, so a run that logs it only once fails
    // here.
    EXPECT_EQ(log_text().substr(before.size()), "Solmara 終了コマンド送信: " + kBandName +
                                                    "\n接続して終了コマンドを送信中 …\n" + kOffOk +
                                                    "\n" + kOffOk + "\n");
    ASSERT_EQ(app->boxes_shown.size(), 2u);
    EXPECT_EQ(app->boxes_shown[1].kind, app::BoxKind::info);
    EXPECT_EQ(app->boxes_shown[1].title, "終了コマンド送信");
    EXPECT_EQ(app->boxes_shown[1].message, kOffOk);
    EXPECT_TRUE(band->powered_off());
    // Compares the whole list: +off& must be sent exactly once, with no other command before or
    // after it.
    EXPECT_EQ(received(), std::vector<std::string>{"+off&"});
}

TEST_F(GuiCommands, PowerOffOfOlderFirmwareWarns) {
    // A band without power-off support echoes the command back instead of obeying. The echo is the
    // sign of old firmware, so the flow ends in a warning and the band stays on.
    start_band(false);
    select_band();
    press(app->btn_power_off);
    wait_idle();
    EXPECT_TRUE(logged("デバイスからエコーが返りました（旧ファームの可能性）。"));
    EXPECT_TRUE(logged(kOffEcho));
    ASSERT_EQ(app->boxes_shown.size(), 2u);
    EXPECT_EQ(app->boxes_shown[1].kind, app::BoxKind::warning);
    EXPECT_EQ(app->boxes_shown[1].title, "旧ファームウェアの可能性");
    EXPECT_EQ(app->boxes_shown[1].message, kOffEcho);
    EXPECT_FALSE(band->powered_off());
}

TEST_F(GuiCommands, PowerOffStopsARunningMonitorAndWaits) {
    start_band(true);
    select_band();
    monitor_running();
    press(app->btn_power_off);
    // The press itself stops the monitor and sets busy, before any event is pumped. Busy then
    // keeps other actions out while the old connection closes.
    EXPECT_FALSE(app->model().monitor_running());
    EXPECT_TRUE(app->model().busy());
    flush_ui();
    EXPECT_TRUE(logged("データモニターを停止してから終了コマンドを送ります …"));
    // During the wait: busy, scan and write buttons disabled, nothing sent yet.
    EXPECT_TRUE(disabled(app->btn_scan));
    EXPECT_TRUE(disabled(app->btn_flash));
    EXPECT_FALSE(logged("Solmara 終了コマンド送信: " + kBandName));
    // The send line marks the end of the wait. Waiting for it before wait_idle separates the pause
    // for the monitor from the sending itself.
    ASSERT_TRUE(pump_until([&] { return logged("Solmara 終了コマンド送信: " + kBandName); }));
    wait_idle();
    EXPECT_TRUE(band->powered_off());
    EXPECT_FALSE(disabled(app->btn_scan));
}

TEST_F(GuiCommands, PowerOffWhileMonitorClosingStartsAtOnce) {
    start_band(true);
    select_band();
    monitor_closing();
    press(app->btn_power_off);
    flush_ui();
    // One flush is enough for the send line to appear, unlike with a running monitor: there is
    // nothing left to stop, so the flow skips its pause and the line announcing it.
    EXPECT_TRUE(logged("Solmara 終了コマンド送信: " + kBandName));
    EXPECT_FALSE(logged("データモニターを停止してから終了コマンドを送ります …"));
    wait_idle();
    EXPECT_TRUE(band->powered_off());
}

TEST_F(GuiCommands, PowerOffRefusalsAndCancel) {
    start_band(true);
    press(app->btn_power_off);  // no selection
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].title, "デバイス未選択");
    // Lacks the hint about the monitor's connection that a refused command gives, since power-off
    // stops a running monitor instead of sending through it.
    EXPECT_EQ(app->boxes_shown[0].message, "②でスキャンして Solmara を選択してください。");

    select_band();
    app->boxes_shown.clear();
    answer = false;  // Cancel
    press(app->btn_power_off);
    // The single box is the question itself; after Cancel no task starts and no result follows.
    EXPECT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_FALSE(app->model().busy());

    // Back to OK, so that a power-off slipping past the busy check would go ahead and show up in
    // received() below.
    answer = true;
    app->model().set_busy(true);  // silently nothing
    app->boxes_shown.clear();
    press(app->btn_power_off);
    EXPECT_TRUE(app->boxes_shown.empty());
    app->model().set_busy(false);
    flush_ui();
    EXPECT_TRUE(received().empty());
    EXPECT_FALSE(band->powered_off());
}

// Out of reach: a band gone since the scan, or a connect that never answers. Either ends at the
// connect timeout with the failure box, and the window is free again.
TEST_F(GuiCommands, PowerOffOfABandOutOfReach) {
    // Each entry switches on one fault and leaves the others at their defaults. Both must end in
    // the same connect timeout text, so the user sees no difference between a band that is gone
    // and one that stays silent.
    const std::pair<const char*, ble::sim::AdapterFaults> cases[] = {
        {"gone since the scan", {.refuse_connect = true}},
        {"the connect never answers", {.connect_hangs = true}},
    };
    start_band(true);
    select_band();
    for (const auto& [what, faults] : cases) {
        SCOPED_TRACE(what);
        // The band was selected once, before the loop, so the second press relies on the selection
        // having survived the first failure.
        world->set_faults(faults);
        app->boxes_shown.clear();
        const std::string before = log_text();
        press(app->btn_power_off);
        ASSERT_TRUE(app->model().busy());
        wait_idle();
        const std::string reason =
            "BleError: 接続できませんでした (connect timeout): C4:7A:1E:05:22:0A";
        EXPECT_EQ(log_text().substr(before.size()),
                  "Solmara 終了コマンド送信: " + kBandName +
                      "\n接続して終了コマンドを送信中 …\n❌ 終了コマンドの送信に失敗: " + reason +
                      "\n");
        ASSERT_EQ(app->boxes_shown.size(), 2u);
        EXPECT_EQ(app->boxes_shown[1].kind, app::BoxKind::error);
        EXPECT_EQ(app->boxes_shown[1].title, "終了コマンド失敗");
        EXPECT_EQ(
            app->boxes_shown[1].message,
            "終了コマンドの送信に失敗: " + reason +
                "\n\n②で再スキャンして Q7K-05-M220 を選び直してから、もう一度お試しください。");
        // Both buttons must be usable again after the failure, as the box tells the user to rescan
        // and retry.
        EXPECT_FALSE(disabled(app->btn_scan));
        EXPECT_FALSE(disabled(app->btn_power_off));
        EXPECT_FALSE(band->powered_off());
    }
}

}  // namespace command_test
}  // namespace slm::test
