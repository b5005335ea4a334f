// The writing step: flash, re-flash of a band waiting in its bootloader, the boot check by a
// re-scan, the help text.
//
// Everything here runs on the UI thread. The flash and the scans run on the worker; their
// done-callbacks only post the completion handlers to the UI queue. While a flash runs, the
// engine reports through `log_fn` and `progress_fn` from the worker thread.
#include <algorithm>
#include <cmath>
#include <string>

#include "app/app.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
#include "slm_updater/errors.hpp"

namespace slm::app {

namespace fs = std::filesystem;

namespace {

const char* const kWarnFlashing =
    "⚠ 書き込み中です。電源を切らない／ケーブルや本体に触れないでください。\n"
    "⚠ 本体の電源LEDは書き込み中消えますが、正常に書き込めています。";
const char* const kMonitorStartNow = "再スキャンが終わったので、データモニターを自動で開始します。";

// One flash: a new engine for every write, owned by the operation.
asio::awaitable<void> flash_operation(std::shared_ptr<ble::Central> central, LogFn log,
                                      ProgressFn progress, fs::path zip, ble::BleDevice device) {
    dfu::SecureDFU engine(*central, std::move(log), std::move(progress));
    co_await engine.flash_package(std::move(zip), std::move(device));
}

bool package_ready(const std::optional<fs::path>& zip) {
    std::error_code ec;
    return zip && fs::exists(*zip, ec);
}

}  // namespace

std::string package_size_text(std::optional<std::uintmax_t> bytes) {
    if (!bytes) return "不明";
    const auto tenths =
        static_cast<std::uintmax_t>(std::llround(static_cast<double>(*bytes) / 102.4));
    std::string whole = std::to_string(tenths / 10);
    for (int i = static_cast<int>(whole.size()) - 3; i > 0; i -= 3) whole.insert(i, ",");
    return whole + "." + std::to_string(tenths % 10) + " KB";
}

std::string flash_help_text() {
    std::string body =
        "書き込みに失敗した／電源が入らないように見えるときの手順です。\n"
        "\n"
        "1. Solmara を USB ケーブルでつなぎ、給電した状態にします。\n"
        "   （ブートローダは給電さえあれば起動できます）\n"
        "2. ③『スキャン』を押します。\n"
        "3. 一覧から『[DFUモード] DfuTarg』を選びます。\n"
        "   （通常デバイスが出なくても DfuTarg があれば復旧できます）\n"
        "4. ②で書き込むファームウェア（プリビルド）を選び、\n"
        "   ④『Bluetooth で書き込み』を押します。\n"
        "5. 完了後、もう一度③『スキャン』し、通常の Solmara\n"
        "   （例: Q7K-05-M220）が出れば起動確認OKです。\n"
        "6. 必要なら⑤『データモニターを開始』でセンサ値を見ます。\n"
        "\n"
        "※ 書き込み中は電源を切らず、ケーブルに触れないでください。\n"
        "※ 書き込み中は本体の電源LEDが消えますが故障ではありません。\n"
        "   消えたままでも書き込みは正常に進んでいます。\n"
        "\n";
#if defined(_WIN32)
    return body +
           "── アプリが開けないとき（SmartScreen 警告）──\n"
           "「Windows によって PC が保護されました」と表示された場合は、\n"
           "「詳細情報」→「実行」の順にクリックしてください。\n"
           "\n"
           "── Bluetooth が見つからないとき ──\n"
           "設定 > Bluetooth とデバイス で Bluetooth がオンに\n"
           "なっているか確認してください。";
#elif defined(__APPLE__)
    return body +
           "── アプリが開けないとき（署名警告）──\n"
           "「マルウェアが含まれていないことを検証できませんでした」\n"
           "「ゴミ箱に入れる／完了」しか出て『開く』が無い場合は、\n"
           "ターミナルで次を実行してから開き直してください:\n"
           "  xattr -dr com.apple.quarantine \"アプリのパス\"\n"
           "（コマンドの後ろにアプリ本体をドラッグ＆ドロップするとパスが入ります）";
#else
    return body +
           "── アプリが開けないとき（実行権限）──\n"
           "ダブルクリックしても起動しない場合は、\n"
           "ターミナルで次を実行してから開き直してください:\n"
           "  chmod +x \"アプリのパス\"\n"
           "（ターミナルに \"アプリのパス\" を入力して Enter でも起動できます）\n"
           "\n"
           "── Bluetooth が見つからないとき ──\n"
           "設定 > Bluetooth で Bluetooth がオンに\n"
           "なっているか確認してください。";
#endif
}

void App::_show_help() {
    show_info("困ったときは（ブリック復旧手順）", flash_help_text());
}

// ---- the write button --------------------------------------------------------------------

void App::_on_flash() {
    if (busy) return;
    if (!package_ready(dfu_zip)) {
        show_warning("パッケージ未準備", "先に②で書き込むファームウェアを選択してください。");
        return;
    }
    const std::string sel = tcl_.call({dev_list, "curselection"});
    const std::size_t index = sel.empty() ? devices.size() : std::stoul(sel);
    if (index >= devices.size()) {
        show_warning("デバイス未選択", "③でスキャンして Solmara を選択してください。");
        return;
    }
    const DeviceEntry target = devices[index];

    std::error_code ec;
    const std::uintmax_t size = fs::file_size(*dfu_zip, ec);
    const std::string mode =
        target.is_dfu ? "DFU(ブートローダ)モードのデバイスへ直接書き込みます。"
                      : "アプリモードのデバイスを一度ブートローダへ移行してから書き込みます。\n"
                        "（途中で DfuTarg として再接続します）";
    const std::string question =
        "次のデバイスにファームウェアを書き込みます。\n\n対象: " + target.name + " (" +
        target.address + ")\nファイル: " + path_text(dfu_zip->filename()) +
        "\nサイズ: " + package_size_text(ec ? std::nullopt : std::optional(size)) +
        "\nモード: " + mode +
        "\n\n⚠ 書き込み中は電源を切らず、ケーブルや本体に触れないでください。\n"
        "⚠ 書き込み中は Solmara の電源LEDが消灯しますが故障ではありません。\n"
        "   消えたままでも書き込みは進んでいます（進捗は下のバーで確認）。";
    // The package confirmed is the package written, whatever is picked while the box is open.
    const fs::path zip = *dfu_zip;
    if (!ask_okcancel("書き込み確認", question)) return;
    if (_busy_after_box("書き込み")) return;
    _start_flash(target.device, target.name, zip);
}

bool App::_busy_after_box(std::string_view what) {
    if (!busy) return false;
    show_warning("処理中",
                 "実行中の処理が終わってから、もう一度" + std::string(what) + "を行ってください。");
    return true;
}

// ---- the common start --------------------------------------------------------------------

void App::_start_flash(const ble::BleDevice& device, const std::string& dev_name,
                       const fs::path& zip) {
    if (_data_monitor_running()) {
        _stop_data_monitor();
        _set_busy(true);
        tcl_.set_var(flash_state_var, "データモニターの切断を待っています …");
        log("(書き込みのためデータモニターを停止しました。切断を待って開始します …)");
        _after(opts.monitor_release_ms,
               [this, device, dev_name, zip] { _start_flash(device, dev_name, zip); });
        return;
    }
    if (!package_ready(zip)) {  // the file went away while the data monitor let go
        _set_busy(false);
        tcl_.set_var(flash_state_var, "");
        show_warning("パッケージ未準備", "先に②で書き込むファームウェアを選択してください。");
        return;
    }
    _set_busy(true);
    _written_addresses = {ble::lower(device.address)};
    const bool picked_in_bootloader =
        device.name == config::BOOTLOADER_NAME ||
        std::any_of(devices.begin(), devices.end(), [&](const DeviceEntry& e) {
            return e.address == device.address && (e.is_dfu || e.name == config::BOOTLOADER_NAME);
        });
    if (picked_in_bootloader)
        if (auto app = ble::address_offset(device.address, -1))
            _written_addresses.push_back(ble::lower(*app));
    set_flash_progress(0.0);
    tcl_.set_var(flash_warn_var, kWarnFlashing);
    tcl_.set_var(flash_state_var, "書き込み開始: " + dev_name + " …");
    log("④ 書き込みを開始します: " + dev_name);
    TaskHandle h = worker->submit([c = central, l = log_fn(), p = progress_fn(), zip,
                                   device] { return flash_operation(c, l, p, zip, device); },
                                  &dfu::flash_error_value);
    _flash_activity->store(now());
    _arm_watch(h, "flash");
    _when_done(h, [this](const TaskHandle& done) { _on_flash_done(done); });
}

// ---- the result --------------------------------------------------------------------------

void App::_on_flash_done(const TaskHandle& handle) {
    _set_busy(false);
    tcl_.set_var(flash_warn_var, "");
    const std::optional<ErrorValue> error = handle.error();
    if (!error) {
        set_flash_progress(1.0);
        tcl_.set_var(flash_state_var, "✅ 書き込み成功。デバイスが再起動します。");
        log("🎉 ファームウェアの書き込みに成功しました。");
        _verify_after_flash = true;
        tcl_.call({btn_monitor, "state", "disabled"});
        log("数秒後に自動で再スキャンして起動を確認します …");
        _after(opts.verify_delay_ms, [this] { _verify_boot_scan(); });
        if (!ask_yesno("完了",
                       "ファームウェアの書き込みに成功しました。\n\n"
                       "続けてデータモニターで受信データ(センサ値)を見ますか？\n"
                       "（再スキャンが終わり次第、自動で開始します）"))
            return;
        if (_verify_after_flash) {
            _pending_monitor = true;
            log("再スキャンが終わったら、データモニターを自動で開始します。");
        } else {
            // Answered after the check had already ended: start now, as promised.
            log(kMonitorStartNow);
            _after(opts.monitor_open_ms, [this] { _maybe_open_data_monitor(); });
        }
        return;
    }

    tcl_.set_var(flash_state_var, "❌ 書き込みに失敗しました。");
    const std::string reason = error->reason();
    const std::string hint = error->hint;
    log("❌ 書き込み失敗:");
    log("  原因: " + reason);
    log("  推奨: " + hint);
    if (tcl_.call({"winfo", "manager", btn_reflash}).empty())
        tcl_.try_call({"pack", btn_reflash, "-after", btn_flash, "-side", "left", "-padx", 8});
    if (ask_yesno("書き込み失敗", "書き込みに失敗しました。\n\n【原因】\n" + reason +
                                      "\n\n【推奨】\n" + hint +
                                      "\n\nDfuTarg を自動スキャンして再書き込みしますか？") &&
        !_busy_after_box("再書き込み"))
        _on_rescan_reflash();
}

// ---- re-flash of a band waiting in its bootloader ----------------------------------------

void App::_on_rescan_reflash() {
    if (busy) return;
    if (!package_ready(dfu_zip)) {
        show_warning("パッケージ未準備", "先に②でファームウェアを用意してください。");
        return;
    }
    tcl_.try_call({"pack", "forget", btn_reflash});
    _set_busy(true);
    tcl_.set_var(flash_state_var, "DfuTarg を自動スキャン中 …");
    log("DfuTarg を自動スキャンして再書き込みを試みます …");
    TaskHandle h = worker->submit([c = central] { return scan_devices(*c, 6.0); });
    _arm_watch(h, "scan", 30);
    _when_done(h, [this](const TaskHandle& done) { _on_reflash_scan_done(done); });
}

void App::_on_reflash_scan_done(const TaskHandle& handle) {
    if (const auto error = handle.error()) {
        const std::string err = error->message;
        _set_busy(false);
        tcl_.set_var(flash_state_var, "");
        log("❌ 再スキャン失敗: " + err);
        show_error("再スキャン失敗", err);
        return;
    }
    auto found = handle.result<std::vector<DeviceEntry>>();
    devices = std::move(_normalize_devices(found));
    _render_device_list();

    const auto it = std::find_if(devices.begin(), devices.end(), [](const DeviceEntry& e) {
        return e.is_dfu || e.name == config::BOOTLOADER_NAME;
    });
    if (it == devices.end()) {
        _set_busy(false);
        tcl_.set_var(flash_state_var, "");
        log("DfuTarg が見つかりませんでした。");
        // The list was replaced: the selection label follows, with the write button.
        _on_dev_select();
        show_warning("DfuTarg が見つかりません",
                     "書き込みモード(DfuTarg)のデバイスが見つかりませんでした。\n"
                     "USB 給電した状態で数秒待ち、もう一度お試しください。\n"
                     "（『困ったときは』も参照してください）");
        return;
    }
    const DeviceEntry target = *it;
    // Checked before the scan, and its controls waited while busy; an empty path is refused at
    // the start.
    const fs::path zip = dfu_zip.value_or(fs::path());
    const int index = static_cast<int>(it - devices.begin());
    tcl_.call({dev_list, "selection", "clear", 0, "end"});
    tcl_.call({dev_list, "selection", "set", index});
    tcl_.call({dev_list, "see", index});
    _on_dev_select();
    _set_busy(false);

    if (!ask_okcancel("再書き込み確認",
                      "書き込みモードのデバイスが見つかりました。\n\n対象: [DFUモード] " +
                          target.name + " (" + target.address +
                          ")\nファイル: " + path_text(zip.filename()) +
                          "\n\nこのデバイスへ再書き込みします。よろしいですか？")) {
        tcl_.set_var(flash_state_var, "");
        return;
    }
    if (_busy_after_box("再書き込み")) return;
    _start_flash(target.device, target.name, zip);
}

// ---- the boot check ----------------------------------------------------------------------

void App::_verify_boot_scan() {
    _verify_after_flash = true;
    if (busy) {
        _after(opts.verify_retry_ms, [this] { _verify_boot_scan(); });
        return;
    }
    _set_busy(true);
    tcl_.set_var(flash_state_var, "起動確認のため再スキャン中 …");
    log("起動確認: 再スキャンしています …");
    TaskHandle h = worker->submit([c = central] { return scan_devices(*c, 6.0); });
    _verify_scan = h;
    _arm_watch(h, "scan", 30);
    _when_done(h, [this](const TaskHandle& done) { _verify_boot_done(done); });
}

void App::_verify_boot_done(const TaskHandle& handle) {
    _set_busy(false);
    _verify_scan = {};
    if (const auto error = handle.error()) {
        tcl_.set_var(flash_state_var, "");
        log("(起動確認の再スキャン失敗: " + error->message + ")");
        _verify_after_flash = false;
        _pending_monitor = false;
        tcl_.call({btn_monitor, "state", "!disabled"});
        return;
    }
    auto found = handle.result<std::vector<DeviceEntry>>();
    devices = std::move(_normalize_devices(found));
    _render_device_list();

    // The check confirms the band that was written, heard in its application; other devices
    // only fill the summary.
    std::vector<std::size_t> normal;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (!devices[i].is_dfu) normal.push_back(i);
    const auto band = std::find_if(normal.begin(), normal.end(), [&](std::size_t i) {
        return std::find(_written_addresses.begin(), _written_addresses.end(),
                         ble::lower(devices[i].address)) != _written_addresses.end();
    });
    if (band != normal.end()) {
        std::string names;
        for (std::size_t k = 0; k < normal.size() && k < 3; ++k)
            names += (k ? ", " : "") + devices[normal[k]].name;
        tcl_.set_var(flash_state_var, "✅ 起動確認OK: " + names);
        log("✅ 起動確認: 通常デバイスを検出しました → " + names);
        const int pick = static_cast<int>(*band);
        tcl_.call({dev_list, "selection", "clear", 0, "end"});
        tcl_.call({dev_list, "selection", "set", pick});
        tcl_.call({dev_list, "see", pick});
    } else {
        tcl_.set_var(flash_state_var, "起動確認: 通常デバイス未検出（DfuTargのみ）");
        log("起動確認: 通常デバイスは見つかりませんでした。数秒後に再度③スキャンしてください。");
        if (!devices.empty()) {
            std::string heard;
            for (std::size_t k = 0; k < devices.size() && k < 3; ++k)
                heard += (k ? ", " : "") + devices[k].name;
            if (devices.size() > 3) heard += ", …";
            log("  (書き込んだデバイスは聞こえず、検出したのは: " + heard + ")");
        }
    }
    _on_dev_select();
    _verify_after_flash = false;
    tcl_.call({btn_monitor, "state", "!disabled"});
    if (_pending_monitor) {
        _pending_monitor = false;
        log(kMonitorStartNow);
        _after(opts.monitor_open_ms, [this] { _maybe_open_data_monitor(); });
    }
}

// ---- timers ------------------------------------------------------------------------------

void App::_after(int ms, std::function<void()> fn) {
    tk::after(ms, [this, alive = std::weak_ptr<int>(_alive), fn = std::move(fn)] {
        if (alive.expired() || !tcl_.root_exists()) return;
        try {
            fn();
        } catch (...) {
            _report_internal_error(std::current_exception());
        }
    });
}

}  // namespace slm::app
