#pragma once
// The main controller of the updater window.
//
// Threads: the UI thread owns every widget and every field of App. Other threads reach it only
// through `ui`, `log` and `set_flash_progress` (or the functions `log_fn` / `progress_fn` hand
// out, which stay safe to call after the App is gone). BLE work runs on `worker`.
#include <tcl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tk/tcl.hpp"
#include "slm_updater/ble/central.hpp"
#include "slm_updater/dfu/package.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/worker.hpp"

namespace slm::app {

// ---- message boxes ---------------------------------------------------------------------------

enum class BoxKind { info, warning, error, okcancel, yesno };
const char* box_kind_name(BoxKind kind);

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

// ---- the watchdog's decisions ----------------------------------------------------------------

// The operation being watched. "scan" and "cmd" count as hung past `deadline`; "flash" when
// more than FLASH_SILENCE_S seconds passed without a progress report.
struct BleWatch {
    TaskHandle fut;
    std::string kind;
    std::optional<double> deadline;
    std::optional<double> cancelled_at;
};

inline constexpr double FLASH_SILENCE_S = 120.0;
inline constexpr double ABANDON_AFTER_S = 5.0;

enum class WatchStep { wait, drop, cancel, abandon };
// What one watchdog tick does with `w` (all comparisons strict).
WatchStep watch_step(const BleWatch& w, bool done, double now, double flash_activity);

// ---- window size -----------------------------------------------------------------------------

struct WindowSizes {
    int width, height, min_width, min_height;
};
WindowSizes window_sizes(double scale, int screen_w, int screen_h);

class DataMonitorPanel;

// ---- App -------------------------------------------------------------------------------------

struct AppOptions {
    // Seconds on the clock of the watchdog and of `_flash_activity`; system clock when empty.
    // Called from any thread.
    std::function<double()> clock;
    WorkerLimits worker_limits{};
    int drain_ms = 50;
    int watchdog_ms = 1000;
    double exit_limit_s = 3.0;   // the exit's wait for the worker
    int monitor_rate_ms = 1000;  // the data monitor's rate tick
    int monitor_view_ms = 120;   // the data monitor's view tick
    std::string start_note;      // logged right after the banner when not empty
    // Initial value of App::box_answer (boxes raised during construction included).
    std::function<bool(const ShownBox&)> box_answer;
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

// Fields are public so that the GUI tests can read the controller's state; only the UI thread
// touches them.
class App {
  public:
    static constexpr int SIDE_MIN_W = 420;

    // Builds the controller and the window on the (hidden) root of `interp`. `central` is the
    // BLE facility every operation uses; operations keep it alive while they run.
    App(Tcl_Interp* interp, std::shared_ptr<ble::Central> central, AppOptions opts = {});
    // Stops the timers and commands. A worker that was not shut down is abandoned.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- UI queue, log, progress (any thread) ----
    void ui(std::function<void()> fn);
    void log(std::string_view text);
    void set_flash_progress(double fraction);
    // Callbacks for device-side operations; safe to call even after the App is gone.
    std::function<void(const std::string&)> log_fn();
    std::function<void(double)> progress_fn();

    // ---- message boxes: the one wrapping (UI thread) ----
    bool message_box(BoxKind kind, std::string_view title, std::string_view message);
    void show_info(std::string_view title, std::string_view message);
    void show_warning(std::string_view title, std::string_view message);
    void show_error(std::string_view title, std::string_view message);
    bool ask_okcancel(std::string_view title, std::string_view message);
    bool ask_yesno(std::string_view title, std::string_view message);
    // Tests: answers a box in place of the user (the box is then not shown).
    std::function<bool(const ShownBox&)> box_answer;
    std::vector<ShownBox> boxes_shown;

    // ---- the file-open dialog (UI thread) ----
    // Gives the chosen path as the dialog reports it (UTF-8 text), or an empty text when the
    // user cancelled.
    std::string ask_open_file(const OpenFileRequest& request);
    // Tests: answers the dialog in place of the user (the dialog is then not shown); an empty
    // text is a cancel.
    std::function<std::string(const OpenFileRequest&)> file_answer;
    std::vector<OpenFileRequest> file_dialogs_shown;

    void show_side_tab(std::string_view key);

    // ---- busy state, flash button, watchdog, exit ----
    void _set_busy(bool flag);
    void _update_flash_button();
    void _arm_watch(const TaskHandle& handle, std::string kind, double timeout_s = 0);
    void _drain();       // timer: runs the queue, then schedules itself
    void _drain_once();  // runs every queued function (also those posted meanwhile)
    void _watchdog();    // timer: one tick, then schedules itself
    void _watchdog_tick();
    void _on_close();
    void _graceful_exit();

    // ---- devices ----
    void _on_scan();
    void _on_scan_done(const TaskHandle& handle);
    std::vector<DeviceEntry>& _normalize_devices(std::vector<DeviceEntry>& entries);
    void _render_device_list();
    void _on_dev_select();

    // ---- package ----
    void _load_prebuilts();
    void _on_prebuilt_selected();
    void _choose_zip();
    static std::string _pkg_ver_text(const PackageInfo& info);
    // The folder the drop-down is filled from.
    std::filesystem::path _prebuilt_folder() const;

    // ---- writing: flash, re-flash, boot check, help ----
    void _on_flash();
    // Starts writing `zip`, the package the operator confirmed, to `device`; the caller has
    // checked the busy flag and the package.
    void _start_flash(const ble::BleDevice& device, const std::string& dev_name,
                      const std::filesystem::path& zip);
    // After a confirmation box: true, with a "処理中" box, when an operation started while it
    // was open (the box runs the event loop); the confirmed action must not start then.
    bool _busy_after_box(std::string_view what);
    void _on_flash_done(const TaskHandle& handle);
    void _on_rescan_reflash();
    void _on_reflash_scan_done(const TaskHandle& handle);
    void _verify_boot_scan();
    void _verify_boot_done(const TaskHandle& handle);
    void _show_help();

    // ---- data monitor, commands ----
    void _open_data_monitor();
    // True while the data monitor is connected or connecting.
    bool _data_monitor_running() const;
    // Tells a running data monitor to stop (it logs its own line and disconnects on the worker).
    void _stop_data_monitor();
    // Starts the data monitor on the selected device, or tells the operator to select one.
    void _maybe_open_data_monitor();

    // ---- commands to the band ----
    void _build_command_tab(const std::string& parent);
    void _send_rate();
    void send_device_command(const ble::Bytes& data, const std::string& label);
    void _cmd_done(const TaskHandle& handle, const std::string& label);
    void _shutdown_device();
    void _do_send_shutdown(const ble::BleDevice& device, const std::string& name);
    void _shutdown_done(const TaskHandle& handle);

    // Posts `handler(handle)` to the UI queue when the operation ends. Handlers of an
    // operation left on an abandoned worker never run: the watchdog has already reported it.
    void _when_done(const TaskHandle& handle, std::function<void(const TaskHandle&)> handler);

    // One-shot timer on the UI thread; `fn` does not run once the App or its window is gone.
    // Errors of `fn` are reported like those of the UI queue.
    void _after(int ms, std::function<void()> fn);

    double now() const { return clock_(); }
    tk::Interp& tcl() { return tcl_; }

    // ---- state ----
    tk::Interp tcl_;
    std::shared_ptr<ble::Central> central;
    AppOptions opts;
    std::function<double()> clock_;
    std::string root = ".";
    std::unique_ptr<AsyncWorker> worker;
    std::vector<std::unique_ptr<AsyncWorker>> _abandoned_workers;
    unsigned _worker_gen = 0;
    std::shared_ptr<UiQueue> _ui_q;
    std::optional<std::filesystem::path> dfu_zip;
    std::vector<DeviceEntry> devices;
    bool busy = false;
    bool _verify_after_flash = false;
    bool _pending_monitor = false;
    TaskHandle _verify_scan;  // the boot check's scan, while it may still run
    // Where the band of the last flash comes back in its application (lower-case addresses):
    // its own address, and for a band picked in its bootloader that address with the last byte
    // − 1. The boot check confirms only a device heard at one of them.
    std::vector<std::string> _written_addresses;
    std::map<std::string, std::string> _name_cache;
    std::optional<BleWatch> _watch;
    std::shared_ptr<std::atomic<double>> _flash_activity;
    std::map<std::string, std::filesystem::path> _prebuilt_map;
    // The live data view of the monitor tab; built with the side panel, lives as long as the
    // window.
    std::unique_ptr<DataMonitorPanel> data_panel;

    // Widget paths and label variables.
    std::string side_nb, _tab_log, _tab_mon, _tab_cmd, log_txt;
    std::string prebuilt_combo, btn_pkg_reload, btn_pkg_browse, zip_var;
    std::string btn_scan, dev_list, sel_dev_var;
    std::string btn_flash, btn_reflash, btn_help, flash_state_var, flash_warn_var, flash_prog,
        flash_prog_var;
    std::string btn_monitor, btn_power_off;
    std::string rate_combo;
    std::vector<std::string> step_frames;

  private:
    void _build_window();
    void _build_side_panel(const std::string& parent);
    void _build_steps(const std::string& left);
    void _append_log(const std::string& text);
    void _report_internal_error(std::exception_ptr e);
    std::string _cmd(const std::string& name, std::function<void()> fn);

    Tcl_TimerToken _drain_timer = nullptr;
    Tcl_TimerToken _watchdog_timer = nullptr;
    std::vector<std::string> _commands;
    std::shared_ptr<int> _alive = std::make_shared<int>(0);  // watched by `_after`'s timers
};

// The hint shown with a failed scan, for this operating system.
std::string scan_failure_hint();

// A path as UTF-8 text for the window (ill-formed sequences replaced).
std::string path_text(const std::filesystem::path& p);

// "195.3 KB": bytes / 1024 with thousands separators and one decimal; "不明" without a size.
std::string package_size_text(std::optional<std::uintmax_t> bytes);

// Bytes of a log line's lead that its wrapped rest lines up under: the indent of a sub-step,
// and its label when it starts with one ("  推奨: …" → "  推奨: "); 0 for other lines.
std::size_t log_hanging_indent(std::string_view line);

// The recovery help: the common steps and this operating system's tail.
std::string flash_help_text();

}  // namespace slm::app
