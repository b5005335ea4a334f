/*
 * Puts the start and power-off buttons into the steps column and guards what they trigger with
 * checks on the selection, the busy state and confirmation boxes. Receiving itself is left to the
 * panel object held here. Power-off runs as a chain of callbacks: _shutdown_device marks the model
 * busy and stops a running session, _do_send_shutdown hands the command to the worker, and
 * _shutdown_done clears busy and reports. A confirmation box runs the event loop, so the busy
 * state is checked again after one.
 */
#include "app/data_monitor.hpp"

#include "slm_updater/config.hpp"
#include "slm_updater/dfu/bands.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/monitor/commands.hpp"

namespace slm::app {

namespace {

const char* kShutdownOk = "終了コマンドを送信しました。Solmara の電源が切れます。";
const char* kShutdownEcho =
    "デバイスからエコーが返りました。旧ファームウェアのため終了コマンド(+off)に未対応の可能性が"
    "あります。点滅修正版ファームを書き込んでください。";

}  // namespace

MonitorStep::MonitorStep(Services& services, WindowModel& model, const std::string& tab,
                         const std::string& column)
    : services_(services),
      model_(model),
      data_panel_(std::make_unique<DataMonitorPanel>(services, model, tab)) {
    auto& tcl = services_.tcl();
    // The callbacks are matched by position: stop, open, send. They capture `this`, so the step
    // has to stay alive for as long as the model may call them.
    model_.answer_monitor(
        {[this](std::function<void()> stopped) { stop_monitor(std::move(stopped)); },
         [this] { _maybe_open_data_monitor(); },
         [this](const ble::Bytes& data) { return data_panel_->queue_command(data); }});
    // Also heard when the session's state changes, with the window possibly going: no throw.
    model_.listen(Change::monitor, [this] {
        services_.tcl().try_call(
            {btn_monitor_, "state", model_.monitor_held() ? "disabled" : "!disabled"});
    });
    // A session on the abandoned worker will not report its end: stop waiting for it.
    model_.listen_abandoned([this](const TaskHandle&) { data_panel_->abandon_session(); });
    const std::string frame =
        make_step_frame(tcl, column, "mon", "⑤ 受信データモニター (FPS・センサ値)");
    const std::string mrow = make_step_row(tcl, frame);
    btn_monitor_ = mrow + ".start";
    tcl.call({"ttk::button", btn_monitor_, "-text", "データモニターを開始", "-command",
              services_.command("open_data_monitor", [this] { _open_data_monitor(); })});
    btn_power_off_ = mrow + ".off";
    tcl.call({"ttk::button", btn_power_off_, "-text", "Solmara を終了(電源OFF)", "-command",
              services_.command("shutdown_device", [this] { _shutdown_device(); })});
    tcl.call({"ttk::label", mrow + ".hint", "-text",
              config::T("(③で Solmara を選んでから / 表示は右のパネル)"), "-anchor", "w",
              "-justify", "left"});
    tcl.call({"pack", btn_monitor_, "-side", "left"});
    tcl.call({"pack", btn_power_off_, "-side", "right"});
    // Between the buttons, in what they leave: wrapped when the column is narrow.
    tcl.call({"pack", mrow + ".hint", "-side", "left", "-fill", "x", "-expand", 1, "-padx", 6});
}

void MonitorStep::stop_monitor(std::function<void()> stopped) {
    // With no session running, `stopped` is dropped without being called. A caller whose next step
    // depends on it has to test running() first, as _shutdown_device does.
    if (!data_panel_->running()) return;
    data_panel_->stop();
    // The continuation runs a fixed monitor_release_ms after the stop request, not on the
    // session's reported end, so the panel may still be transitioning by then.
    if (stopped) services_.after(services_.options().monitor_release_ms, std::move(stopped));
}

void MonitorStep::_open_data_monitor() {
    // Asked before busy(), so that a press during the wait after flashing gets the promise of an
    // automatic start instead of the busy warning.
    if (model_.defer_monitor_to_boot_check()) {
        services_.log(
            "書き込み後の再スキャン待ちです。終わり次第、データモニターを自動で開始します。");
        services_.show_info(
            "少しお待ちください",
            "書き込み後の再スキャンが終わったら、データモニターを自動で開始します。");
        return;
    }
    if (model_.busy()) {
        services_.show_warning("処理中",
                               "実行中の処理が終わってからデータモニターを開始してください。");
        return;
    }
    const std::optional<dfu::DeviceEntry> selected = model_.selected_device();
    if (!selected) {
        services_.show_warning("デバイス未選択",
                               "③でスキャンして Solmara（アプリ動作中）を選択してください。");
        return;
    }
    // A copy taken before the box opens: the session starts on the device the question was about,
    // even if the selection changes meanwhile.
    const dfu::DeviceEntry entry = *selected;
    const bool waits_in_bootloader = dfu::in_bootloader(entry);
    if (waits_in_bootloader &&
        !services_.ask_okcancel(
            "DFUモードのデバイスです",
            "選択中は DfuTarg(書き込みモード)です。\n"
            "データモニターは通常の Solmara(例: Q7K-05-M220)を選んでください。\n"
            "このまま試しますか？"))
        return;
    if (waits_in_bootloader && model_.busy()) {  // started while the box was open
        services_.show_warning("処理中",
                               "実行中の処理が終わってからデータモニターを開始してください。");
        return;
    }
    services_.show_side_tab("mon");
    data_panel_->start(entry.device, entry.name);
}

void MonitorStep::_maybe_open_data_monitor() {
    // Tested here as well as in _open_data_monitor, so that an offer made with no device selected
    // ends in a hint on what to do next, not in a warning.
    if (!model_.selected_device()) {
        services_.show_info(
            "デバイス未選択",
            "③でスキャンして通常の Solmara を選んでから、⑤『データモニターを開始』を押して"
            "ください。");
        return;
    }
    _open_data_monitor();
}

void MonitorStep::_shutdown_device() {
    if (model_.busy()) return;
    const auto entry = model_.selected_device();
    if (!entry) {
        services_.show_warning("デバイス未選択", "③でスキャンして Solmara を選択してください。");
        return;
    }
    if (!services_.ask_okcancel(
            "Solmara を終了",
            entry->name +
                " に終了コマンドを送って電源を切ります。（点滅バグ修正版ファームのみ対応）"
                "よろしいですか？"))
        return;
    // The box runs the event loop: the boot check's scan, say, may have started meanwhile.
    if (busy_after_box(services_, model_, "終了コマンドの送信")) return;
    // Set before the session is stopped, so that the release delay between stop and send is
    // covered too. It stays set until _shutdown_done, so a new early exit after this line would
    // have to clear it.
    model_.set_busy(true);
    if (data_panel_->running()) {
        // The monitor's connection closes first.
        stop_monitor(
            [this, dev = entry->device, name = entry->name] { _do_send_shutdown(dev, name); });
        services_.log("データモニターを停止してから終了コマンドを送ります …");
    } else {
        _do_send_shutdown(entry->device, entry->name);
    }
}

void MonitorStep::_do_send_shutdown(const ble::BleDevice& device, const std::string& name) {
    services_.log("Solmara 終了コマンド送信: " + name);
    // The job runs on the worker thread, so it gets copies of what it needs and no `this`; the
    // model and the boxes are left to _shutdown_done.
    TaskHandle h = services_.worker().submit(
        [c = services_.central(), dev = device, status = services_.log_fn()]() {
            return monitor::send_shutdown(*c, dev, status, monitor::COMMAND_CONNECT_TIMEOUT_S);
        });
    services_.when_done(h, [this](const TaskHandle& done) { _shutdown_done(done); });
}

void MonitorStep::_shutdown_done(const TaskHandle& handle) {
    // Cleared first, so that each way out below leaves the model free and the boxes open with busy
    // already off.
    model_.set_busy(false);
    if (const auto error = handle.error()) {
        const std::string reason = error->reason();
        services_.log("❌ 終了コマンドの送信に失敗: " + reason);
        services_.show_error(
            "終了コマンド失敗",
            "終了コマンドの送信に失敗: " + reason +
                "\n\n③で再スキャンして Q7K-05-M220 を選び直してから、もう一度お試しください。");
        return;
    }
    const auto result = handle.result<monitor::ShutdownResult>();
    // Only an echo is singled out; whatever else comes back without an error is reported as a
    // success.
    if (result == monitor::ShutdownResult::echo) {
        services_.log(kShutdownEcho);
        services_.show_warning("旧ファームウェアの可能性", kShutdownEcho);
        return;
    }
    services_.log(kShutdownOk);
    services_.show_info("終了コマンド送信", kShutdownOk);
}

}  // namespace slm::app
