#pragma once
// What every step of the window may use: the window's services (UI queue, log, Tcl, timers,
// message boxes and file dialogs, the worker, the central, the watchdog, completion posting,
// options and clock) and the building blocks of the step frames. A step owns its widgets and
// its state; it reaches the rest through `Services` and the shared `WindowModel`
// (app/window_model.hpp).
//
// Threads: `ui_queue`, `ui`, `log` and the functions `log_fn` / `progress_fn` hand out may be
// called from any thread (the functions stay safe after the window is gone). Everything else
// is for the UI thread.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/tk/tcl.hpp"
#include "slm_updater/ble/central.hpp"
#include "slm_updater/worker.hpp"

namespace slm::test {
class WindowProbe;
class PanelProbe;
}  // namespace slm::test

namespace slm::app {

// ---- message boxes ---------------------------------------------------------------------------

enum class BoxKind { info, warning, error, okcancel, yesno };

// One box as the user saw it (title and message already filtered by T).
struct ShownBox {
    BoxKind kind;
    std::string title;
    std::string message;
};

// One file-open dialog as it was asked for (the title is shown as it is, without T).
struct OpenFileRequest {
    std::string title;
    std::string filter_name;     // e.g. "DFU package"
    std::string filter_pattern;  // e.g. "*.zip"
};

// One file-save dialog as it was asked for (the title is shown as it is, without T).
struct SaveFileRequest {
    std::string title;
    std::string initial_file;       // e.g. "solmara-log.txt"
    std::string default_extension;  // e.g. ".txt"
    std::string filter_name;        // e.g. "テキスト"
    std::string filter_pattern;     // e.g. "*.txt"
};

// ---- the watchdog ----------------------------------------------------------------------------

// What an operation the watchdog watches is: a scan or a command hangs past its deadline, a
// flash when its progress stops.
enum class WatchKind { scan, cmd, flash };

// ---- the UI queue ----------------------------------------------------------------------------

// First in, first out, unbounded; `post` from any thread, `take` on the UI thread.
class UiQueue {
  public:
    void post(std::function<void()> fn);
    std::optional<std::function<void()>> take();

  private:
    std::mutex mu_;
    std::deque<std::function<void()>> q_;
};

// The side panel's least width in pixels (its tabs lay their text out within it).
inline constexpr int SIDE_MIN_W = 420;

// ---- options ---------------------------------------------------------------------------------

struct AppOptions {
    // Seconds on the clock of the watchdog and of the flash's activity; system clock when
    // empty. Called from any thread.
    std::function<double()> clock;
    WorkerLimits worker_limits{};
    int drain_ms = 50;
    int watchdog_ms = 1000;
    double exit_limit_s = 3.0;   // the exit's wait for the worker
    int monitor_rate_ms = 1000;  // the data monitor's rate tick
    int monitor_view_ms = 120;   // the data monitor's view tick
    std::string start_note;      // logged right after the banner when not empty
    // Tests: answer a box or a file dialog in place of the user (boxes raised during
    // construction included); no hook, or no answer from it, leaves the question to the user.
    // A file dialog's empty text is a cancel.
    std::function<std::optional<bool>(const ShownBox&)> box_answer;
    std::function<std::optional<std::string>(const OpenFileRequest&)> file_answer;
    std::function<std::optional<std::string>(const SaveFileRequest&)> save_answer;
    // The run record's file for this run (--report); without it, the one the settings keep.
    std::optional<std::filesystem::path> report_file;
    // Where the window keeps its settings between runs; none are kept when empty.
    std::filesystem::path settings_file;
    // Folder of the prebuilt packages and their catalogue; config::PREBUILT_DIR() when empty.
    std::optional<std::filesystem::path> prebuilt_dir;
    // One-shot delays of the writing step: a stopped data monitor's release of the band before
    // a flash, the band's restart before the boot check, the check's retry while another
    // operation runs, and the data monitor's automatic start after the check.
    int monitor_release_ms = 1500;
    int verify_delay_ms = 6000;
    int verify_retry_ms = 3000;
    int monitor_open_ms = 400;
};

// ---- the services ----------------------------------------------------------------------------

// What the window offers every step: nothing step-specific. The state the steps share and
// what one asks of another go through the WindowModel.
class Services {
  public:
    virtual ~Services() = default;

    // ---- any thread ----
    virtual std::shared_ptr<UiQueue> ui_queue() = 0;
    void ui(std::function<void()> fn) { ui_queue()->post(std::move(fn)); }
    void log(std::string_view text) { log_fn()(std::string(text)); }
    // Log lines go through T and reach the log tab at the next drain.
    virtual std::function<void(const std::string&)> log_fn() = 0;
    // A progress report for the flash: keeps the watchdog's flash watch alive and posts
    // `show(fraction)` (clamped to 0..1) to the UI queue.
    virtual std::function<void(double)> progress_fn(std::function<void(double)> show) = 0;

    // ---- the window (UI thread) ----
    virtual tk::Interp& tcl() = 0;
    virtual const AppOptions& options() const = 0;
    virtual double now() const = 0;
    // A Tcl command that runs `fn`; its errors are reported like those of the UI queue.
    // Returns the command's name. The command goes with the window.
    virtual std::string command(const std::string& name, std::function<void()> fn) = 0;
    // One-shot timer; `fn` does not run once the window is gone.
    virtual void after(int ms, std::function<void()> fn) = 0;
    // Shows the side tab `key` ("log", "mon", "cmd"), built first if it is not yet.
    virtual void show_side_tab(std::string_view key) = 0;

    // ---- operations (UI thread) ----
    // The worker to submit to now (the watchdog replaces an abandoned one).
    virtual AsyncWorker& worker() = 0;
    virtual std::shared_ptr<ble::Central> central() const = 0;
    // The watchdog watches `handle`: a scan and a command hang past `timeout_s`, a flash
    // when no progress came for a while.
    virtual void watch(const TaskHandle& handle, WatchKind kind, double timeout_s = 0) = 0;
    // Posts `handler(handle)` to the UI queue when the operation ends. Handlers of an
    // operation left on an abandoned worker never run: the watchdog has already reported it.
    virtual void when_done(const TaskHandle& handle,
                           std::function<void(const TaskHandle&)> handler) = 0;

    // ---- message boxes (UI thread): title and message go through T ----
    virtual bool message_box(BoxKind kind, std::string_view title, std::string_view message) = 0;
    void show_info(std::string_view t, std::string_view m) { message_box(BoxKind::info, t, m); }
    void show_warning(std::string_view t, std::string_view m) {
        message_box(BoxKind::warning, t, m);
    }
    void show_error(std::string_view t, std::string_view m) { message_box(BoxKind::error, t, m); }
    bool ask_okcancel(std::string_view t, std::string_view m) {
        return message_box(BoxKind::okcancel, t, m);
    }
    bool ask_yesno(std::string_view t, std::string_view m) {
        return message_box(BoxKind::yesno, t, m);
    }
    // The chosen path as UTF-8 text, or an empty text when the user cancelled.
    virtual std::string ask_open_file(const OpenFileRequest& request) = 0;
    // The path to save to as UTF-8 text (the dialog asked before replacing a file), or an empty
    // text when the user cancelled.
    virtual std::string ask_save_file(const SaveFileRequest& request) = 0;
};

// Building blocks of the step frames: a titled frame packed into `column` (the title goes
// through T), its row of buttons ("<frame>.row"), the fonts of its texts, and a label showing
// a Tcl variable.
std::string make_step_frame(tk::Interp& tcl, const std::string& column, const std::string& name,
                            std::string_view title);
std::string make_step_row(tk::Interp& tcl, const std::string& frame);
tk::Word ui_font();
tk::Word ui_bold_font();
// A label that shows the Tcl variable `var` (set to `init` first), broken into lines by the
// window itself (see break_lines) at the width `fit_labels` gives it. With `reserve`, it keeps
// at least as many lines as that text takes at that width, so that its frame does not grow when
// the text comes.
void make_var_label(Services& services, const std::string& path, const std::string& var,
                    std::string_view init, std::string_view colour, const tk::Word& font,
                    std::string_view reserve = {});

// Breaks `text` into lines no wider than `width` px (`measure` gives a text's width), as a reader
// of Japanese expects: at a space or after a clause's mark (。、／ and closing brackets) when one
// is in reach, else between characters; a line never starts with a closing mark, a lead mark
// ("⚠ ") stays with its text, and no line is left with fewer than three characters of a broken
// run. Line ends already in `text` stay; a `width` of 0 or less breaks nothing.
std::string break_lines(std::string_view text, int width,
                        const std::function<int(std::string_view)>& measure);
// The variable whose text `label` shows: the one given to make_var_label, or its own.
std::string shown_variable(const tk::Interp& tcl, const std::string& label);

// Laying text out in a width that may be less than the text's (the steps column gives way to
// the side panel). Both act only on labels packed to fill the width they are given.
//
// Keeps `label` wrapped at its own width: for a label in a panel whose width does not follow
// its contents (a side tab).
void wrap_at_own_width(tk::Interp& tcl, const std::string& label);
// Wraps each filling label under `w` whose widest line does not fit the width it has plus
// `room` (what its column could still grow by), and unwraps it once it fits again.
void fit_labels(tk::Interp& tcl, const std::string& w, int room);

}  // namespace slm::app
