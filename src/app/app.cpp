#include "app/app.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "app/data_panel.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"

namespace slm::app {

namespace fs = std::filesystem;
using tk::list;

// ---- small pieces ----------------------------------------------------------------------------

const char* box_kind_name(BoxKind kind) {
    switch (kind) {
        case BoxKind::info:
            return "info";
        case BoxKind::warning:
            return "warning";
        case BoxKind::error:
            return "error";
        case BoxKind::okcancel:
            return "okcancel";
        case BoxKind::yesno:
            return "yesno";
    }
    return "?";
}

void UiQueue::post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(fn));
}

std::optional<std::function<void()>> UiQueue::take() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    auto fn = std::move(q_.front());
    q_.pop_front();
    return fn;
}

WatchStep watch_step(const BleWatch& w, bool done, double now, double flash_activity) {
    if (done) return WatchStep::drop;
    if (!w.cancelled_at) {
        const bool hung = w.kind == "flash" ? now - flash_activity > FLASH_SILENCE_S
                                            : (w.deadline && now > *w.deadline);
        return hung ? WatchStep::cancel : WatchStep::wait;
    }
    return now - *w.cancelled_at > ABANDON_AFTER_S ? WatchStep::abandon : WatchStep::wait;
}

WindowSizes window_sizes(double scale, int sw, int sh) {
    auto cut = [](double v) { return static_cast<int>(v); };
    return {std::min(cut(1280 * scale), sw - 40), std::min(cut(800 * scale), sh - 80),
            std::min(cut(1024 * scale), sw - 40), std::min(cut(640 * scale), sh - 120)};
}

namespace {
double system_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void drain_timer(ClientData cd) {
    static_cast<App*>(cd)->_drain();
}
void watchdog_timer(ClientData cd) {
    static_cast<App*>(cd)->_watchdog();
}

const std::string kInternalError = "[内部エラー] UI更新処理で例外:\n";

// Room the message box needs beside its message: the icon, the margins and the window frame.
constexpr int kBoxChromePx = 160;

// The next message box keeps every line of `message` whole: X11 Tk wraps a box at 3 inches and
// breaks a Japanese line, which has no spaces, wherever it runs out. Its message is wrapped only
// past its longest line, and never wider than the screen leaves room for.
void fit_box_width(const tk::Interp& tcl, std::string_view message) {
    int longest = 0;
    for (std::size_t start = 0; start <= message.size();) {
        std::size_t end = message.find('\n', start);
        if (end == std::string_view::npos) end = message.size();
        const tk::Word line(message.substr(start, end - start));
        longest = std::max(
            longest,
            std::stoi(tcl.call({"font", "measure", "TkCaptionFont", "-displayof", ".", line})));
        start = end + 1;
    }
    const int screen = std::stoi(tcl.call({"winfo", "screenwidth", "."}));
    const int wrap = std::clamp(longest + 4, 1, std::max(1, screen - kBoxChromePx));
    tcl.call({"option", "add", "*Dialog.msg.wrapLength", wrap});
}
}  // namespace

std::size_t log_hanging_indent(std::string_view line) {
    const std::size_t spaces = line.find_first_not_of(' ');
    if (spaces == 0 || spaces == std::string_view::npos) return 0;
    const std::size_t word_end = line.find(' ', spaces);
    if (word_end != std::string_view::npos && word_end > spaces + 1 && line[word_end - 1] == ':')
        return word_end + 1;
    return spaces;
}

// ---- construction ----------------------------------------------------------------------------

App::App(Tcl_Interp* interp, std::shared_ptr<ble::Central> central_, AppOptions options)
    : tcl_(interp),
      central(std::move(central_)),
      opts(std::move(options)),
      clock_(opts.clock ? opts.clock : std::function<double()>(system_seconds)) {
    box_answer = opts.box_answer;
    worker = std::make_unique<AsyncWorker>(opts.worker_limits);
    _ui_q = std::make_shared<UiQueue>();
    _flash_activity = std::make_shared<std::atomic<double>>(0.0);

    tcl_.call({"wm", "title", root,
               std::string("Solmara ファームウェア アップデータ") +
                   (config::PUBLIC_MODE ? " Public" : "") + " v" +
                   std::string(config::APP_VERSION)});

    double scale = 1.0;
#if defined(_WIN32)
    try {
        scale = std::max(1.0, std::stod(tcl_.call({"winfo", "fpixels", root, "1i"})) / 96.0);
    } catch (...) {
        scale = 1.0;
    }
#endif
    const int sw = std::stoi(tcl_.call({"winfo", "screenwidth", root}));
    const int sh = std::stoi(tcl_.call({"winfo", "screenheight", root}));
    const WindowSizes sz = window_sizes(scale, sw, sh);
    tcl_.call({"wm", "geometry", root, std::to_string(sz.width) + "x" + std::to_string(sz.height)});
    tcl_.call({"wm", "minsize", root, sz.min_width, sz.min_height});

#if defined(_WIN32)
    for (const char* f :
         {"TkDefaultFont", "TkTextFont", "TkHeadingFont", "TkMenuFont", "TkTooltipFont"}) {
        if (!tcl_.try_call({"font", "configure", f, "-family", config::UI_FAMILY, "-size",
                            config::UI_FONT_SIZE}))
            break;
    }
#endif

    tcl_.call(
        {"wm", "protocol", root, "WM_DELETE_WINDOW", _cmd("on_close", [this] { _on_close(); })});

    _build_window();

    log(std::string("Solmara アップデータ") + (config::PUBLIC_MODE ? " Public" : "") + " v" +
        std::string(config::APP_VERSION));
    if (!opts.start_note.empty()) log(opts.start_note);
    _load_prebuilts();
    _update_flash_button();

    _drain_timer = Tcl_CreateTimerHandler(opts.drain_ms, drain_timer, this);
    _watchdog_timer = Tcl_CreateTimerHandler(opts.watchdog_ms, watchdog_timer, this);
}

App::~App() {
    data_panel.reset();
    if (_drain_timer) Tcl_DeleteTimerHandler(_drain_timer);
    if (_watchdog_timer) Tcl_DeleteTimerHandler(_watchdog_timer);
    if (!Tcl_InterpDeleted(tcl_.raw()))
        for (const auto& c : _commands) Tcl_DeleteCommand(tcl_.raw(), c.c_str());
}

std::string App::_cmd(const std::string& name, std::function<void()> fn) {
    const std::string full = "::slm_app_" + name;
    tcl_.command(full, std::move(fn), [this](std::exception_ptr e) { _report_internal_error(e); });
    _commands.push_back(full);
    return full;
}

void App::_build_window() {
    const std::string outer = ".o", left = ".o.left";
    tcl_.call({"ttk::frame", outer});
    tcl_.call({"pack", outer, "-fill", "both", "-expand", 1});
    tcl_.call({"ttk::frame", left});
    tcl_.call({"pack", left, "-side", "left", "-fill", "y"});
    // The side panel comes before the step frames: they may refer to its tabs.
    _build_side_panel(outer);
    _build_steps(left);
}

void App::_build_side_panel(const std::string& outer) {
    side_nb = outer + ".nb";
    tcl_.call({"ttk::notebook", side_nb, "-width", SIDE_MIN_W});
    tcl_.call({"pack", side_nb, "-side", "left", "-fill", "both", "-expand", 1, "-padx",
               list({0, 8}), "-pady", 6});
    _tab_log = side_nb + ".log";
    _tab_mon = side_nb + ".mon";
    _tab_cmd = side_nb + ".cmd";
    for (const auto& [frame, text] :
         {std::pair{_tab_log, " ログ "}, std::pair{_tab_mon, " データモニター "},
          std::pair{_tab_cmd, " コマンド "}}) {
        tcl_.call({"ttk::frame", frame});
        tcl_.call({side_nb, "add", frame, "-text", text});
    }

    log_txt = _tab_log + ".txt";
    const std::string sb = _tab_log + ".sb";
    tcl_.call({"text",
               log_txt,
               "-wrap",
               "word",
               "-background",
               config::LOG_BG,
               "-foreground",
               config::LOG_FG,
               "-insertbackground",
               config::LOG_FG,
               "-font",
               list({config::MONO_FAMILY, config::MONO_FONT_SIZE}),
               "-padx",
               4,
               "-pady",
               4,
               "-yscrollcommand",
               list({sb, "set"}),
               "-state",
               "disabled"});
    tcl_.call({"ttk::scrollbar", sb, "-orient", "vertical", "-command", list({log_txt, "yview"})});
    tcl_.call({"pack", sb, "-side", "right", "-fill", "y"});
    tcl_.call({"pack", log_txt, "-side", "left", "-fill", "both", "-expand", 1});
    tcl_.call({side_nb, "select", _tab_log});

    data_panel = std::make_unique<DataMonitorPanel>(*this, _tab_mon);
    _build_command_tab(_tab_cmd);
}

void App::_build_steps(const std::string& left) {
    const tk::Word ui_font = list({config::UI_FAMILY, config::UI_FONT_SIZE});
    const tk::Word ui_bold = list({config::UI_FAMILY, config::UI_FONT_SIZE, "bold"});
    auto step = [&](const std::string& name, std::string_view title) {
        const std::string f = left + "." + name;
        tcl_.call({"ttk::labelframe", f, "-text", config::T(title), "-padding", list({8, 4})});
        tcl_.call({"pack", f, "-side", "top", "-fill", "x", "-padx", 10, "-pady", 6});
        step_frames.push_back(f);
        return f;
    };
    auto var_label = [&](const std::string& path, const std::string& var, std::string_view init,
                         std::string_view colour, const tk::Word& font) {
        tcl_.set_var(var, init);
        tcl_.call({"ttk::label", path, "-textvariable", var, "-foreground", colour, "-font", font});
        tcl_.call({"pack", path, "-side", "top", "-anchor", "w", "-pady", list({2, 0})});
    };

    // Package.
    const std::string pkg = step("pkg", "② 書き込むファームウェアを用意");
    tcl_.call({"ttk::label", pkg + ".hdr", "-text", "プリビルドから選ぶ（プルダウンで選択）",
               "-foreground", config::ACCENT, "-font", ui_bold});
    tcl_.call({"pack", pkg + ".hdr", "-side", "top", "-anchor", "w"});
    const std::string prow = pkg + ".row";
    tcl_.call({"ttk::frame", prow});
    tcl_.call({"pack", prow, "-side", "top", "-fill", "x", "-pady", list({2, 2})});
    prebuilt_combo = prow + ".combo";
    tcl_.call({"ttk::combobox", prebuilt_combo, "-state", "readonly", "-width", 54});
    tcl_.call({"bind", prebuilt_combo, "<<ComboboxSelected>>",
               _cmd("on_prebuilt_selected", [this] { _on_prebuilt_selected(); })});
    btn_pkg_reload = prow + ".reload";
    btn_pkg_browse = prow + ".browse";
    tcl_.call({"ttk::button", btn_pkg_reload, "-text", "更新", "-width", 5, "-command",
               _cmd("load_prebuilts", [this] { _load_prebuilts(); })});
    tcl_.call({"ttk::button", btn_pkg_browse, "-text", "参照…", "-width", 6, "-command",
               _cmd("choose_zip", [this] { _choose_zip(); })});
    tcl_.call({"pack", prebuilt_combo, btn_pkg_reload, btn_pkg_browse, "-side", "left", "-padx",
               list({0, 4})});
    zip_var = "slm_zip_var";
    var_label(pkg + ".zip", zip_var, "使用するDFU: 未選択", config::ACCENT, ui_font);

    // Devices.
    const std::string dev = step("dev", "③ Bluetooth デバイス (Q7K-05-M220 = Solmara を選択)");
    const std::string drow = dev + ".row";
    tcl_.call({"ttk::frame", drow});
    tcl_.call({"pack", drow, "-side", "top", "-fill", "x"});
    btn_scan = drow + ".scan";
    tcl_.call({"ttk::button", btn_scan, "-text", "スキャン", "-command",
               _cmd("on_scan", [this] { _on_scan(); })});
    tcl_.call({"ttk::label", drow + ".hint", "-text", "(電源を入れて近くに置いてください)"});
    tcl_.call({"pack", btn_scan, drow + ".hint", "-side", "left", "-padx", list({0, 6})});
    dev_list = dev + ".list";
    tcl_.call({"listbox", dev_list, "-height", 6, "-font", ui_font, "-selectmode", "browse",
               "-exportselection", 0});
    tcl_.call(
        {"pack", dev_list, "-side", "top", "-fill", "both", "-expand", 1, "-pady", list({4, 2})});
    tcl_.call({"bind", dev_list, "<<ListboxSelect>>",
               _cmd("on_dev_select", [this] { _on_dev_select(); })});
    sel_dev_var = "slm_sel_dev_var";
    var_label(dev + ".sel", sel_dev_var, "選択中: (なし)", config::ACCENT, ui_font);

    // Writing.
    const std::string fl = step("flash", "④ Bluetooth で書き込み (Secure DFU)");
    const std::string frow = fl + ".row";
    tcl_.call({"ttk::frame", frow});
    tcl_.call({"pack", frow, "-side", "top", "-fill", "x"});
    btn_flash = frow + ".flash";
    tcl_.call({"ttk::button", btn_flash, "-text", "Bluetooth で書き込み", "-command",
               _cmd("on_flash", [this] { _on_flash(); })});
    tcl_.call({"pack", btn_flash, "-side", "left"});
    // Placed beside the write button only while a re-flash is on offer.
    btn_reflash = frow + ".reflash";
    tcl_.call({"ttk::button", btn_reflash, "-text", "DfuTarg を再スキャンして再書き込み",
               "-command", _cmd("on_rescan_reflash", [this] { _on_rescan_reflash(); })});
    btn_help = frow + ".help";
    tcl_.call({"ttk::button", btn_help, "-text", "困ったときは", "-command",
               _cmd("show_help", [this] { _show_help(); })});
    tcl_.call({"pack", btn_help, "-side", "right"});
    flash_state_var = "slm_flash_state_var";
    var_label(fl + ".state", flash_state_var, "", config::ACCENT, ui_font);
    flash_warn_var = "slm_flash_warn_var";
    var_label(fl + ".warn", flash_warn_var, "", config::DANGER, ui_bold);
    flash_prog = fl + ".prog";
    flash_prog_var = "slm_flash_prog_var";
    tcl_.set_var(flash_prog_var, 0.0);
    tcl_.call({"ttk::progressbar", flash_prog, "-mode", "determinate", "-maximum", 1.0, "-variable",
               flash_prog_var});
    tcl_.call({"pack", flash_prog, "-side", "top", "-fill", "x", "-pady", list({4, 2})});

    // Data monitor.
    const std::string mon = step("mon", "⑤ 受信データモニター (FPS・センサ値)");
    const std::string mrow = mon + ".row";
    tcl_.call({"ttk::frame", mrow});
    tcl_.call({"pack", mrow, "-side", "top", "-fill", "x"});
    btn_monitor = mrow + ".start";
    tcl_.call({"ttk::button", btn_monitor, "-text", "データモニターを開始", "-command",
               _cmd("open_data_monitor", [this] { _open_data_monitor(); })});
    btn_power_off = mrow + ".off";
    tcl_.call({"ttk::button", btn_power_off, "-text", "Solmara を終了(電源OFF)", "-command",
               _cmd("shutdown_device", [this] { _shutdown_device(); })});
    tcl_.call({"ttk::label", mrow + ".hint", "-text",
               config::T("(③で Solmara を選んでから / 表示は右のパネル)")});
    tcl_.call({"pack", btn_monitor, "-side", "left"});
    tcl_.call({"pack", btn_power_off, "-side", "right"});
    tcl_.call({"pack", mrow + ".hint", "-side", "left", "-padx", 6});
}

void App::show_side_tab(std::string_view key) {
    const std::string* tab = key == "log"   ? &_tab_log
                             : key == "mon" ? &_tab_mon
                             : key == "cmd" ? &_tab_cmd
                                            : nullptr;
    if (tab) tcl_.try_call({side_nb, "select", *tab});
}

// ---- UI queue, log, progress -----------------------------------------------------------------

void App::ui(std::function<void()> fn) {
    _ui_q->post(std::move(fn));
}

void App::log(std::string_view text) {
    log_fn()(std::string(text));
}

std::function<void(const std::string&)> App::log_fn() {
    return [q = _ui_q, this](const std::string& text) {
        std::string line = config::T(text);
        q->post([this, line = std::move(line)] { _append_log(line); });
    };
}

void App::set_flash_progress(double fraction) {
    progress_fn()(fraction);
}

std::function<void(double)> App::progress_fn() {
    return [q = _ui_q, act = _flash_activity, clock = clock_, this](double fraction) {
        act->store(clock());
        const double v = std::clamp(fraction, 0.0, 1.0);
        q->post([this, v] { tcl_.set_var(flash_prog_var, v); });
    };
}

void App::_append_log(const std::string& text) {
    tcl_.call({log_txt, "configure", "-state", "normal"});
    // A sub-step ("  原因: …") wraps under its own text, not at the panel's edge; one in
    // Japanese wraps at any character, so that its label never stands alone on a line.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        start = end;
        const std::size_t indent = log_hanging_indent(line);
        if (indent == 0) {
            tcl_.call({log_txt, "insert", "end", line});
            continue;
        }
        const std::string px = tcl_.call({"font", "measure", tcl_.call({log_txt, "cget", "-font"}),
                                          "-displayof", log_txt, line.substr(0, indent)});
        const bool japanese = std::any_of(line.begin() + static_cast<std::ptrdiff_t>(indent),
                                          line.end(), [](char c) { return c & 0x80; });
        const std::string tag = "hang" + px + (japanese ? "c" : "w");
        tcl_.call({log_txt, "tag", "configure", tag, "-lmargin2", px, "-wrap",
                   japanese ? "char" : "word"});
        tcl_.call({log_txt, "insert", "end", line, tag});
    }
    tcl_.call({log_txt, "insert", "end", "\n"});
    tcl_.call({log_txt, "see", "end"});
    tcl_.call({log_txt, "configure", "-state", "disabled"});
}

void App::_report_internal_error(std::exception_ptr e) {
    const ErrorText err = describe_error(e);
    const std::string report = err.kind + ": " + err.message + "\n";
    std::cerr << kInternalError << report << std::flush;
    try {
        _append_log(kInternalError + report);
    } catch (...) {
    }
}

void App::_drain() {
    // The next drain is due before this one runs: a function that shows a message box waits
    // inside it, and the queue keeps running meanwhile (the box's event loop drains it).
    _drain_timer =
        tcl_.root_exists() ? Tcl_CreateTimerHandler(opts.drain_ms, drain_timer, this) : nullptr;
    _drain_once();
}

void App::_drain_once() {
    while (auto fn = _ui_q->take()) {
        try {
            (*fn)();
        } catch (...) {
            _report_internal_error(std::current_exception());
        }
    }
}

void App::_when_done(const TaskHandle& handle, std::function<void(const TaskHandle&)> handler) {
    handle.add_done_callback(
        [q = _ui_q, this, gen = _worker_gen, handler = std::move(handler)](const TaskHandle& h) {
            q->post([this, gen, handler, h] {
                if (gen == _worker_gen) handler(h);
            });
        });
}

// ---- message boxes ---------------------------------------------------------------------------

bool App::message_box(BoxKind kind, std::string_view title, std::string_view message) {
    ShownBox box{kind, config::T(title), config::T(message)};
    boxes_shown.push_back(box);
    if (box_answer) return box_answer(box);
    const char* icon = kind == BoxKind::info      ? "info"
                       : kind == BoxKind::warning ? "warning"
                       : kind == BoxKind::error   ? "error"
                                                  : "question";
    const char* type = kind == BoxKind::okcancel ? "okcancel"
                       : kind == BoxKind::yesno  ? "yesno"
                                                 : "ok";
    try {
        fit_box_width(tcl_, box.message);
        const std::string r = tcl_.call({"tk_messageBox", "-icon", icon, "-type", type, "-title",
                                         box.title, "-message", box.message});
        return r == "ok" || r == "yes";
    } catch (const std::exception& e) {
        std::cerr << box.title << ": " << box.message << " (" << e.what() << ")\n";
        return false;
    }
}

void App::show_info(std::string_view t, std::string_view m) {
    message_box(BoxKind::info, t, m);
}
void App::show_warning(std::string_view t, std::string_view m) {
    message_box(BoxKind::warning, t, m);
}
void App::show_error(std::string_view t, std::string_view m) {
    message_box(BoxKind::error, t, m);
}
bool App::ask_okcancel(std::string_view t, std::string_view m) {
    return message_box(BoxKind::okcancel, t, m);
}
bool App::ask_yesno(std::string_view t, std::string_view m) {
    return message_box(BoxKind::yesno, t, m);
}

// ---- busy flag, flash button -----------------------------------------------------------------

void App::_set_busy(bool flag) {
    busy = flag;
    // The package in use stays the one an operation started with: its controls wait too.
    ui([this, flag] {
        for (const auto& w : {btn_scan, prebuilt_combo, btn_pkg_reload, btn_pkg_browse})
            tcl_.call({w, "state", flag ? "disabled" : "!disabled"});
    });
    if (flag)
        ui([this] { tcl_.call({btn_flash, "state", "disabled"}); });
    else
        ui([this] { _update_flash_button(); });
}

void App::_update_flash_button() {
    try {
        bool enable = false;
        if (!busy && dfu_zip) {
            std::error_code ec;
            enable = fs::exists(*dfu_zip, ec) && !tcl_.call({dev_list, "curselection"}).empty();
        }
        tcl_.call({btn_flash, "state", enable ? "!disabled" : "disabled"});
    } catch (...) {
    }
}

// ---- watchdog --------------------------------------------------------------------------------

void App::_arm_watch(const TaskHandle& handle, std::string kind, double timeout_s) {
    std::optional<double> deadline;
    if (timeout_s != 0) deadline = now() + timeout_s;
    _watch = BleWatch{handle, std::move(kind), deadline, std::nullopt};
}

void App::_watchdog() {
    _watchdog_timer = nullptr;
    try {
        _watchdog_tick();
    } catch (...) {
        std::cerr << "watchdog: " << describe_error(std::current_exception()).reason() << '\n';
    }
    if (tcl_.root_exists())
        _watchdog_timer = Tcl_CreateTimerHandler(opts.watchdog_ms, watchdog_timer, this);
}

void App::_watchdog_tick() {
    if (!_watch) return;
    const double t = now();
    switch (watch_step(*_watch, _watch->fut.done(), t, _flash_activity->load())) {
        case WatchStep::wait:
            return;
        case WatchStep::drop:
            _watch.reset();
            return;
        case WatchStep::cancel:
            _watch->cancelled_at = t;
            _watch->fut.cancel();
            log("⚠ BLE 処理の応答がないため中止を試みています …");
            return;
        case WatchStep::abandon:
            break;
    }
    // The operation ignores its cancellation: leave it on its worker and start afresh.
    const TaskHandle abandoned = _watch->fut;
    _watch.reset();
    _abandoned_workers.push_back(std::move(worker));
    ++_worker_gen;
    worker = std::make_unique<AsyncWorker>(opts.worker_limits);
    _set_busy(false);
    if (abandoned == _verify_scan) {
        // The boot check will not report: end it as a failed check does.
        _verify_scan = {};
        _verify_after_flash = false;
        _pending_monitor = false;
        tcl_.try_call({btn_monitor, "state", "!disabled"});
    }
    // A session on the abandoned worker will not report its end: stop waiting for it.
    if (data_panel) data_panel->_abandon_session();
    tcl_.set_var(flash_state_var, "");
    tcl_.set_var(flash_warn_var, "");
    log("❌ BLE 処理が応答しないため中断しました。");
    show_error("BLE 無応答",
               "BLE 処理が応答しないため中断しました。\nデバイスの電源を入れ直し、PC の Bluetooth "
               "をいったんオフ→オンして、もう一度スキャンからやり直してください。");
}

// ---- exit ------------------------------------------------------------------------------------

void App::_on_close() {
    if (busy && !ask_okcancel("終了確認",
                              "処理が進行中です。書き込み中に終了するとデバイスが起動しなくなる恐れ"
                              "があります（復旧は可能）。本当に終了しますか？"))
        return;
    _graceful_exit();
}

void App::_graceful_exit() {
    // A running data monitor is told to stop first, so that it unsubscribes and disconnects
    // during the worker's drain.
    try {
        if (_data_monitor_running()) _stop_data_monitor();
    } catch (...) {
    }
    tcl_.try_call({"wm", "withdraw", root});
    try {
        worker->shutdown(opts.exit_limit_s);
    } catch (...) {
    }
    tcl_.try_call({"destroy", root});
}

}  // namespace slm::app
