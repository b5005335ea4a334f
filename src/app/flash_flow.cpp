#include "app/flash_flow.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/device_list.hpp"
#include "app/flash_figures.hpp"
#include "app/run_record.hpp"

#include "slm_updater/config.hpp"
#include "slm_updater/dfu/bands.hpp"
#include "slm_updater/dfu/flash_line.hpp"
#include "slm_updater/dfu/package.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/monitor/function_test.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/timing.hpp"

namespace slm::app {

namespace fs = std::filesystem;

namespace {

const char* const kWarnFlashing =
    "⚠ 書き込み中です。電源を切らない／ケーブルや本体に触れないでください。\n"
    "⚠ 本体の電源LEDは書き込み中消えますが、正常に書き込めています。";
const char* const kMonitorStartNow = "再スキャンが終わったので、データモニターを自動で開始します。";

// The figures line's widest text for a package of one image: the line keeps its room.
const char* const kFiguresReserve = "100%  999.9 KB/s  残り 59 分 59 秒";
// How often the figures count the seconds of a wait.
constexpr int kFiguresTickMs = 500;

// What the engine left on the band: written on the worker before the operation ends, read on
// the UI thread by its done handler.
struct EngineOutcome {
    std::vector<dfu::SecureDFU::ImageOutcome> images;
    std::optional<std::uint32_t> softdevice, bootloader;
    double ended_at = 0;  // protocol time
};

// One flash: a new engine for every write, owned by the operation. The band's bootloader is
// asked to advertise under a name of this flash's own, and is found by it or by its address.
asio::awaitable<void> flash_operation(std::shared_ptr<ble::Central> central,
                                      dfu::FlashObserver observer, fs::path zip,
                                      ble::BleDevice device, std::shared_ptr<EngineOutcome> out) {
    dfu::SecureDFU engine(*central, std::move(observer));
    engine.set_bootloader_name(dfu::line_bootloader_name(dfu::new_bootloader_tag(), 1));
    std::exception_ptr failure;
    try {
        co_await engine.flash_package(std::move(zip), std::move(device));
    } catch (...) {
        failure = std::current_exception();
    }
    out->images = engine.image_outcomes();
    out->softdevice = engine.softdevice_after();
    out->bootloader = engine.bootloader_after();
    out->ended_at = protocol_now();
    if (failure) std::rethrow_exception(failure);
}

// The size of each image of `zip` in writing order; empty when it cannot be read (the flash
// then says why).
std::vector<std::size_t> image_sizes(const fs::path& zip) {
    std::vector<std::size_t> out;
    try {
        for (const auto& img : dfu::parse_package(zip).images) out.push_back(img.image.size());
    } catch (...) {
        out.clear();
    }
    return out;
}

// Where `e` stands in the list it was chosen from.
int index_in(const std::vector<dfu::DeviceEntry>& list, const dfu::DeviceEntry& e) {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const dfu::DeviceEntry& x) { return x.address == e.address; });
    return static_cast<int>(it - list.begin());
}

bool package_ready(const std::optional<fs::path>& zip) {
    std::error_code ec;
    return zip && fs::exists(*zip, ec);
}

// For a package of several images (a SoftDevice and/or a bootloader before the application):
// "\nイメージ: …" and one line per image, in the order they are written; empty otherwise.
std::string package_images_text(const fs::path& zip) {
    const auto checked = dfu::validate_package(zip);
    const auto images = checked.info.find("images");
    if (!checked.ok || images == checked.info.end() || !images->is_array()) return "";
    std::string text =
        "\nイメージ: " + std::to_string(images->size()) + " 個 (この順に書き込みます)";
    int k = 0;
    for (const auto& img : *images) {
        std::string label = img.value("kind", std::string());
        for (const auto kind : {dfu::ImageKind::softdevice_bootloader, dfu::ImageKind::softdevice,
                                dfu::ImageKind::bootloader, dfu::ImageKind::application})
            if (dfu::image_section(kind) == label) label = std::string(dfu::image_label(kind));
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
    const std::string digits = std::to_string(tenths / 10);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    text += '.';
    text += std::to_string(tenths % 10);
    text += " KB";
    return text;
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

FlashStep::FlashStep(Services& services, WindowModel& model, const std::string& column)
    : services_(services), model_(model) {
    auto& tcl = services_.tcl();
    for (const Change c : {Change::package, Change::devices})
        model_.listen(c, [this] { _update_flash_button(); });
    model_.listen(Change::package, [this] {
        // Another package than the one refused: the band waiting in its bootloader may take it.
        if (refused_package_ && model_.package() != refused_package_) {
            refused_package_.reset();
            show_reflash_button();
        }
    });
    model_.listen(Change::busy, [this] { services_.ui([this] { _update_flash_button(); }); });
    model_.listen_abandoned([this](const TaskHandle& handle) { abandoned(handle); });
    const std::string fl =
        make_step_frame(tcl, column, "flash", "④ Bluetooth で書き込み (Secure DFU)");
    const std::string frow = make_step_row(tcl, fl);
    btn_flash_ = frow + ".flash";
    tcl.call({"ttk::button", btn_flash_, "-text", "Bluetooth で書き込み", "-command",
              services_.command("on_flash", [this] { _on_flash(); })});
    tcl.call({"pack", btn_flash_, "-side", "left"});
    // Placed beside the write button only while a re-flash is on offer.
    btn_reflash_ = frow + ".reflash";
    tcl.call({"ttk::button", btn_reflash_, "-text", "DfuTarg を再スキャンして再書き込み",
              "-command",
              services_.command("on_rescan_reflash", [this] { _on_rescan_reflash(); })});
    btn_help_ = frow + ".help";
    tcl.call({"ttk::button", btn_help_, "-text", "困ったときは", "-command",
              services_.command("show_help", [this] { _show_help(); })});
    tcl.call({"pack", btn_help_, "-side", "right"});
    // After a write the boot check may go on with the band's function test.
    test_var_ = "slm_flash_test_var";
    tcl.set_var(test_var_, 0);
    chk_test_ = frow + ".test";
    tcl.call(
        {"ttk::checkbutton", chk_test_, "-text", "書き込み後に機能テスト", "-variable", test_var_});
    tcl.call({"pack", chk_test_, "-side", "right", "-padx", 8});
    // The lines keep the room of their texts while nothing is written, so that nothing below
    // them moves when a write starts.
    flash_state_var_ = "slm_flash_state_var";
    make_var_label(services_, fl + ".state", flash_state_var_, "", config::ACCENT, ui_font(), " ");
    flash_warn_var_ = "slm_flash_warn_var";
    make_var_label(services_, fl + ".warn", flash_warn_var_, "", config::DANGER, ui_bold_font(),
                   kWarnFlashing);
    flash_prog_ = fl + ".prog";
    flash_prog_var_ = "slm_flash_prog_var";
    tcl.set_var(flash_prog_var_, 0.0);
    tcl.call({"ttk::progressbar", flash_prog_, "-mode", "determinate", "-maximum", 1.0, "-variable",
              flash_prog_var_});
    tcl.call({"pack", flash_prog_, "-side", "top", "-fill", "x", "-pady", tk::list({4, 2})});
    flash_figures_var_ = "slm_flash_figures_var";
    make_var_label(services_, fl + ".figures", flash_figures_var_, "", config::ACCENT, ui_font(),
                   kFiguresReserve);
    _update_flash_button();
}

// ---- the write button, the progress bar ----------------------------------------------------

void FlashStep::_update_flash_button() {
    try {
        bool enable = false;
        if (!model_.busy() && package_ready(model_.package()))
            enable = model_.selected_device().has_value();
        services_.tcl().call({btn_flash_, "state", enable ? "!disabled" : "disabled"});
    } catch (...) {
    }
}

void FlashStep::set_flash_progress(double fraction) {
    progress_fn()(fraction);
}

std::function<void(double)> FlashStep::progress_fn() {
    return services_.progress_fn([this](double v) { services_.tcl().set_var(flash_prog_var_, v); });
}

dfu::FlashObserver FlashStep::observer() {
    // Called on the worker: the bar's report keeps the watchdog's watch alive at once, the
    // figures follow through the UI queue, tagged with this write.
    const auto bar = progress_fn();
    const auto q = services_.ui_queue();
    const unsigned write = write_;
    dfu::FlashObserver o;
    o.on_log = services_.log_fn();
    o.on_progress = [this, bar, q, write](double fraction) {
        bar(fraction);
        q->post([this, write, t = protocol_now(), fraction] {
            if (write != write_ || !figures_) return;
            figures_->progress(t, fraction);
            show_figures();
        });
    };
    o.on_phase = [this, q, write](dfu::BandPhase p) {
        q->post([this, write, t = protocol_now(), p] {
            if (write != write_ || !figures_) return;
            figures_->phase(t, p);
            show_figures();
        });
    };
    return o;
}

void FlashStep::show_figures() {
    auto& tcl = services_.tcl();
    if (!figures_) {
        set_bar_moving(false);
        return;
    }
    tcl.set_var(flash_figures_var_, figures_->text(protocol_now()));
    set_bar_moving(!figures_->transferring());
}

void FlashStep::set_bar_moving(bool moving) {
    if (moving == bar_moving_) return;
    bar_moving_ = moving;
    auto& tcl = services_.tcl();
    // While it moves, the bar shows only that work goes on: it lets go of the fraction, which
    // it shows again once bytes move.
    if (moving) {
        tcl.try_call({flash_prog_, "configure", "-variable", "", "-mode", "indeterminate"});
        tcl.try_call({flash_prog_, "start", 20});
    } else {
        tcl.try_call({flash_prog_, "stop"});
        tcl.try_call(
            {flash_prog_, "configure", "-mode", "determinate", "-variable", flash_prog_var_});
    }
}

void FlashStep::tick_figures(unsigned write) {
    if (write != write_ || !figures_) return;
    show_figures();
    services_.after(kFiguresTickMs, [this, write] { tick_figures(write); });
}

void FlashStep::end_figures(bool written) {
    ++write_;
    std::string text;
    if (written && figures_) text = figures_->done_text(protocol_now());
    figures_.reset();
    set_bar_moving(false);
    services_.tcl().set_var(flash_figures_var_, text);
}

void FlashStep::abandoned(const TaskHandle& handle) {
    if (handle == verify_scan_ || handle == function_test_) {
        function_test_ = {};
        // The boot check will not report: end it as a failed check does.
        verify_scan_ = {};
        model_.set_boot_check(false, false);
        model_.set_monitor_held(false);
    }
    services_.tcl().set_var(flash_state_var_, "");
    services_.tcl().set_var(flash_warn_var_, "");
    end_figures(false);
}

void FlashStep::_show_help() {
    services_.show_info("困ったときは（ブリック復旧手順）", flash_help_text());
}

void FlashStep::_on_flash() {
    if (model_.busy()) return;
    if (!package_ready(model_.package())) {
        services_.show_warning("パッケージ未準備",
                               "先に②で書き込むファームウェアを選択してください。");
        return;
    }
    const std::optional<dfu::DeviceEntry> selected = model_.selected_device();
    if (!selected) {
        services_.show_warning("デバイス未選択", "③でスキャンして Solmara を選択してください。");
        return;
    }
    const dfu::DeviceEntry target = *selected;
    if (target.held) {  // nothing connects to it until the other program lets go
        services_.show_warning("デバイス接続中", held_device_text(target));
        return;
    }
    const fs::path& dfu_zip = *model_.package();

    std::error_code ec;
    const std::uintmax_t size = fs::file_size(dfu_zip, ec);
    const std::string mode =
        target.is_dfu ? "DFU(ブートローダ)モードのデバイスへ直接書き込みます。"
                      : "アプリモードのデバイスを一度ブートローダへ移行してから書き込みます。\n"
                        "（途中で DfuTarg として再接続します）";
    const std::string question =
        "次のデバイスにファームウェアを書き込みます。\n\n対象: " + target.name + " (" +
        target.address + ")\nファイル: " + sanitize_utf8(path_text(dfu_zip.filename())) +
        "\nサイズ: " + package_size_text(ec ? std::nullopt : std::optional(size)) +
        package_images_text(dfu_zip) + "\nモード: " + mode +
        "\n\n⚠ 書き込み中は電源を切らず、ケーブルや本体に触れないでください。\n"
        "⚠ 書き込み中は Solmara の電源LEDが消灯しますが故障ではありません。\n"
        "   消えたままでも書き込みは進んでいます（進捗は下のバーで確認）。";
    // The package confirmed is the package written, whatever is picked while the box is open.
    const fs::path zip = dfu_zip;
    if (!services_.ask_okcancel("書き込み確認", question)) return;
    if (busy_after_box(services_, model_, "書き込み")) return;
    _start_flash(target.device, target.name, zip);
}

// ---- the common start --------------------------------------------------------------------

void FlashStep::_start_flash(const ble::BleDevice& device, const std::string& dev_name,
                             const fs::path& zip) {
    if (model_.monitor_running()) {
        // The monitor lets go of the band first; the start is tried again once it has.
        model_.stop_monitor_then(
            [this, device, dev_name, zip] { _start_flash(device, dev_name, zip); });
        model_.set_busy(true);
        services_.tcl().set_var(flash_state_var_, "データモニターの切断を待っています …");
        services_.log("(書き込みのためデータモニターを停止しました。切断を待って開始します …)");
        return;
    }
    if (!package_ready(zip)) {  // the file went away while the data monitor let go
        reflash_of_.reset();
        model_.set_busy(false);
        services_.tcl().set_var(flash_state_var_, "");
        services_.show_warning("パッケージ未準備",
                               "先に②で書き込むファームウェアを選択してください。");
        return;
    }
    model_.set_busy(true);
    const bool picked_in_bootloader =
        device.name == config::BOOTLOADER_NAME ||
        std::any_of(
            model_.devices().begin(), model_.devices().end(), [&](const dfu::DeviceEntry& e) {
                return dfu::same_address(e.address, device.address) && dfu::in_bootloader(e);
            });
    written_addresses_ = dfu::come_back_addresses(device.address, picked_in_bootloader);
    picked_in_bootloader_ = picked_in_bootloader;
    record_band_ = reflash_of_.value_or(std::pair{device.address, dev_name});
    reflash_of_.reset();
    refused_package_.reset();
    set_flash_progress(0.0);
    services_.tcl().set_var(flash_warn_var_, kWarnFlashing);
    services_.tcl().set_var(flash_state_var_, "書き込み開始: " + dev_name + " …");
    services_.log("④ 書き込みを開始します: " + dev_name);
    ++write_;
    figures_.emplace(image_sizes(zip), protocol_now());
    show_figures();
    services_.after(kFiguresTickMs, [this, write = write_] { tick_figures(write); });
    auto outcome = std::make_shared<EngineOutcome>();
    const double started = protocol_now();
    writing_ = [this, outcome, started, band = record_band_, zip](std::optional<ErrorValue> error) {
        WriteOutcome w;
        w.address = band.first;
        w.name = band.second;
        w.adapter = services_.central()->describe();
        w.package = zip;
        w.seconds =
            std::max(0.0, (outcome->ended_at > 0 ? outcome->ended_at : protocol_now()) - started);
        w.error = std::move(error);
        w.images = outcome->images;
        w.softdevice = outcome->softdevice;
        w.bootloader = outcome->bootloader;
        return w;
    };
    TaskHandle h =
        services_.worker().submit([c = services_.central(), o = observer(), zip, device,
                                   outcome] { return flash_operation(c, o, zip, device, outcome); },
                                  &dfu::flash_error_value);
    services_.watch(h, WatchKind::flash);
    services_.when_done(h, [this](const TaskHandle& done) { _on_flash_done(done); });
}

// ---- the result --------------------------------------------------------------------------

void FlashStep::_on_flash_done(const TaskHandle& handle) {
    model_.set_busy(false);
    services_.tcl().set_var(flash_warn_var_, "");
    const std::optional<ErrorValue> error = handle.error();
    end_figures(!error);
    record_write(error);
    if (!error) {
        set_flash_progress(1.0);
        services_.tcl().set_var(flash_state_var_, "✅ 書き込み成功。デバイスが再起動します。");
        services_.log("🎉 ファームウェアの書き込みに成功しました。");
        model_.set_boot_check(true, model_.monitor_after_check());
        model_.set_monitor_held(true);
        services_.log("数秒後に自動で再スキャンして起動を確認します …");
        services_.after(services_.options().verify_delay_ms, [this] { _verify_boot_scan(); });
        if (!services_.ask_yesno("完了",
                                 "ファームウェアの書き込みに成功しました。\n\n"
                                 "続けてデータモニターで受信データ(センサ値)を見ますか？\n"
                                 "（再スキャンが終わり次第、自動で開始します）"))
            return;
        if (model_.boot_check_due()) {
            model_.set_boot_check(true, true);
            services_.log("再スキャンが終わったら、データモニターを自動で開始します。");
        } else {
            // Answered after the check had already ended: start now, as promised.
            services_.log(kMonitorStartNow);
            services_.after(services_.options().monitor_open_ms,
                            [this] { model_.offer_monitor(); });
        }
        return;
    }

    const std::string reason = error->reason();
    const std::string hint = error->hint;
    if (error->cause == ErrorCause::outcome_unknown) {
        // Neither written nor failed: the band may run the image or not. Writing the same
        // package again tells (an image it holds is passed over).
        services_.tcl().set_var(flash_state_var_, "⚠ 書き込み結果が不明です。");
        services_.log("⚠ 書き込み結果不明:");
        services_.log("  原因: " + reason);
        services_.log("  推奨: " + hint);
        services_.show_warning("書き込み結果不明",
                               "書き込みが完了したか確認できませんでした。\n\n【原因】\n" + reason +
                                   "\n\n【推奨】\n" + hint);
        return;
    }
    services_.tcl().set_var(flash_state_var_, "❌ 書き込みに失敗しました。");
    services_.log("❌ 書き込み失敗:");
    services_.log("  原因: " + reason);
    services_.log("  推奨: " + hint);
    const std::string text =
        "書き込みに失敗しました。\n\n【原因】\n" + reason + "\n\n【推奨】\n" + hint;
    if (error->package_rejected()) {
        // Writing the same package again is refused again: no offer, and no re-flash button
        // until another package has been chosen.
        refused_package_ = model_.package();
        services_.tcl().try_call({"pack", "forget", btn_reflash_});
        services_.show_error("書き込み失敗", text);
        return;
    }
    show_reflash_button();
    if (services_.ask_yesno("書き込み失敗",
                            text + "\n\nDfuTarg を自動スキャンして再書き込みしますか？") &&
        !busy_after_box(services_, model_, "再書き込み"))
        _on_rescan_reflash();
}

// ---- re-flash of a band waiting in its bootloader ----------------------------------------

void FlashStep::record_write(const std::optional<ErrorValue>& error) {
    if (!writing_) return;
    const WriteOutcome w = writing_(error);
    writing_ = nullptr;
    const auto& file = model_.report_file();
    if (!file) return;
    try {
        cli::append_record(*file, run_record(w, std::time(nullptr)));
    } catch (const std::exception& e) {
        const std::string why = sanitize_utf8(e.what());
        services_.log("❌ 書き込み記録を追記できませんでした: " + why);
        services_.show_warning("書き込み記録", "書き込み記録を追記できませんでした。\n" + why);
    }
}

void FlashStep::show_reflash_button() {
    if (services_.tcl().call({"winfo", "manager", btn_reflash_}).empty())
        services_.tcl().try_call(
            {"pack", btn_reflash_, "-after", btn_flash_, "-side", "left", "-padx", 8});
}

void FlashStep::_on_rescan_reflash() {
    if (model_.busy()) return;
    if (!package_ready(model_.package())) {
        services_.show_warning("パッケージ未準備", "先に②でファームウェアを用意してください。");
        return;
    }
    services_.tcl().try_call({"pack", "forget", btn_reflash_});
    model_.set_busy(true);
    services_.tcl().set_var(flash_state_var_, "DfuTarg を自動スキャン中 …");
    services_.log("DfuTarg を自動スキャンして再書き込みを試みます …");
    TaskHandle h =
        services_.worker().submit([c = services_.central()] { return dfu::scan_devices(*c, 6.0); });
    services_.watch(h, WatchKind::scan, 30);
    services_.when_done(h, [this](const TaskHandle& done) { _on_reflash_scan_done(done); });
}

void FlashStep::_on_reflash_scan_done(const TaskHandle& handle) {
    if (const auto error = handle.error()) {
        const std::string err = error->message;
        model_.set_busy(false);
        services_.tcl().set_var(flash_state_var_, "");
        services_.log("❌ 再スキャン失敗: " + err);
        services_.show_error("再スキャン失敗", err);
        return;
    }
    model_.show_scan(handle.result<std::vector<dfu::DeviceEntry>>());
    const std::vector<dfu::DeviceEntry>& devices = model_.devices();

    // The failed band's own bootloader; the strongest in range only where the band was picked
    // waiting as a bootloader (it is then the operator's pick, and its address tells nothing).
    std::optional<dfu::DeviceEntry> waiting;
    if (written_addresses_.empty())
        waiting = dfu::strongest_band(devices, dfu::DeviceMode::bootloader);
    else if (picked_in_bootloader_)
        waiting = dfu::reflash_target(devices, written_addresses_.front());
    else if (const dfu::BandAt own = dfu::locate_band(devices, written_addresses_.front());
             own.state == dfu::BandState::bootloader)
        waiting = own.entry;
    if (!waiting) {
        model_.set_busy(false);
        services_.tcl().set_var(flash_state_var_, "");
        services_.log("DfuTarg が見つかりませんでした。");
        services_.show_warning("DfuTarg が見つかりません",
                               "書き込みモード(DfuTarg)のデバイスが見つかりませんでした。\n"
                               "USB 給電した状態で数秒待ち、もう一度お試しください。\n"
                               "（『困ったときは』も参照してください）");
        return;
    }
    const dfu::DeviceEntry target = *waiting;
    // Checked before the scan, and its controls waited while busy; an empty path is refused at
    // the start.
    const fs::path zip = model_.package().value_or(fs::path());
    model_.select_device(index_in(devices, target));
    model_.set_busy(false);

    if (!services_.ask_okcancel("再書き込み確認",
                                "書き込みモードのデバイスが見つかりました。\n\n対象: [DFUモード] " +
                                    target.name + " (" + target.address +
                                    ")\nファイル: " + sanitize_utf8(path_text(zip.filename())) +
                                    "\n\nこのデバイスへ再書き込みします。よろしいですか？")) {
        services_.tcl().set_var(flash_state_var_, "");
        return;
    }
    if (busy_after_box(services_, model_, "再書き込み")) return;
    // The record names the band the first attempt was made on, not its bootloader.
    reflash_of_ = record_band_;
    _start_flash(target.device, target.name, zip);
}

// ---- the boot check ----------------------------------------------------------------------

void FlashStep::_verify_boot_scan() {
    model_.set_boot_check(true, model_.monitor_after_check());
    if (model_.busy()) {
        services_.after(services_.options().verify_retry_ms, [this] { _verify_boot_scan(); });
        return;
    }
    model_.set_busy(true);
    services_.tcl().set_var(flash_state_var_, "起動確認のため再スキャン中 …");
    services_.log("起動確認: 再スキャンしています …");
    TaskHandle h =
        services_.worker().submit([c = services_.central()] { return dfu::scan_devices(*c, 6.0); });
    verify_scan_ = h;
    services_.watch(h, WatchKind::scan, 30);
    services_.when_done(h, [this](const TaskHandle& done) { _verify_boot_done(done); });
}

void FlashStep::_verify_boot_done(const TaskHandle& handle) {
    model_.set_busy(false);
    verify_scan_ = {};
    if (const auto error = handle.error()) {
        services_.tcl().set_var(flash_state_var_, "");
        services_.log("(起動確認の再スキャン失敗: " + error->message + ")");
        model_.set_boot_check(false, false);
        model_.set_monitor_held(false);
        return;
    }
    model_.show_scan(handle.result<std::vector<dfu::DeviceEntry>>());
    const std::vector<dfu::DeviceEntry>& devices = model_.devices();

    // The check confirms the band that was written, heard in its application; other devices
    // only fill the summary.
    const std::optional<dfu::DeviceEntry> band =
        dfu::heard_among(devices, written_addresses_, dfu::DeviceMode::application);
    if (band) {
        // The written band first, then other devices in their application.
        std::string names = band->name.empty() ? std::string(dfu::NO_NAME) : band->name;
        int listed = 1;
        for (const dfu::DeviceEntry& e : devices)
            if (dfu::in_mode(e, dfu::DeviceMode::application) && listed < 3 &&
                !dfu::same_address(e.address, band->address)) {
                names += ", " + e.name;
                ++listed;
            }
        services_.tcl().set_var(flash_state_var_, "✅ 起動確認OK: " + names);
        services_.log("✅ 起動確認: 通常デバイスを検出しました → " + names);
        model_.select_device(index_in(devices, *band));
        if (services_.tcl().get_var(test_var_) == "1") {
            _start_function_test(*band);
            return;
        }
    } else {
        services_.tcl().set_var(flash_state_var_, "起動確認: 通常デバイス未検出（DfuTargのみ）");
        services_.log(
            "起動確認: 通常デバイスは見つかりませんでした。数秒後に再度③スキャンしてください。");
        if (!devices.empty()) {
            std::string heard;
            for (std::size_t k = 0; k < devices.size() && k < 3; ++k)
                heard += (k ? ", " : "") + devices[k].name;
            if (devices.size() > 3) heard += ", …";
            services_.log("  (書き込んだデバイスは聞こえず、検出したのは: " + heard + ")");
        }
    }
    end_boot_check();
}

// ---- the function test ---------------------------------------------------------------------

void FlashStep::_start_function_test(const dfu::DeviceEntry& band) {
    model_.set_busy(true);
    services_.tcl().set_var(flash_state_var_, "機能テスト中 …");
    services_.log("機能テスト: データストリームを確認しています …");
    TaskHandle h = services_.worker().submit(
        [c = services_.central(), device = band.device] {
            return monitor::function_test(*c, device);
        },
        &dfu::flash_error_value);
    function_test_ = h;
    services_.watch(h, WatchKind::cmd, 60);
    services_.when_done(h, [this](const TaskHandle& done) { _function_test_done(done); });
}

void FlashStep::_function_test_done(const TaskHandle& handle) {
    model_.set_busy(false);
    function_test_ = {};
    if (const auto error = handle.error()) {
        services_.tcl().set_var(flash_state_var_, "");
        services_.log("(機能テスト中断: " + error->reason() + ")");
        end_boot_check();
        return;
    }
    const auto r = handle.result<BandTestResult>();
    char figures[96];
    std::snprintf(figures, sizeof figures, "%.1f fps, 損失 %.1f %%, チャンネル %d/%d", r.fps,
                  r.loss * 100, r.channels, FUNCTION_TEST_CHANNELS);
    if (r.pass) {
        services_.tcl().set_var(flash_state_var_, "✅ 機能テスト合格");
        services_.log("✅ 機能テスト合格 (" + std::string(figures) + ")");
    } else {
        services_.tcl().set_var(flash_state_var_, "❌ 機能テスト不合格");
        services_.log("❌ 機能テスト不合格: " + r.reason + " (" + figures + ")");
    }
    end_boot_check();
    if (!r.pass)
        services_.show_error("機能テスト不合格",
                             "書き込んだデバイスが機能テストに合格しませんでした。\n\n【原因】\n" +
                                 r.reason + "\n\n" + figures);
}

void FlashStep::end_boot_check() {
    const bool monitor_after = model_.monitor_after_check();
    model_.set_boot_check(false, false);
    model_.set_monitor_held(false);
    if (monitor_after) {
        services_.log(kMonitorStartNow);
        services_.after(services_.options().monitor_open_ms, [this] { model_.offer_monitor(); });
    }
}

}  // namespace slm::app
