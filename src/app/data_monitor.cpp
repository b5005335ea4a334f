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

MonitorStep::MonitorStep(Shell& shell_, const std::string& tab, const std::string& column)
    : shell(shell_), data_panel(std::make_unique<DataMonitorPanel>(shell_, tab)) {
    auto& tcl = shell.tcl();
    frame_ = make_step_frame(tcl, column, "mon", "⑤ 受信データモニター (FPS・センサ値)");
    const std::string mrow = make_step_row(tcl, frame_);
    btn_monitor = mrow + ".start";
    tcl.call({"ttk::button", btn_monitor, "-text", "データモニターを開始", "-command",
              shell.command("open_data_monitor", [this] { _open_data_monitor(); })});
    btn_power_off = mrow + ".off";
    tcl.call({"ttk::button", btn_power_off, "-text", "Solmara を終了(電源OFF)", "-command",
              shell.command("shutdown_device", [this] { _shutdown_device(); })});
    tcl.call({"ttk::label", mrow + ".hint", "-text",
              config::T("(③で Solmara を選んでから / 表示は右のパネル)"), "-anchor", "w",
              "-justify", "left"});
    tcl.call({"pack", btn_monitor, "-side", "left"});
    tcl.call({"pack", btn_power_off, "-side", "right"});
    // Between the buttons, in what they leave: wrapped when the column is narrow.
    tcl.call({"pack", mrow + ".hint", "-side", "left", "-fill", "x", "-expand", 1, "-padx", 6});
}

bool MonitorStep::transitioning() const {
    return data_panel->transitioning();
}

void MonitorStep::hold_start_button(bool held) {
    shell.tcl().call({btn_monitor, "state", held ? "disabled" : "!disabled"});
}

bool MonitorStep::send(const ble::Bytes& data) {
    return data_panel->queue_command(data);
}

void MonitorStep::abandoned() {
    data_panel->_abandon_session();
}

bool MonitorStep::_data_monitor_running() const {
    return data_panel->running();
}

void MonitorStep::_stop_data_monitor() {
    if (data_panel->running()) data_panel->stop();
}

void MonitorStep::_open_data_monitor() {
    if (shell.defer_monitor_to_boot_check()) {
        shell.log("書き込み後の再スキャン待ちです。終わり次第、データモニターを自動で開始します。");
        shell.show_info("少しお待ちください",
                        "書き込み後の再スキャンが終わったら、データモニターを自動で開始します。");
        return;
    }
    if (shell.busy()) {
        shell.show_warning("処理中",
                           "実行中の処理が終わってからデータモニターを開始してください。");
        return;
    }
    const std::optional<DeviceEntry> selected = shell.selected_device();
    if (!selected) {
        shell.show_warning("デバイス未選択",
                           "③でスキャンして Solmara（アプリ動作中）を選択してください。");
        return;
    }
    const DeviceEntry entry = *selected;
    const bool waits_in_bootloader = in_bootloader(entry);
    if (waits_in_bootloader &&
        !shell.ask_okcancel("DFUモードのデバイスです",
                            "選択中は DfuTarg(書き込みモード)です。\n"
                            "データモニターは通常の Solmara(例: Q7K-05-M220)を選んでください。\n"
                            "このまま試しますか？"))
        return;
    if (waits_in_bootloader && shell.busy()) {  // started while the box was open
        shell.show_warning("処理中",
                           "実行中の処理が終わってからデータモニターを開始してください。");
        return;
    }
    shell.show_side_tab("mon");
    data_panel->start(entry.device, entry.name);
}

void MonitorStep::_maybe_open_data_monitor() {
    if (!shell.selected_device()) {
        shell.show_info(
            "デバイス未選択",
            "③でスキャンして通常の Solmara を選んでから、⑤『データモニターを開始』を押して"
            "ください。");
        return;
    }
    _open_data_monitor();
}

void MonitorStep::_shutdown_device() {
    if (shell.busy()) return;
    const auto entry = shell.selected_device();
    if (!entry) {
        shell.show_warning("デバイス未選択", "③でスキャンして Solmara を選択してください。");
        return;
    }
    if (!shell.ask_okcancel(
            "Solmara を終了",
            entry->name +
                " に終了コマンドを送って電源を切ります。（点滅バグ修正版ファームのみ対応）"
                "よろしいですか？"))
        return;
    // The box runs the event loop: the boot check's scan, say, may have started meanwhile.
    if (shell.busy_after_box("終了コマンドの送信")) return;
    shell.set_busy(true);
    if (data_panel->running()) {
        data_panel->stop();
        shell.log("データモニターを停止してから終了コマンドを送ります …");
        // The monitor's connection closes first.
        shell.after(1500, [this, dev = entry->device, name = entry->name] {
            _do_send_shutdown(dev, name);
        });
    } else {
        _do_send_shutdown(entry->device, entry->name);
    }
}

void MonitorStep::_do_send_shutdown(const ble::BleDevice& device, const std::string& name) {
    shell.log("Solmara 終了コマンド送信: " + name);
    TaskHandle h =
        shell.worker().submit([c = shell.central(), dev = device, status = shell.log_fn()]() {
            return monitor::send_shutdown(*c, dev, status, monitor::COMMAND_CONNECT_TIMEOUT_S);
        });
    shell.when_done(h, [this](const TaskHandle& done) { _shutdown_done(done); });
}

void MonitorStep::_shutdown_done(const TaskHandle& handle) {
    shell.set_busy(false);
    if (const auto error = handle.error()) {
        const std::string reason = error->reason();
        shell.log("❌ 終了コマンドの送信に失敗: " + reason);
        shell.show_error(
            "終了コマンド失敗",
            "終了コマンドの送信に失敗: " + reason +
                "\n\n③で再スキャンして Q7K-05-M220 を選び直してから、もう一度お試しください。");
        return;
    }
    const auto result = handle.result<monitor::ShutdownResult>();
    if (result == monitor::ShutdownResult::echo) {
        shell.log(kShutdownEcho);
        shell.show_warning("旧ファームウェアの可能性", kShutdownEcho);
        return;
    }
    shell.log(kShutdownOk);
    shell.show_info("終了コマンド送信", kShutdownOk);
}

}  // namespace slm::app
