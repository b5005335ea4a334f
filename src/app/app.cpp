#include "app/app.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>

#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"

namespace slm::app {

namespace fs = std::filesystem;
using tk::list;

// ---- small pieces ----------------------------------------------------------------------------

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

void App::drain_timer(ClientData cd) {
    static_cast<App*>(cd)->_drain();
}
void App::watchdog_timer(ClientData cd) {
    static_cast<App*>(cd)->_watchdog();
}

// ---- construction ----------------------------------------------------------------------------

App::App(Tcl_Interp* interp, std::shared_ptr<ble::Central> central, AppOptions options)
    : tcl_(interp),
      central_(std::move(central)),
      opts(std::move(options)),
      clock_(opts.clock ? opts.clock : std::function<double()>(system_seconds)) {
    box_answer = opts.box_answer;
    worker_ = std::make_unique<AsyncWorker>(opts.worker_limits);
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
        {"wm", "protocol", root, "WM_DELETE_WINDOW", command("on_close", [this] { _on_close(); })});

    _build_window();

    log(std::string("Solmara アップデータ") + (config::PUBLIC_MODE ? " Public" : "") + " v" +
        std::string(config::APP_VERSION));
    if (!opts.start_note.empty()) log(opts.start_note);
    package_->load();
    flash_->_update_flash_button();

    _drain_timer = Tcl_CreateTimerHandler(opts.drain_ms, drain_timer, this);
    _watchdog_timer = Tcl_CreateTimerHandler(opts.watchdog_ms, watchdog_timer, this);
}

App::~App() {
    // The steps go first: the data monitor's panel deletes its own command.
    commands_.reset();
    monitor_.reset();
    flash_.reset();
    devices_.reset();
    package_.reset();
    if (_drain_timer) Tcl_DeleteTimerHandler(_drain_timer);
    if (_watchdog_timer) Tcl_DeleteTimerHandler(_watchdog_timer);
    if (!Tcl_InterpDeleted(tcl_.raw()))
        for (const auto& c : _commands) Tcl_DeleteCommand(tcl_.raw(), c.c_str());
}

std::string App::command(const std::string& name, std::function<void()> fn) {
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
    // The side panel comes before the steps: the data monitor and the command tab own its tabs.
    // It is packed first, so that it keeps its width in a narrow window and the steps column
    // gives way (its labels wrap, its drop-down list narrows); a wider window gives the column
    // its natural width and the side panel the rest.
    _build_side_panel(outer);
    tcl_.call({"pack", left, "-side", "left", "-fill", "y"});
    Shell& shell = *this;
    package_ = std::make_unique<PackageStep>(shell, left);
    devices_ = std::make_unique<DeviceList>(shell, left);
    flash_ = std::make_unique<FlashStep>(shell, left);
    monitor_ = std::make_unique<MonitorStep>(shell, _tab_mon, left);
    commands_ = std::make_unique<CommandTab>(shell, _tab_cmd);
    step_frames = {package_->frame(), devices_->frame(), flash_->frame(), monitor_->frame()};

    // The column's labels are fitted when the window, the column or a label changes size, and
    // when a label's text changes (through its variable).
    // A change asks for one fit when Tk is next idle, and none once the window is gone. At most
    // eight fits in a quarter of a second: a layout that does not settle leaves Tk free for
    // everything else, and what was asked meanwhile is fitted once the quarter is over.
    const std::string fit = command("fit_steps_column", [this] { _fit_steps_column(); });
    const std::string refit = "::slm_app_refit_steps_column";
    tcl_.call({"proc", refit, "args",
               "if {[info exists ::slm_app_refit_pending]} return\n"
               "if {[incr ::slm_app_refits] == 1} {after 250 {set ::slm_app_refits 0\n"
               "if {[info exists ::slm_app_refit_skipped]} {unset ::slm_app_refit_skipped\n" +
                   refit +
                   "}}}\n"
                   "if {$::slm_app_refits > 8} {set ::slm_app_refit_skipped 1; return}\n"
                   "set ::slm_app_refit_pending 1\n"
                   "after idle {unset -nocomplain ::slm_app_refit_pending\n"
                   "if {[llength [info commands " +
                   fit + "]]} " + fit + "}"});
    // Only a change of width asks: a label that wraps grows taller, and its <Configure> must
    // not ask for the fit that made it (a fit that never settles would keep Tk busy for ever).
    const std::string on_size = "::slm_app_refit_on_width";
    tcl_.call({"proc", on_size, "w width",
               "if {[info exists ::slm_app_fit_width($w)] && $::slm_app_fit_width($w) == $width} "
               "return\n"
               "set ::slm_app_fit_width($w) $width\n" +
                   refit});
    const std::string on_configure = on_size + " %W %w";  // Tk substitutes the path and width
    tcl_.call({"bind", outer, "<Configure>", on_configure});
    tcl_.call({"bind", left, "<Configure>", on_configure});
    std::vector<std::string> labels{left};
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::istringstream kids(tcl_.call({"winfo", "children", labels[i]}));
        for (std::string k; kids >> k;) labels.push_back(k);
        if (tcl_.call({"winfo", "class", labels[i]}) != "TLabel") continue;
        tcl_.call({"bind", labels[i], "<Configure>", on_configure});
        const std::string var = tcl_.call({labels[i], "cget", "-textvariable"});
        if (var.empty()) continue;
        tcl_.call({"trace", "remove", "variable", var, "write", refit});
        tcl_.call({"trace", "add", "variable", var, "write", refit});
    }
}

void App::_fit_steps_column() {
    // What pending changes make is laid out first, so that the widths read below belong
    // together (widths read in the middle of it make a label flip between wrapped and not).
    // That may ask for this fit again, inside it: it is done once this one ends.
    if (_fitting) {
        _fit_again = true;
        return;
    }
    _fitting = true;
    const std::string outer = ".o", left = ".o.left";
    for (int pass = 0; pass < 4; ++pass) {
        _fit_again = false;
        tcl_.call({"update", "idletasks"});
        // What the column could still grow by: the window less the side panel's request and
        // its right margin, less the column's width now.
        const int room = std::stoi(tcl_.call({"winfo", "width", outer})) -
                         std::stoi(tcl_.call({"winfo", "reqwidth", side_nb})) - kSideRightMargin -
                         std::stoi(tcl_.call({"winfo", "width", left}));
        fit_labels(tcl_, left, std::max(0, room));
        if (!_fit_again) break;
    }
    _fitting = false;
}

void App::_build_side_panel(const std::string& outer) {
    side_nb = outer + ".nb";
    tcl_.call({"ttk::notebook", side_nb, "-width", SIDE_MIN_W});
    tcl_.call({"pack", side_nb, "-side", "right", "-fill", "both", "-expand", 1, "-padx",
               list({0, kSideRightMargin}), "-pady", 6});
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
    Shell& shell = *this;
    log_menu_ = std::make_unique<LogMenu>(shell, log_txt);
    tcl_.call({side_nb, "select", _tab_log});
    tcl_.call({"bind", side_nb, "<<NotebookTabChanged>>", command("side_tab_changed", [this] {
                   const std::string shown = tcl_.call({side_nb, "select"});
                   _build_side_tab(shown == _tab_mon ? "mon" : shown == _tab_cmd ? "cmd" : "");
               })});
}

void App::_build_side_tab(std::string_view key) {
    if (key == "mon" && monitor_) monitor_->build_panel();
    if (key == "cmd" && commands_) commands_->build();
}

void App::show_side_tab(std::string_view key) {
    const std::string* tab = key == "log"   ? &_tab_log
                             : key == "mon" ? &_tab_mon
                             : key == "cmd" ? &_tab_cmd
                                            : nullptr;
    if (!tab) return;
    _build_side_tab(key);
    tcl_.try_call({side_nb, "select", *tab});
}

// ---- UI queue, log, progress -----------------------------------------------------------------

std::function<void(const std::string&)> App::log_fn() {
    return [q = _ui_q, this](const std::string& text) {
        std::string line = config::T(text);
        q->post([this, line = std::move(line)] { _append_log(line); });
    };
}

std::function<void(double)> App::progress_fn(std::function<void(double)> show) {
    return [q = _ui_q, act = _flash_activity, clock = clock_,
            show = std::move(show)](double fraction) {
        act->store(clock());
        const double v = std::clamp(fraction, 0.0, 1.0);
        q->post([show, v] { show(v); });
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
    const ErrorValue err = error_value(e);
    const std::string report = std::string(kind_name(err.kind)) + ": " + err.message + "\n";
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

void App::when_done(const TaskHandle& handle, std::function<void(const TaskHandle&)> handler) {
    handle.add_done_callback(
        [q = _ui_q, this, gen = _worker_gen, handler = std::move(handler)](const TaskHandle& h) {
            q->post([this, gen, handler, h] {
                if (gen == _worker_gen) handler(h);
            });
        });
}

// ---- timers --------------------------------------------------------------------------------

void App::after(int ms, std::function<void()> fn) {
    tk::after(ms, [this, alive = std::weak_ptr<int>(_alive), fn = std::move(fn)] {
        if (alive.expired() || !tcl_.root_exists()) return;
        try {
            fn();
        } catch (...) {
            _report_internal_error(std::current_exception());
        }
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

std::string App::ask_open_file(const OpenFileRequest& request) {
    file_dialogs_shown.push_back(request);
    if (file_answer) return file_answer(request);
    try {
        return tcl_.call({"tk_getOpenFile", "-parent", root, "-title", request.title, "-filetypes",
                          tk::list({tk::list({request.filter_name, request.filter_pattern})})});
    } catch (const std::exception& e) {
        // No dialog means no choice: the package in use stays.
        std::cerr << request.title << ": " << e.what() << '\n';
        return {};
    }
}

std::string App::ask_save_file(const SaveFileRequest& request) {
    save_dialogs_shown.push_back(request);
    if (save_answer) return save_answer(request);
    try {
        return tcl_.call({"tk_getSaveFile", "-parent", root, "-title", request.title,
                          "-initialfile", request.initial_file, "-defaultextension",
                          request.default_extension, "-filetypes",
                          tk::list({tk::list({request.filter_name, request.filter_pattern})})});
    } catch (const std::exception& e) {
        // No dialog means nothing is saved.
        std::cerr << request.title << ": " << e.what() << '\n';
        return {};
    }
}

// ---- busy flag, flash button -----------------------------------------------------------------

void App::set_busy(bool flag) {
    busy_ = flag;
    // The package in use stays the one an operation started with: its controls wait too.
    ui([this, flag] {
        devices_->set_enabled(!flag);
        package_->set_enabled(!flag);
    });
    if (flag)
        ui([this] { flash_->disable_flash_button(); });
    else
        ui([this] { flash_->_update_flash_button(); });
}

// ---- watchdog --------------------------------------------------------------------------------

void App::watch(const TaskHandle& handle, std::string kind, double timeout_s) {
    // A flash is alive as of its start.
    if (kind == "flash") _flash_activity->store(now());
    std::optional<double> deadline;
    if (timeout_s != 0) deadline = now() + timeout_s;
    _watch = BleWatch{handle, std::move(kind), deadline, std::nullopt};
}

void App::_watchdog() {
    _watchdog_timer = nullptr;
    try {
        _watchdog_tick();
    } catch (...) {
        std::cerr << "watchdog: " << error_value(std::current_exception()).reason() << '\n';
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
    _abandoned_workers.push_back(std::move(worker_));
    ++_worker_gen;
    worker_ = std::make_unique<AsyncWorker>(opts.worker_limits);
    set_busy(false);
    flash_->abandoned(abandoned);
    // A session on the abandoned worker will not report its end: stop waiting for it.
    monitor_->abandoned();
    log("❌ BLE 処理が応答しないため中断しました。");
    show_error("BLE 無応答",
               "BLE 処理が応答しないため中断しました。\nデバイスの電源を入れ直し、PC の Bluetooth "
               "をいったんオフ→オンして、もう一度スキャンからやり直してください。");
}

// ---- what the steps offer each other ---------------------------------------------------------

const std::optional<fs::path>& App::package() const {
    return package_->package();
}
const std::vector<DeviceEntry>& App::devices() const {
    return devices_->entries();
}
std::optional<DeviceEntry> App::selected_device() {
    return devices_->selected();
}
void App::show_scan(std::vector<DeviceEntry> found) {
    devices_->show_scan(std::move(found));
}
void App::select_device(int index) {
    devices_->select(index);
}
void App::refresh_flash_button() {
    flash_->_update_flash_button();
}
bool App::defer_monitor_to_boot_check() {
    return flash_->defer_monitor();
}
bool App::monitor_running() const {
    return monitor_ && monitor_->_data_monitor_running();
}
bool App::monitor_transitioning() const {
    return monitor_->transitioning();
}
void App::stop_monitor() {
    if (monitor_) monitor_->_stop_data_monitor();
}
void App::offer_monitor() {
    monitor_->_maybe_open_data_monitor();
}
void App::hold_monitor_button(bool held) {
    monitor_->hold_start_button(held);
}
bool App::send_via_monitor(const ble::Bytes& data) {
    return monitor_->send(data);
}

// ---- exit ------------------------------------------------------------------------------------

void App::_on_close() {
    if (busy_ &&
        !ask_okcancel("終了確認",
                      "処理が進行中です。書き込み中に終了するとデバイスが起動しなくなる恐れ"
                      "があります（復旧は可能）。本当に終了しますか？"))
        return;
    _graceful_exit();
}

void App::_graceful_exit() {
    // A running data monitor is told to stop first, so that it unsubscribes and disconnects
    // during the worker's drain.
    try {
        if (monitor_running()) stop_monitor();
    } catch (...) {
    }
    tcl_.try_call({"wm", "withdraw", root});
    try {
        worker_->shutdown(opts.exit_limit_s);
    } catch (...) {
    }
    tcl_.try_call({"destroy", root});
}

}  // namespace slm::app
