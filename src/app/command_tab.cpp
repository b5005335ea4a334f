// The command tab and the band's power-off. Every command takes the running data monitor's
// connection when there is one, else a one-shot connection to the selected device.
#include <optional>

#include "app/app.hpp"
#include "app/data_panel.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/monitor/commands.hpp"

namespace slm::app {

using tk::list;

namespace {

// The device list's selected entry, if any.
std::optional<DeviceEntry> selected_entry(App& app) {
    const std::string sel = app.tcl().call({app.dev_list, "curselection"});
    if (sel.empty()) return std::nullopt;
    const std::size_t i = std::stoul(sel);
    if (i >= app.devices.size()) return std::nullopt;
    return app.devices[i];
}

const char* kShutdownOk = "終了コマンドを送信しました。Solmara の電源が切れます。";
const char* kShutdownEcho =
    "デバイスからエコーが返りました。旧ファームウェアのため終了コマンド(+off)に未対応の可能性が"
    "あります。点滅修正版ファームを書き込んでください。";

}  // namespace

void App::_build_command_tab(const std::string& parent) {
    const std::string intro = parent + ".intro";
    tcl_.call(
        {"ttk::label", intro, "-text",
         // Broken at its sentence and clause ends: a wrap at 440 px would leave
         // "Solmara" alone and start the next line with "、".
         config::T("Solmara へコマンドを送ります。\nデータモニター受信中はその接続で即時送信、"
                   "\n未接続なら③で選択中のデバイスへ接続して送信します。"),
         "-wraplength", 440, "-justify", "left", "-foreground", "#555"});
    tcl_.call({"pack", intro, "-anchor", "w", "-padx", 10, "-pady", 6});

    // Vibration.
    const std::string vib = parent + ".vib";
    tcl_.call({"ttk::labelframe", vib, "-text", "バイブレーション (+vib+…&)"});
    tcl_.call({"pack", vib, "-fill", "x", "-padx", 10, "-pady", 6});
    const std::string r1 = vib + ".r1", r2 = vib + ".r2";
    tcl_.call({"ttk::frame", r1});
    tcl_.call({"pack", r1, "-fill", "x", "-padx", 8, "-pady", list({8, 2})});
    tcl_.call({"ttk::button", r1 + ".on", "-text", "連続 ON", "-command",
               _cmd("cmd_vib_on",
                    [this] { send_device_command(monitor::vib_command("on"), "バイブ 連続ON"); })});
    tcl_.call({"ttk::button", r1 + ".off", "-text", "OFF", "-command", _cmd("cmd_vib_off", [this] {
                   send_device_command(monitor::vib_command("off"), "バイブ OFF");
               })});
    tcl_.call({"pack", r1 + ".on", "-side", "left"});
    tcl_.call({"pack", r1 + ".off", "-side", "left", "-padx", list({6, 0})});

    tcl_.call({"ttk::frame", r2});
    tcl_.call({"pack", r2, "-fill", "x", "-padx", 8, "-pady", list({2, 8})});
    tcl_.call({"ttk::label", r2 + ".lbl", "-text", "時限:"});
    tcl_.call({"pack", r2 + ".lbl", "-side", "left"});
    for (const auto& [ms, text] :
         {std::pair{500, "0.5秒"}, std::pair{1000, "1秒"}, std::pair{2000, "2秒"}}) {
        const std::string b = r2 + ".t" + std::to_string(ms);
        const std::string label = std::string("バイブ ") + text;
        tcl_.call({"ttk::button", b, "-text", text, "-command",
                   _cmd("cmd_vib_" + std::to_string(ms), [this, ms, label] {
                       send_device_command(monitor::vib_command(ms), label);
                   })});
        tcl_.call({"pack", b, "-side", "left", "-padx", list({6, 0})});
    }
    tcl_.call({"ttk::label", vib + ".note", "-text",
               "(fps系ファームウェアで対応。旧ファームは無反応/エコーのみ)", "-foreground",
               "#888"});
    tcl_.call({"pack", vib + ".note", "-anchor", "w", "-padx", 8, "-pady", list({0, 6})});

    // Rate.
    const std::string rate = parent + ".rate";
    tcl_.call({"ttk::labelframe", rate, "-text", "送信レート変更 (+rate+<fps>&)"});
    tcl_.call({"pack", rate, "-fill", "x", "-padx", 10, "-pady", 6});
    const std::string rr = rate + ".row";
    tcl_.call({"ttk::frame", rr});
    tcl_.call({"pack", rr, "-fill", "x", "-padx", 8, "-pady", 8});
    rate_combo = rr + ".combo";
    tcl_.call({"ttk::combobox", rate_combo, "-state", "readonly", "-width", 6, "-values",
               list({10, 20, 30, 50, 100})});
    tcl_.call({rate_combo, "set", 30});
    tcl_.call({"ttk::label", rr + ".fps", "-text", "fps"});
    tcl_.call({"ttk::button", rr + ".send", "-text", "レートを変更", "-command",
               _cmd("cmd_send_rate", [this] { _send_rate(); })});
    tcl_.call({"pack", rate_combo, "-side", "left"});
    tcl_.call({"pack", rr + ".fps", "-side", "left", "-padx", list({4, 10})});
    tcl_.call({"pack", rr + ".send", "-side", "left"});
    tcl_.call({"ttk::label", rate + ".note", "-text",
               "(「レート切替版」ファームウェアのみ対応・10〜100fps。\n"
               "変更結果はデータモニターの推定FPS表示で確認できます)",
               "-foreground", "#888", "-justify", "left"});
    tcl_.call({"pack", rate + ".note", "-anchor", "w", "-padx", 8, "-pady", list({0, 8})});
}

void App::_send_rate() {
    const std::string fps = tcl_.call({rate_combo, "get"});
    if (fps.empty()) return;
    ble::Bytes data;
    try {
        data = monitor::rate_command(fps);
    } catch (const monitor::CommandError& e) {
        show_error("コマンド送信失敗", e.what());
        return;
    }
    send_device_command(data, "レート変更 " + fps + "fps");
}

void App::send_device_command(const ble::Bytes& data, const std::string& label) {
    // Only one well-formed command goes out, whichever road it takes.
    try {
        monitor::check_command(data);
    } catch (...) {
        const std::string reason = describe_error(std::current_exception()).reason();
        log("❌ コマンド送信失敗: " + label + ": " + reason);
        show_error("コマンド送信失敗", label + "\n\n" + reason);
        return;
    }
    if (data_panel->running() && data_panel->cmd_queue) {
        data_panel->cmd_queue->put(data);
        log("コマンドを送信キューへ投入: " + label + " (モニター接続経由)");
        return;
    }
    if (data_panel->transitioning()) {
        show_info("切断待ち", "データモニターの切断が完了してから送信してください (1〜2秒)。");
        return;
    }
    if (busy) {
        show_warning("処理中", "実行中の処理が終わってから送信してください。");
        return;
    }
    const auto entry = selected_entry(*this);
    if (!entry) {
        show_warning("デバイス未選択",
                     "③でスキャンして Solmara を選択してください。\n"
                     "(データモニターで受信中なら、その接続で送信されます)");
        return;
    }
    _set_busy(true);
    log("コマンド送信 (単発接続): " + label + " → " + entry->name);
    TaskHandle h = worker->submit([c = central, dev = entry->device, data, status = log_fn()]() {
        return monitor::send_command(*c, dev, data, status, monitor::COMMAND_CONNECT_TIMEOUT_S);
    });
    _arm_watch(h, "cmd", 60);
    _when_done(h, [this, label](const TaskHandle& done) { _cmd_done(done, label); });
}

void App::_cmd_done(const TaskHandle& handle, const std::string& label) {
    _set_busy(false);
    if (const auto error = handle.error()) {
        const std::string reason = error->reason();
        log("❌ コマンド送信失敗: " + label + ": " + reason);
        show_error("コマンド送信失敗", label + "\n\n" + reason);
        return;
    }
    log("✅ コマンド送信完了: " + label);
}

void App::_shutdown_device() {
    if (busy) return;
    const auto entry = selected_entry(*this);
    if (!entry) {
        show_warning("デバイス未選択", "③でスキャンして Solmara を選択してください。");
        return;
    }
    if (!ask_okcancel(
            "Solmara を終了",
            entry->name +
                " に終了コマンドを送って電源を切ります。（点滅バグ修正版ファームのみ対応）"
                "よろしいですか？"))
        return;
    // The box runs the event loop: the boot check's scan, say, may have started meanwhile.
    if (_busy_after_box("終了コマンドの送信")) return;
    _set_busy(true);
    if (data_panel->running()) {
        data_panel->stop();
        log("データモニターを停止してから終了コマンドを送ります …");
        // The monitor's connection closes first.
        _after(1500,
               [this, dev = entry->device, name = entry->name] { _do_send_shutdown(dev, name); });
    } else {
        _do_send_shutdown(entry->device, entry->name);
    }
}

void App::_do_send_shutdown(const ble::BleDevice& device, const std::string& name) {
    log("Solmara 終了コマンド送信: " + name);
    TaskHandle h = worker->submit([c = central, dev = device, status = log_fn()]() {
        return monitor::send_shutdown(*c, dev, status, monitor::COMMAND_CONNECT_TIMEOUT_S);
    });
    _when_done(h, [this](const TaskHandle& done) { _shutdown_done(done); });
}

void App::_shutdown_done(const TaskHandle& handle) {
    _set_busy(false);
    if (const auto error = handle.error()) {
        const std::string reason = error->reason();
        log("❌ 終了コマンドの送信に失敗: " + reason);
        show_error(
            "終了コマンド失敗",
            "終了コマンドの送信に失敗: " + reason +
                "\n\n③で再スキャンして Q7K-05-M220 を選び直してから、もう一度お試しください。");
        return;
    }
    const std::string result = handle.result<std::string>();
    if (result == monitor::SHUTDOWN_ECHO) {
        log(kShutdownEcho);
        show_warning("旧ファームウェアの可能性", kShutdownEcho);
        return;
    }
    log(kShutdownOk);
    show_info("終了コマンド送信", kShutdownOk);
}

}  // namespace slm::app
