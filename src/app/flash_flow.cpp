#include "app/flash_flow.hpp"

#include "app/device_list.hpp"

#include <algorithm>
#include <cmath>

#include "slm_updater/config.hpp"
#include "slm_updater/dfu/bands.hpp"
#include "slm_updater/dfu/package.hpp"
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

// Where `e` stands in the list it was chosen from.
int index_in(const std::vector<DeviceEntry>& list, const DeviceEntry& e) {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const DeviceEntry& x) { return x.address == e.address; });
    return static_cast<int>(it - list.begin());
}

bool package_ready(const std::optional<fs::path>& zip) {
    std::error_code ec;
    return zip && fs::exists(*zip, ec);
}

// For a package of several images (a SoftDevice and/or a bootloader before the application):
// "\nイメージ: …" and one line per image, in the order they are written; empty otherwise.
std::string package_images_text(const fs::path& zip) {
    const auto checked = validate_package(zip);
    const auto images = checked.info.find("images");
    if (!checked.ok || images == checked.info.end() || !images->is_array()) return "";
    std::string text =
        "\nイメージ: " + std::to_string(images->size()) + " 個 (この順に書き込みます)";
    int k = 0;
    for (const auto& img : *images) {
        std::string label = img.value("kind", std::string());
        for (const auto kind : {ImageKind::softdevice_bootloader, ImageKind::softdevice,
                                ImageKind::bootloader, ImageKind::application})
            if (image_section(kind) == label) label = std::string(image_label(kind));
        text += "\n  " + std::to_string(++k) + ". " + label + " " +
                package_size_text(img.value("bin_bytes", std::uintmax_t{0}));
    }
    return text;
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

FlashStep::FlashStep(Shell& shell_, const std::string& column) : shell(shell_) {
    auto& tcl = shell.tcl();
    frame_ = make_step_frame(tcl, column, "flash", "④ Bluetooth で書き込み (Secure DFU)");
    const std::string& fl = frame_;
    const std::string frow = make_step_row(tcl, fl);
    btn_flash = frow + ".flash";
    tcl.call({"ttk::button", btn_flash, "-text", "Bluetooth で書き込み", "-command",
              shell.command("on_flash", [this] { _on_flash(); })});
    tcl.call({"pack", btn_flash, "-side", "left"});
    // Placed beside the write button only while a re-flash is on offer.
    btn_reflash = frow + ".reflash";
    tcl.call({"ttk::button", btn_reflash, "-text", "DfuTarg を再スキャンして再書き込み", "-command",
              shell.command("on_rescan_reflash", [this] { _on_rescan_reflash(); })});
    btn_help = frow + ".help";
    tcl.call({"ttk::button", btn_help, "-text", "困ったときは", "-command",
              shell.command("show_help", [this] { _show_help(); })});
    tcl.call({"pack", btn_help, "-side", "right"});
    flash_state_var = "slm_flash_state_var";
    make_var_label(tcl, fl + ".state", flash_state_var, "", config::ACCENT, ui_font());
    flash_warn_var = "slm_flash_warn_var";
    make_var_label(tcl, fl + ".warn", flash_warn_var, "", config::DANGER, ui_bold_font());
    flash_prog = fl + ".prog";
    flash_prog_var = "slm_flash_prog_var";
    tcl.set_var(flash_prog_var, 0.0);
    tcl.call({"ttk::progressbar", flash_prog, "-mode", "determinate", "-maximum", 1.0, "-variable",
              flash_prog_var});
    tcl.call({"pack", flash_prog, "-side", "top", "-fill", "x", "-pady", tk::list({4, 2})});
}

// ---- the write button, the progress bar ----------------------------------------------------

void FlashStep::_update_flash_button() {
    try {
        bool enable = false;
        if (!shell.busy() && package_ready(shell.package()))
            enable = shell.selected_device().has_value();
        shell.tcl().call({btn_flash, "state", enable ? "!disabled" : "disabled"});
    } catch (...) {
    }
}

void FlashStep::disable_flash_button() {
    shell.tcl().call({btn_flash, "state", "disabled"});
}

void FlashStep::set_flash_progress(double fraction) {
    progress_fn()(fraction);
}

std::function<void(double)> FlashStep::progress_fn() {
    return shell.progress_fn([this](double v) { shell.tcl().set_var(flash_prog_var, v); });
}

bool FlashStep::defer_monitor() {
    if (!_verify_after_flash) return false;
    _pending_monitor = true;
    return true;
}

void FlashStep::abandoned(const TaskHandle& handle) {
    if (handle == _verify_scan) {
        // The boot check will not report: end it as a failed check does.
        _verify_scan = {};
        _verify_after_flash = false;
        _pending_monitor = false;
        shell.hold_monitor_button(false);
    }
    shell.tcl().set_var(flash_state_var, "");
    shell.tcl().set_var(flash_warn_var, "");
}

void FlashStep::_show_help() {
    shell.show_info("困ったときは（ブリック復旧手順）", flash_help_text());
}

void FlashStep::_on_flash() {
    if (shell.busy()) return;
    if (!package_ready(shell.package())) {
        shell.show_warning("パッケージ未準備", "先に②で書き込むファームウェアを選択してください。");
        return;
    }
    const std::optional<DeviceEntry> selected = shell.selected_device();
    if (!selected) {
        shell.show_warning("デバイス未選択", "③でスキャンして Solmara を選択してください。");
        return;
    }
    const DeviceEntry target = *selected;
    if (target.held) {  // nothing connects to it until the other program lets go
        shell.show_warning("デバイス接続中", held_device_text(target));
        return;
    }
    const fs::path& dfu_zip = *shell.package();

    std::error_code ec;
    const std::uintmax_t size = fs::file_size(dfu_zip, ec);
    const std::string mode =
        target.is_dfu ? "DFU(ブートローダ)モードのデバイスへ直接書き込みます。"
                      : "アプリモードのデバイスを一度ブートローダへ移行してから書き込みます。\n"
                        "（途中で DfuTarg として再接続します）";
    const std::string question =
        "次のデバイスにファームウェアを書き込みます。\n\n対象: " + target.name + " (" +
        target.address + ")\nファイル: " + path_text(dfu_zip.filename()) +
        "\nサイズ: " + package_size_text(ec ? std::nullopt : std::optional(size)) +
        package_images_text(dfu_zip) + "\nモード: " + mode +
        "\n\n⚠ 書き込み中は電源を切らず、ケーブルや本体に触れないでください。\n"
        "⚠ 書き込み中は Solmara の電源LEDが消灯しますが故障ではありません。\n"
        "   消えたままでも書き込みは進んでいます（進捗は下のバーで確認）。";
    // The package confirmed is the package written, whatever is picked while the box is open.
    const fs::path zip = dfu_zip;
    if (!shell.ask_okcancel("書き込み確認", question)) return;
    if (shell.busy_after_box("書き込み")) return;
    _start_flash(target.device, target.name, zip);
}

// ---- the common start --------------------------------------------------------------------

void FlashStep::_start_flash(const ble::BleDevice& device, const std::string& dev_name,
                             const fs::path& zip) {
    if (shell.monitor_running()) {
        shell.stop_monitor();
        shell.set_busy(true);
        shell.tcl().set_var(flash_state_var, "データモニターの切断を待っています …");
        shell.log("(書き込みのためデータモニターを停止しました。切断を待って開始します …)");
        shell.after(shell.options().monitor_release_ms,
                    [this, device, dev_name, zip] { _start_flash(device, dev_name, zip); });
        return;
    }
    if (!package_ready(zip)) {  // the file went away while the data monitor let go
        shell.set_busy(false);
        shell.tcl().set_var(flash_state_var, "");
        shell.show_warning("パッケージ未準備", "先に②で書き込むファームウェアを選択してください。");
        return;
    }
    shell.set_busy(true);
    const bool picked_in_bootloader =
        device.name == config::BOOTLOADER_NAME ||
        std::any_of(shell.devices().begin(), shell.devices().end(), [&](const DeviceEntry& e) {
            return same_address(e.address, device.address) && in_bootloader(e);
        });
    _written_addresses = come_back_addresses(device.address, picked_in_bootloader);
    set_flash_progress(0.0);
    shell.tcl().set_var(flash_warn_var, kWarnFlashing);
    shell.tcl().set_var(flash_state_var, "書き込み開始: " + dev_name + " …");
    shell.log("④ 書き込みを開始します: " + dev_name);
    TaskHandle h =
        shell.worker().submit([c = shell.central(), l = shell.log_fn(), p = progress_fn(), zip,
                               device] { return flash_operation(c, l, p, zip, device); },
                              &dfu::flash_error_value);
    shell.watch(h, "flash");
    shell.when_done(h, [this](const TaskHandle& done) { _on_flash_done(done); });
}

// ---- the result --------------------------------------------------------------------------

void FlashStep::_on_flash_done(const TaskHandle& handle) {
    shell.set_busy(false);
    shell.tcl().set_var(flash_warn_var, "");
    const std::optional<ErrorValue> error = handle.error();
    if (!error) {
        set_flash_progress(1.0);
        shell.tcl().set_var(flash_state_var, "✅ 書き込み成功。デバイスが再起動します。");
        shell.log("🎉 ファームウェアの書き込みに成功しました。");
        _verify_after_flash = true;
        shell.hold_monitor_button(true);
        shell.log("数秒後に自動で再スキャンして起動を確認します …");
        shell.after(shell.options().verify_delay_ms, [this] { _verify_boot_scan(); });
        if (!shell.ask_yesno("完了",
                             "ファームウェアの書き込みに成功しました。\n\n"
                             "続けてデータモニターで受信データ(センサ値)を見ますか？\n"
                             "（再スキャンが終わり次第、自動で開始します）"))
            return;
        if (_verify_after_flash) {
            _pending_monitor = true;
            shell.log("再スキャンが終わったら、データモニターを自動で開始します。");
        } else {
            // Answered after the check had already ended: start now, as promised.
            shell.log(kMonitorStartNow);
            shell.after(shell.options().monitor_open_ms, [this] { shell.offer_monitor(); });
        }
        return;
    }

    shell.tcl().set_var(flash_state_var, "❌ 書き込みに失敗しました。");
    const std::string reason = error->reason();
    const std::string hint = error->hint;
    shell.log("❌ 書き込み失敗:");
    shell.log("  原因: " + reason);
    shell.log("  推奨: " + hint);
    if (shell.tcl().call({"winfo", "manager", btn_reflash}).empty())
        shell.tcl().try_call(
            {"pack", btn_reflash, "-after", btn_flash, "-side", "left", "-padx", 8});
    const std::string text =
        "書き込みに失敗しました。\n\n【原因】\n" + reason + "\n\n【推奨】\n" + hint;
    if (error->package_rejected()) {
        // Writing the same package again is refused again: no offer. The re-flash button
        // stays for when another package has been chosen.
        shell.show_error("書き込み失敗", text);
        return;
    }
    if (shell.ask_yesno("書き込み失敗",
                        text + "\n\nDfuTarg を自動スキャンして再書き込みしますか？") &&
        !shell.busy_after_box("再書き込み"))
        _on_rescan_reflash();
}

// ---- re-flash of a band waiting in its bootloader ----------------------------------------

void FlashStep::_on_rescan_reflash() {
    if (shell.busy()) return;
    if (!package_ready(shell.package())) {
        shell.show_warning("パッケージ未準備", "先に②でファームウェアを用意してください。");
        return;
    }
    shell.tcl().try_call({"pack", "forget", btn_reflash});
    shell.set_busy(true);
    shell.tcl().set_var(flash_state_var, "DfuTarg を自動スキャン中 …");
    shell.log("DfuTarg を自動スキャンして再書き込みを試みます …");
    TaskHandle h = shell.worker().submit([c = shell.central()] { return scan_devices(*c, 6.0); });
    shell.watch(h, "scan", 30);
    shell.when_done(h, [this](const TaskHandle& done) { _on_reflash_scan_done(done); });
}

void FlashStep::_on_reflash_scan_done(const TaskHandle& handle) {
    if (const auto error = handle.error()) {
        const std::string err = error->message;
        shell.set_busy(false);
        shell.tcl().set_var(flash_state_var, "");
        shell.log("❌ 再スキャン失敗: " + err);
        shell.show_error("再スキャン失敗", err);
        return;
    }
    shell.show_scan(handle.result<std::vector<DeviceEntry>>());
    const std::vector<DeviceEntry>& devices = shell.devices();

    // The failed band's own bootloader where it is heard, else the strongest in range.
    const std::optional<DeviceEntry> waiting =
        _written_addresses.empty() ? strongest_band(devices, DeviceMode::bootloader)
                                   : reflash_target(devices, _written_addresses.front());
    if (!waiting) {
        shell.set_busy(false);
        shell.tcl().set_var(flash_state_var, "");
        shell.log("DfuTarg が見つかりませんでした。");
        shell.show_warning("DfuTarg が見つかりません",
                           "書き込みモード(DfuTarg)のデバイスが見つかりませんでした。\n"
                           "USB 給電した状態で数秒待ち、もう一度お試しください。\n"
                           "（『困ったときは』も参照してください）");
        return;
    }
    const DeviceEntry target = *waiting;
    // Checked before the scan, and its controls waited while busy; an empty path is refused at
    // the start.
    const fs::path zip = shell.package().value_or(fs::path());
    shell.select_device(index_in(devices, target));
    shell.set_busy(false);

    if (!shell.ask_okcancel("再書き込み確認",
                            "書き込みモードのデバイスが見つかりました。\n\n対象: [DFUモード] " +
                                target.name + " (" + target.address +
                                ")\nファイル: " + path_text(zip.filename()) +
                                "\n\nこのデバイスへ再書き込みします。よろしいですか？")) {
        shell.tcl().set_var(flash_state_var, "");
        return;
    }
    if (shell.busy_after_box("再書き込み")) return;
    _start_flash(target.device, target.name, zip);
}

// ---- the boot check ----------------------------------------------------------------------

void FlashStep::_verify_boot_scan() {
    _verify_after_flash = true;
    if (shell.busy()) {
        shell.after(shell.options().verify_retry_ms, [this] { _verify_boot_scan(); });
        return;
    }
    shell.set_busy(true);
    shell.tcl().set_var(flash_state_var, "起動確認のため再スキャン中 …");
    shell.log("起動確認: 再スキャンしています …");
    TaskHandle h = shell.worker().submit([c = shell.central()] { return scan_devices(*c, 6.0); });
    _verify_scan = h;
    shell.watch(h, "scan", 30);
    shell.when_done(h, [this](const TaskHandle& done) { _verify_boot_done(done); });
}

void FlashStep::_verify_boot_done(const TaskHandle& handle) {
    shell.set_busy(false);
    _verify_scan = {};
    if (const auto error = handle.error()) {
        shell.tcl().set_var(flash_state_var, "");
        shell.log("(起動確認の再スキャン失敗: " + error->message + ")");
        _verify_after_flash = false;
        _pending_monitor = false;
        shell.hold_monitor_button(false);
        return;
    }
    shell.show_scan(handle.result<std::vector<DeviceEntry>>());
    const std::vector<DeviceEntry>& devices = shell.devices();

    // The check confirms the band that was written, heard in its application; other devices
    // only fill the summary.
    const std::optional<DeviceEntry> band =
        heard_among(devices, _written_addresses, DeviceMode::application);
    if (band) {
        std::string names;
        int listed = 0;
        for (const DeviceEntry& e : devices)
            if (in_mode(e, DeviceMode::application) && listed < 3)
                names += (listed++ ? ", " : "") + e.name;
        shell.tcl().set_var(flash_state_var, "✅ 起動確認OK: " + names);
        shell.log("✅ 起動確認: 通常デバイスを検出しました → " + names);
        shell.select_device(index_in(devices, *band));
    } else {
        shell.tcl().set_var(flash_state_var, "起動確認: 通常デバイス未検出（DfuTargのみ）");
        shell.log(
            "起動確認: 通常デバイスは見つかりませんでした。数秒後に再度③スキャンしてください。");
        if (!devices.empty()) {
            std::string heard;
            for (std::size_t k = 0; k < devices.size() && k < 3; ++k)
                heard += (k ? ", " : "") + devices[k].name;
            if (devices.size() > 3) heard += ", …";
            shell.log("  (書き込んだデバイスは聞こえず、検出したのは: " + heard + ")");
        }
    }
    _verify_after_flash = false;
    shell.hold_monitor_button(false);
    if (_pending_monitor) {
        _pending_monitor = false;
        shell.log(kMonitorStartNow);
        shell.after(shell.options().monitor_open_ms, [this] { shell.offer_monitor(); });
    }
}

}  // namespace slm::app
