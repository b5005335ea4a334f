#include "app/app.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>

#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/text.hpp"

namespace slm::app {

namespace fs = std::filesystem;
using tk::list;

// ---- small pieces ----------------------------------------------------------------------------

WatchStep watch_step(const BleWatch& w, bool done, double now, double flash_activity) {
    if (done) return WatchStep::drop;
    if (!w.cancelled_at) {
        const bool hung = w.kind == WatchKind::flash ? now - flash_activity > FLASH_SILENCE_S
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

void japanese_dialog_buttons(const tk::Interp& tcl) {
    // Tk's own dialogs take their button texts from its message catalogue, which has no
    // Japanese: they are given here (message boxes, and the file dialogs' buttons), and the
    // catalogue is told to use them whatever the system's locale (the C locale would show
    // OK / Cancel / Yes / No).
    if (!tcl.try_call({"package", "require", "msgcat"})) return;
    for (const auto& [key, text] :
         {std::pair{"&OK", "OK"}, std::pair{"OK", "OK"}, std::pair{"&Cancel", "キャンセル"},
          std::pair{"Cancel", "キャンセル"}, std::pair{"&Yes", "はい"}, std::pair{"&No", "いいえ"},
          std::pair{"&Abort", "中止"}, std::pair{"&Retry", "再試行"}, std::pair{"&Ignore", "無視"},
          std::pair{"&Open", "開く"}, std::pair{"&Save", "保存"}})
        tcl.try_call({"namespace", "eval", "::tk", list({"::msgcat::mcset", "ja", key, text})});
    tcl.try_call({"::msgcat::mclocale", "ja"});
}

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
      opts_(std::move(options)),
      clock_(opts_.clock ? opts_.clock : std::function<double()>(system_seconds)) {
    worker_ = std::make_unique<AsyncWorker>(opts_.worker_limits);
    ui_q_ = std::make_shared<UiQueue>();
    flash_activity_ = std::make_shared<std::atomic<double>>(0.0);

    tcl_.call({"wm", "title", root_,
               std::string("Solmara ファームウェア アップデータ") +
                   (config::PUBLIC_MODE ? " Public" : "") + " v" +
                   std::string(config::APP_VERSION)});

    double scale = 1.0;
#if defined(_WIN32)
    try {
        scale = std::max(1.0, std::stod(tcl_.call({"winfo", "fpixels", root_, "1i"})) / 96.0);
    } catch (...) {
        scale = 1.0;
    }
#endif
    const int sw = std::stoi(tcl_.call({"winfo", "screenwidth", root_}));
    const int sh = std::stoi(tcl_.call({"winfo", "screenheight", root_}));
    const WindowSizes sz = window_sizes(scale, sw, sh);
    tcl_.call(
        {"wm", "geometry", root_, std::to_string(sz.width) + "x" + std::to_string(sz.height)});
    tcl_.call({"wm", "minsize", root_, sz.min_width, sz.min_height});

#if defined(_WIN32)
    for (const char* f :
         {"TkDefaultFont", "TkTextFont", "TkHeadingFont", "TkMenuFont", "TkTooltipFont"}) {
        if (!tcl_.try_call({"font", "configure", f, "-family", config::UI_FAMILY, "-size",
                            config::UI_FONT_SIZE}))
            break;
    }
#endif

    tcl_.call({"wm", "protocol", root_, "WM_DELETE_WINDOW",
               command("on_close", [this] { _on_close(); })});
    japanese_dialog_buttons(tcl_);

    build_window();

    log(std::string("Solmara アップデータ") + (config::PUBLIC_MODE ? " Public" : "") + " v" +
        std::string(config::APP_VERSION));
    if (!opts_.start_note.empty()) log(opts_.start_note);
    start_run_record();
    package_->load();

    drain_timer_ = Tcl_CreateTimerHandler(opts_.drain_ms, drain_timer, this);
    watchdog_timer_ = Tcl_CreateTimerHandler(opts_.watchdog_ms, watchdog_timer, this);
}

App::~App() {
    // The steps go first: the data monitor's panel deletes its own command.
    commands_.reset();
    monitor_.reset();
    flash_.reset();
    devices_.reset();
    package_.reset();
    if (drain_timer_) Tcl_DeleteTimerHandler(drain_timer_);
    if (watchdog_timer_) Tcl_DeleteTimerHandler(watchdog_timer_);
    if (!Tcl_InterpDeleted(tcl_.raw()))
        for (const auto& c : commands_made_) Tcl_DeleteCommand(tcl_.raw(), c.c_str());
}

std::string App::command(const std::string& name, std::function<void()> fn) {
    const std::string full = "::slm_app_" + name;
    tcl_.command(full, std::move(fn), [this](std::exception_ptr e) { report_internal_error(e); });
    commands_made_.push_back(full);
    return full;
}

void App::build_window() {
    const std::string outer = ".o", left = ".o.left";
    tcl_.call({"ttk::frame", outer});
    tcl_.call({"pack", outer, "-fill", "both", "-expand", 1});
    tcl_.call({"ttk::frame", left});
    // The side panel comes before the steps: the data monitor and the command tab own its tabs.
    // It is packed first, so that it keeps its width in a narrow window and the steps column
    // gives way (its labels wrap, its drop-down list narrows); a wider window gives the column
    // its natural width and the side panel the rest.
    build_side_panel(outer);
    tcl_.call({"pack", left, "-side", "left", "-fill", "y"});
    Services& services = *this;
    package_ = std::make_unique<PackageStep>(services, model_, left);
    devices_ = std::make_unique<DeviceList>(services, model_, left);
    flash_ = std::make_unique<FlashStep>(services, model_, left);
    monitor_ = std::make_unique<MonitorStep>(services, model_, tab_mon_, left);
    commands_ = std::make_unique<CommandTab>(services, model_, tab_cmd_);
    bind_steps_column_fit(outer, left);
}

void App::bind_steps_column_fit(const std::string& outer, const std::string& left) {
    // The column's labels are fitted when the window, the column or a label changes size, and
    // when a label's text changes (through its variable).
    // A change asks for one fit when Tk is next idle, and none once the window is gone. At most
    // eight fits in a quarter of a second: a layout that does not settle leaves Tk free for
    // everything else, and what was asked meanwhile is fitted once the quarter is over.
    const std::string fit = command("fit_steps_column", [this] { fit_steps_column(); });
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
               "if {[info exists ::slm_app_fit_width($w)] && $::slm_app_fit_width($w) eq $width} "
               "return\n"
               "set ::slm_app_fit_width($w) $width\n" +
                   refit});
    const std::string on_configure = on_size + " %W %w";  // Tk substitutes the path and width
    // The window's height counts too: the steps keep inside it.
    tcl_.call({"bind", outer, "<Configure>", on_size + " %W %wx%h"});
    tcl_.call({"bind", left, "<Configure>", on_configure});
    std::vector<std::string> labels{left};
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::istringstream kids(tcl_.call({"winfo", "children", labels[i]}));
        for (std::string k; kids >> k;) labels.push_back(k);
        if (tcl_.call({"winfo", "class", labels[i]}) != "TLabel") continue;
        tcl_.call({"bind", labels[i], "<Configure>", on_configure});
        const std::string var = shown_variable(tcl_, labels[i]);
        if (var.empty()) continue;
        tcl_.call({"trace", "remove", "variable", var, "write", refit});
        tcl_.call({"trace", "add", "variable", var, "write", refit});
    }
}

void App::fit_steps_column() {
    // What pending changes make is laid out first, so that the widths read below belong
    // together (widths read in the middle of it make a label flip between wrapped and not).
    // That may ask for this fit again, inside it: it is done once this one ends.
    if (fitting_) {
        fit_again_ = true;
        return;
    }
    fitting_ = true;
    const std::string outer = ".o", left = ".o.left";
    for (int pass = 0; pass < 4; ++pass) {
        fit_again_ = false;
        tcl_.call({"update", "idletasks"});
        // What the column could still grow by: the window less the side panel's request and
        // its right margin, less the column's width now.
        const int room = std::stoi(tcl_.call({"winfo", "width", outer})) -
                         std::stoi(tcl_.call({"winfo", "reqwidth", side_nb_})) - kSideRightMargin -
                         std::stoi(tcl_.call({"winfo", "width", left}));
        fit_labels(tcl_, left, std::max(0, room));
        // The steps stay inside the window's height: the device list gives rows up.
        tcl_.call({"update", "idletasks"});
        const int over = std::stoi(tcl_.call({"winfo", "reqheight", left})) -
                         std::stoi(tcl_.call({"winfo", "height", outer}));
        if (devices_ && devices_->fit_rows(over)) fit_again_ = true;
        if (!fit_again_) break;
    }
    fitting_ = false;
}

void App::build_side_panel(const std::string& outer) {
    side_nb_ = outer + ".nb";
    tcl_.call({"ttk::notebook", side_nb_, "-width", SIDE_MIN_W});
    tcl_.call({"pack", side_nb_, "-side", "right", "-fill", "both", "-expand", 1, "-padx",
               list({0, kSideRightMargin}), "-pady", 6});
    tab_log_ = side_nb_ + ".log";
    tab_mon_ = side_nb_ + ".mon";
    tab_cmd_ = side_nb_ + ".cmd";
    for (const auto& [frame, text] :
         {std::pair{tab_log_, " ログ "}, std::pair{tab_mon_, " データモニター "},
          std::pair{tab_cmd_, " コマンド "}}) {
        tcl_.call({"ttk::frame", frame});
        tcl_.call({side_nb_, "add", frame, "-text", text});
    }

    log_txt_ = tab_log_ + ".txt";
    const std::string sb = tab_log_ + ".sb";
    tcl_.call({"text",
               log_txt_,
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
    tcl_.call({"ttk::scrollbar", sb, "-orient", "vertical", "-command", list({log_txt_, "yview"})});
    tcl_.call({"pack", sb, "-side", "right", "-fill", "y"});
    tcl_.call({"pack", log_txt_, "-side", "left", "-fill", "both", "-expand", 1});
    log_menu_ = std::make_unique<LogMenu>(static_cast<Services&>(*this), log_txt_,
                                          [this] { return timed_log(); });
    log_menu_->add_entry("書き込み記録ファイルを指定…",
                         command("choose_run_record", [this] { choose_run_record(); }));
    log_menu_->add_entry("書き込み記録を止める",
                         command("stop_run_record", [this] { stop_run_record(); }));
    tcl_.call({side_nb_, "select", tab_log_});
    tcl_.call({"bind", side_nb_, "<<NotebookTabChanged>>", command("side_tab_changed", [this] {
                   const std::string shown = tcl_.call({side_nb_, "select"});
                   build_side_tab(shown == tab_mon_ ? "mon" : shown == tab_cmd_ ? "cmd" : "");
               })});
}

void App::build_side_tab(std::string_view key) {
    if (key == "mon" && monitor_) monitor_->build_panel();
    if (key == "cmd" && commands_) commands_->build();
}

void App::show_side_tab(std::string_view key) {
    const std::string* tab = key == "log"   ? &tab_log_
                             : key == "mon" ? &tab_mon_
                             : key == "cmd" ? &tab_cmd_
                                            : nullptr;
    if (!tab) return;
    build_side_tab(key);
    tcl_.try_call({side_nb_, "select", *tab});
}

// ---- UI queue, log, progress -----------------------------------------------------------------

std::function<void(const std::string&)> App::log_fn() {
    return [q = ui_q_, this](const std::string& text) {
        std::string line = config::T(text);
        q->post([this, line = std::move(line), at = system_seconds()] { append_log(line, at); });
    };
}

std::string App::timed_log() const {
    std::string out;
    for (const auto& [at, text] : log_record_) {
        const std::string lead = log_time_lead(at);
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            out += lead + text.substr(start, end - start);
            start = end;
        }
        if (text.empty() || text.back() != '\n') out += "\n";
    }
    return out;
}

std::function<void(double)> App::progress_fn(std::function<void(double)> show) {
    return [q = ui_q_, act = flash_activity_, clock = clock_,
            show = std::move(show)](double fraction) {
        act->store(clock());
        const double v = std::clamp(fraction, 0.0, 1.0);
        q->post([show, v] { show(v); });
    };
}

void App::append_log(const std::string& text, double logged_at) {
    log_record_.emplace_back(logged_at, text);
    tcl_.call({log_txt_, "configure", "-state", "normal"});
    // A sub-step ("  原因: …") wraps under its own text, not at the panel's edge; one in
    // Japanese wraps at any character, so that its label never stands alone on a line.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        start = end;
        const std::size_t indent = log_hanging_indent(line);
        if (indent == 0) {
            // Japanese has no spaces to wrap at: a line wrapped at its few spaces leaves a word
            // alone ("プリビルド 1" over "件を読み込みました").
            const bool japanese =
                std::any_of(line.begin(), line.end(), [](char c) { return c & 0x80; });
            if (japanese) {
                tcl_.call({log_txt_, "tag", "configure", "jp", "-wrap", "char"});
                tcl_.call({log_txt_, "insert", "end", line, "jp"});
            } else {
                tcl_.call({log_txt_, "insert", "end", line});
            }
            continue;
        }
        const std::string px = tcl_.call({"font", "measure", tcl_.call({log_txt_, "cget", "-font"}),
                                          "-displayof", log_txt_, line.substr(0, indent)});
        const bool japanese = std::any_of(line.begin() + static_cast<std::ptrdiff_t>(indent),
                                          line.end(), [](char c) { return c & 0x80; });
        const std::string tag = "hang" + px + (japanese ? "c" : "w");
        tcl_.call({log_txt_, "tag", "configure", tag, "-lmargin2", px, "-wrap",
                   japanese ? "char" : "word"});
        tcl_.call({log_txt_, "insert", "end", line, tag});
    }
    tcl_.call({log_txt_, "insert", "end", "\n"});
    tcl_.call({log_txt_, "see", "end"});
    tcl_.call({log_txt_, "configure", "-state", "disabled"});
}

// ---- the run record ------------------------------------------------------------------------

void App::start_run_record() {
    const std::optional<fs::path> file =
        opts_.report_file ? opts_.report_file : load_settings(opts_.settings_file).report;
    if (!file) return;
    try {
        cli::check_report_file(*file);
    } catch (const std::exception& e) {
        log("❌ 書き込み記録を開けません: " + sanitize_utf8(e.what()));
        show_warning("書き込み記録", "書き込み記録のファイルを開けません。\n" +
                                         sanitize_utf8(e.what()) + "\n記録は残りません。");
        return;
    }
    model_.set_report_file(file);
    log("(書き込み記録: 書き込みのたびに " + sanitize_utf8(path_text(*file)) + " へ追記します)");
}

void App::choose_run_record() {
    const std::string chosen = ask_save_file({"書き込み記録ファイル", "solmara-records.jsonl",
                                              ".jsonl", "JSON Lines / CSV", "*.jsonl *.csv"});
    if (chosen.empty()) return;
    const fs::path file(std::u8string(chosen.begin(), chosen.end()));
    try {
        cli::check_report_file(file);
    } catch (const std::exception& e) {
        show_error("書き込み記録", "このファイルには記録できません。\n" + sanitize_utf8(e.what()));
        return;
    }
    model_.set_report_file(file);
    if (const auto why = save_settings(opts_.settings_file, {file}))
        log("⚠ 設定を保存できませんでした (" + *why + ")");
    log("書き込み記録: 書き込みのたびに " + sanitize_utf8(chosen) + " へ追記します");
}

void App::stop_run_record() {
    if (!model_.report_file()) return;
    model_.set_report_file(std::nullopt);
    if (const auto why = save_settings(opts_.settings_file, {}))
        log("⚠ 設定を保存できませんでした (" + *why + ")");
    log("書き込み記録を止めました。");
}

void App::report_internal_error(std::exception_ptr e) {
    const ErrorValue err = error_value(e);
    const std::string report = std::string(kind_name(err.kind)) + ": " + err.message + "\n";
    std::cerr << kInternalError << report << std::flush;
    try {
        append_log(kInternalError + report, system_seconds());
    } catch (...) {
    }
}

void App::_drain() {
    // The next drain is due before this one runs: a function that shows a message box waits
    // inside it, and the queue keeps running meanwhile (the box's event loop drains it).
    drain_timer_ =
        tcl_.root_exists() ? Tcl_CreateTimerHandler(opts_.drain_ms, drain_timer, this) : nullptr;
    drain_once();
}

void App::drain_once() {
    while (auto fn = ui_q_->take()) {
        try {
            (*fn)();
        } catch (...) {
            report_internal_error(std::current_exception());
        }
    }
}

void App::when_done(const TaskHandle& handle, std::function<void(const TaskHandle&)> handler) {
    handle.add_done_callback(
        [q = ui_q_, this, gen = worker_gen_, handler = std::move(handler)](const TaskHandle& h) {
            q->post([this, gen, handler, h] {
                if (gen == worker_gen_) handler(h);
            });
        });
}

// ---- timers --------------------------------------------------------------------------------

void App::after(int ms, std::function<void()> fn) {
    tk::after(ms, [this, alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
        if (alive.expired() || !tcl_.root_exists()) return;
        try {
            fn();
        } catch (...) {
            report_internal_error(std::current_exception());
        }
    });
}

// ---- message boxes ---------------------------------------------------------------------------

bool App::message_box(BoxKind kind, std::string_view title, std::string_view message) {
    ShownBox box{kind, config::T(title), config::T(message)};
    if (opts_.box_answer)
        if (const std::optional<bool> answer = opts_.box_answer(box)) return *answer;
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
    if (opts_.file_answer)
        if (std::optional<std::string> answer = opts_.file_answer(request)) return *answer;
    try {
        return tcl_.call({"tk_getOpenFile", "-parent", root_, "-title", request.title, "-filetypes",
                          tk::list({tk::list({request.filter_name, request.filter_pattern})})});
    } catch (const std::exception& e) {
        // No dialog means no choice: the package in use stays.
        std::cerr << request.title << ": " << e.what() << '\n';
        return {};
    }
}

std::string App::ask_save_file(const SaveFileRequest& request) {
    if (opts_.save_answer)
        if (std::optional<std::string> answer = opts_.save_answer(request)) return *answer;
    try {
        return tcl_.call({"tk_getSaveFile", "-parent", root_, "-title", request.title,
                          "-initialfile", request.initial_file, "-defaultextension",
                          request.default_extension, "-filetypes",
                          tk::list({tk::list({request.filter_name, request.filter_pattern})})});
    } catch (const std::exception& e) {
        // No dialog means nothing is saved.
        std::cerr << request.title << ": " << e.what() << '\n';
        return {};
    }
}

// ---- watchdog --------------------------------------------------------------------------------

void App::watch(const TaskHandle& handle, WatchKind kind, double timeout_s) {
    // A flash is alive as of its start.
    if (kind == WatchKind::flash) flash_activity_->store(now());
    std::optional<double> deadline;
    if (timeout_s != 0) deadline = now() + timeout_s;
    watch_ = BleWatch{handle, kind, deadline, std::nullopt};
}

void App::_watchdog() {
    watchdog_timer_ = nullptr;
    try {
        watchdog_tick();
    } catch (...) {
        std::cerr << "watchdog: " << error_value(std::current_exception()).reason() << '\n';
    }
    if (tcl_.root_exists())
        watchdog_timer_ = Tcl_CreateTimerHandler(opts_.watchdog_ms, watchdog_timer, this);
}

void App::watchdog_tick() {
    if (!watch_) return;
    const double t = now();
    switch (watch_step(*watch_, watch_->fut.done(), t, flash_activity_->load())) {
        case WatchStep::wait:
            return;
        case WatchStep::drop:
            watch_.reset();
            return;
        case WatchStep::cancel:
            watch_->cancelled_at = t;
            watch_->fut.cancel();
            log("⚠ BLE 処理の応答がないため中止を試みています …");
            return;
        case WatchStep::abandon:
            break;
    }
    // The operation ignores its cancellation: leave it on its worker and start afresh.
    const TaskHandle abandoned = watch_->fut;
    watch_.reset();
    abandoned_workers_.push_back(std::move(worker_));
    ++worker_gen_;
    worker_ = std::make_unique<AsyncWorker>(opts_.worker_limits);
    model_.set_busy(false);
    model_.worker_abandoned(abandoned);
    log("❌ BLE 処理が応答しないため中断しました。");
    show_error("BLE 無応答",
               "BLE 処理が応答しないため中断しました。\nデバイスの電源を入れ直し、PC の Bluetooth "
               "をいったんオフ→オンして、もう一度スキャンからやり直してください。");
}

// ---- exit ------------------------------------------------------------------------------------

void App::_on_close() {
    if (model_.busy() &&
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
        if (model_.monitor_running()) model_.stop_monitor_then(nullptr);
    } catch (...) {
    }
    tcl_.try_call({"wm", "withdraw", root_});
    try {
        worker_->shutdown(opts_.exit_limit_s);
    } catch (...) {
    }
    tcl_.try_call({"destroy", root_});
}

}  // namespace slm::app
