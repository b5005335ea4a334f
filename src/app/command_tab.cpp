#include "app/command_tab.hpp"

#include <ctime>

#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/monitor/commands.hpp"

namespace slm::app {

using tk::list;

namespace {
constexpr int kCmdTabMargin = 6;
const char* const kVibOnLabel = "バイブ 連続ON";
const char* const kVibOffLabel = "バイブ OFF";
const char* const kNoCommandYet = "最後のコマンド: (まだ送っていません)";
const char* const kVibrationOff = "バイブ: オフ";
const char* const kVibrationOn = "バイブ: 連続 ON 中（「OFF」で止まります）";

// " (12:03:04)": the local time of an outcome.
std::string clock_suffix() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char b[16];
    std::strftime(b, sizeof b, "%H:%M:%S", &tm);
    return std::string(" (") + b + ")";
}
}  // namespace

CommandTab::CommandTab(Services& services, WindowModel& model, std::string tab)
    : services_(services),
      model_(model),
      parent_(std::move(tab)),
      rate_combo_(parent_ + ".rate.row.combo") {
    services_.tcl().set_var(result_var_, kNoCommandYet);
    services_.tcl().set_var(vibration_var_, kVibrationOff);
    model_.listen_monitor_commands(
        [this](monitor::SessionEvent event, std::size_t count) { monitor_reported(event, count); });
}

void CommandTab::build() {
    if (built_) return;
    built_ = true;
    auto& tcl = services_.tcl();
    const std::string intro = parent_ + ".intro";
    tcl.call({"ttk::label", intro, "-text",
              // Broken at its sentence and clause ends: a wrap at 440 px would leave
              // "Solmara" alone and start the next line with "、".
              config::T("Solmara へコマンドを送ります。\nデータモニター受信中はその接続で即時送信、"
                        "\n未接続なら③で選択中のデバイスへ接続して送信します。"),
              "-wraplength", 440, "-justify", "left", "-foreground", "#555"});
    // Margins of 6 px: at the side panel's least width the rate note's first line still fits.
    tcl.call({"pack", intro, "-anchor", "w", "-padx", kCmdTabMargin, "-pady", 6});

    // Vibration.
    const std::string vib = parent_ + ".vib";
    tcl.call({"ttk::labelframe", vib, "-text", "バイブレーション (+vib+…&)"});
    tcl.call({"pack", vib, "-fill", "x", "-padx", kCmdTabMargin, "-pady", 6});
    const std::string r1 = vib + ".r1", r2 = vib + ".r2";
    tcl.call({"ttk::frame", r1});
    tcl.call({"pack", r1, "-fill", "x", "-padx", 8, "-pady", list({8, 2})});
    tcl.call({"ttk::button", r1 + ".on", "-text", "連続 ON", "-command",
              services_.command("cmd_vib_on", [this] {
                  send_device_command(monitor::vib_command("on"), kVibOnLabel);
              })});
    tcl.call({"ttk::button", r1 + ".off", "-text", "OFF", "-command",
              services_.command("cmd_vib_off", [this] {
                  send_device_command(monitor::vib_command("off"), kVibOffLabel);
              })});
    tcl.call({"pack", r1 + ".on", "-side", "left"});
    tcl.call({"pack", r1 + ".off", "-side", "left", "-padx", list({6, 0})});

    tcl.call({"ttk::frame", r2});
    tcl.call({"pack", r2, "-fill", "x", "-padx", 8, "-pady", list({2, 8})});
    tcl.call({"ttk::label", r2 + ".lbl", "-text", "時限:"});
    tcl.call({"pack", r2 + ".lbl", "-side", "left"});
    for (const auto& [ms, text] :
         {std::pair{500, "0.5秒"}, std::pair{1000, "1秒"}, std::pair{2000, "2秒"}}) {
        const std::string b = r2 + ".t" + std::to_string(ms);
        const std::string label = std::string("バイブ ") + text;
        tcl.call({"ttk::button", b, "-text", text, "-command",
                  services_.command("cmd_vib_" + std::to_string(ms), [this, ms, label] {
                      send_device_command(monitor::vib_command(ms), label);
                  })});
        tcl.call({"pack", b, "-side", "left", "-padx", list({6, 0})});
    }
    tcl.call({"ttk::label", vib + ".note", "-text",
              "(fps系ファームウェアで対応。旧ファームは無反応/エコーのみ)", "-foreground", "#888",
              "-anchor", "w", "-justify", "left"});
    // The notes fill the frame and wrap in it: the panel may be as narrow as SIDE_MIN_W.
    tcl.call({"pack", vib + ".note", "-fill", "x", "-padx", 8, "-pady", list({0, 6})});
    wrap_at_own_width(tcl, vib + ".note");

    // Rate.
    const std::string rate = parent_ + ".rate";
    tcl.call({"ttk::labelframe", rate, "-text", "送信レート変更 (+rate+<fps>&)"});
    tcl.call({"pack", rate, "-fill", "x", "-padx", kCmdTabMargin, "-pady", 6});
    const std::string rr = rate + ".row";
    tcl.call({"ttk::frame", rr});
    tcl.call({"pack", rr, "-fill", "x", "-padx", 8, "-pady", 8});
    tcl.call({"ttk::combobox", rate_combo_, "-state", "readonly", "-width", 6, "-values",
              list({10, 20, 30, 50, 100})});
    tcl.call({rate_combo_, "set", 30});
    tcl.call({"ttk::label", rr + ".fps", "-text", "fps"});
    tcl.call({"ttk::button", rr + ".send", "-text", "レートを変更", "-command",
              services_.command("cmd_send_rate", [this] { _send_rate(); })});
    tcl.call({"pack", rate_combo_, "-side", "left"});
    tcl.call({"pack", rr + ".fps", "-side", "left", "-padx", list({4, 10})});
    tcl.call({"pack", rr + ".send", "-side", "left"});
    tcl.call({"ttk::label", rate + ".note", "-text",
              "(「レート切替版」ファームウェアのみ対応・10〜100fps。\n"
              "変更結果はデータモニターの推定FPS表示で確認できます)",
              "-foreground", "#888", "-justify", "left", "-anchor", "w"});
    tcl.call({"pack", rate + ".note", "-fill", "x", "-padx", 8, "-pady", list({0, 8})});
    wrap_at_own_width(tcl, rate + ".note");

    // What became of the last command, and the vibration the commands left on.
    const std::string result = parent_ + ".result";
    tcl.call({"ttk::labelframe", result, "-text", "送信結果"});
    tcl.call({"pack", result, "-fill", "x", "-padx", kCmdTabMargin, "-pady", 6});
    tcl.call({"ttk::label", result + ".last", "-textvariable", result_var_, "-anchor", "w",
              "-justify", "left"});
    tcl.call({"pack", result + ".last", "-fill", "x", "-padx", 8, "-pady", list({6, 2})});
    wrap_at_own_width(tcl, result + ".last");
    vibration_label_ = result + ".vib";
    tcl.call({"ttk::label", vibration_label_, "-textvariable", vibration_var_, "-anchor", "w",
              "-font", ui_bold_font()});
    tcl.call({"pack", vibration_label_, "-fill", "x", "-padx", 8, "-pady", list({2, 6})});
    went_out({});  // the vibration line's colour
}

void CommandTab::show_result(const std::string& text) {
    services_.tcl().set_var(result_var_, "最後のコマンド: " + text);
}

void CommandTab::went_out(const Sent& sent) {
    auto& tcl = services_.tcl();
    if (sent.vibration == Vibration::on) tcl.set_var(vibration_var_, kVibrationOn);
    if (sent.vibration == Vibration::off) tcl.set_var(vibration_var_, kVibrationOff);
    if (!vibration_label_.empty())
        tcl.try_call({vibration_label_, "configure", "-foreground",
                      tcl.get_var(vibration_var_) == kVibrationOn ? config::DANGER : "#555"});
}

void CommandTab::monitor_reported(monitor::SessionEvent event, std::size_t count) {
    for (std::size_t i = 0; i < count && !on_monitor_.empty(); ++i) {
        const Sent sent = on_monitor_.front();
        on_monitor_.pop_front();
        if (event == monitor::SessionEvent::command_written) {
            show_result("✅ " + sent.label + ": 送信完了 (モニター接続経由)" + clock_suffix());
            went_out(sent);
        } else if (event == monitor::SessionEvent::command_failed) {
            show_result("❌ " + sent.label + ": 送信失敗 (モニター接続経由・詳細はログ)" +
                        clock_suffix());
        } else {
            show_result("❌ " + sent.label + ": 未送信のまま破棄されました" + clock_suffix());
        }
    }
}

void CommandTab::_send_rate() {
    const std::string fps = services_.tcl().call({rate_combo_, "get"});
    if (fps.empty()) return;
    ble::Bytes data;
    try {
        data = monitor::rate_command(fps);
    } catch (const monitor::CommandError& e) {
        services_.show_error("コマンド送信失敗", e.what());
        return;
    }
    send_device_command(data, "レート変更 " + fps + "fps");
}

void CommandTab::send_device_command(const ble::Bytes& data, const std::string& label) {
    // Only one well-formed command goes out, whichever road it takes.
    try {
        monitor::check_command(data);
    } catch (...) {
        const std::string reason = error_value(std::current_exception()).reason();
        services_.log("❌ コマンド送信失敗: " + label + ": " + reason);
        services_.show_error("コマンド送信失敗", label + "\n\n" + reason);
        return;
    }
    Sent sent{label};
    if (label == kVibOnLabel) sent.vibration = Vibration::on;
    if (label == kVibOffLabel) sent.vibration = Vibration::off;
    if (model_.send_via_monitor(data)) {
        services_.log("コマンドを送信キューへ投入: " + label + " (モニター接続経由)");
        on_monitor_.push_back(sent);
        show_result(label + ": 送信中 (モニター接続経由) …");
        return;
    }
    const auto refused = [&](const char* why) {
        show_result("⚠ " + label + ": 送信していません (" + why + ")");
    };
    if (model_.monitor_transitioning()) {
        refused("データモニターの切断待ち");
        services_.show_info("切断待ち",
                            "データモニターの切断が完了してから送信してください (1〜2秒)。");
        return;
    }
    if (model_.busy()) {
        refused("処理中");
        services_.show_warning("処理中", "実行中の処理が終わってから送信してください。");
        return;
    }
    const auto entry = model_.selected_device();
    if (!entry) {
        refused("デバイス未選択");
        services_.show_warning("デバイス未選択",
                               "③でスキャンして Solmara を選択してください。\n"
                               "(データモニターで受信中なら、その接続で送信されます)");
        return;
    }
    model_.set_busy(true);
    services_.log("コマンド送信 (単発接続): " + label + " → " + entry->name);
    show_result(label + ": " + entry->name + " へ接続して送信中 …");
    TaskHandle h = services_.worker().submit(
        [c = services_.central(), dev = entry->device, data, status = services_.log_fn()]() {
            return monitor::send_command(*c, dev, data, status, monitor::COMMAND_CONNECT_TIMEOUT_S);
        });
    services_.watch(h, WatchKind::cmd, 60);
    services_.when_done(h, [this, sent](const TaskHandle& done) { _cmd_done(done, sent); });
}

void CommandTab::_cmd_done(const TaskHandle& handle, const Sent& sent) {
    model_.set_busy(false);
    if (const auto error = handle.error()) {
        const std::string reason = error->reason();
        services_.log("❌ コマンド送信失敗: " + sent.label + ": " + reason);
        show_result("❌ " + sent.label + ": 送信失敗: " + reason + clock_suffix());
        services_.show_error("コマンド送信失敗", sent.label + "\n\n" + reason);
        return;
    }
    services_.log("✅ コマンド送信完了: " + sent.label);
    show_result("✅ " + sent.label + ": 送信完了" + clock_suffix());
    went_out(sent);
}

}  // namespace slm::app
