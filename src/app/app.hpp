#pragma once
// The updater window: the shell of the steps.
//
// The App builds the window, the side panel with the log, and one controller per step and tab
// (package, device list, writing, data monitor, commands); it owns the services they share
// (see Shell) and routes what one step offers another. It owns every step; a step sees it
// only as its Shell.
//
// Threads: the UI thread owns every widget and every field. Other threads reach the window
// only through the UI queue and the functions `log_fn` / `progress_fn` hand out. BLE work runs
// on the worker.
#include <tcl.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_tab.hpp"
#include "app/data_monitor.hpp"
#include "app/device_list.hpp"
#include "app/flash_flow.hpp"
#include "app/log_menu.hpp"
#include "app/packages.hpp"
#include "app/shell.hpp"

namespace slm::app {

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

// ---- App -------------------------------------------------------------------------------------

class App : private Shell {
  public:
    // Builds the window on the (hidden) root of `interp`. `central` is the BLE facility every
    // operation uses; operations keep it alive while they run.
    App(Tcl_Interp* interp, std::shared_ptr<ble::Central> central, AppOptions opts = {});
    // Stops the timers and commands. A worker that was not shut down is abandoned.
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

  private:
    friend class test::WindowProbe;

    // ---- Shell: services ----
    std::shared_ptr<UiQueue> ui_queue() override { return _ui_q; }
    std::function<void(const std::string&)> log_fn() override;
    std::function<void(double)> progress_fn(std::function<void(double)> show) override;
    tk::Interp& tcl() override { return tcl_; }
    const AppOptions& options() const override { return opts; }
    double now() const override { return clock_(); }
    std::string command(const std::string& name, std::function<void()> fn) override;
    void after(int ms, std::function<void()> fn) override;
    void show_side_tab(std::string_view key) override;
    bool busy() const override { return busy_; }
    void set_busy(bool flag) override;
    AsyncWorker& worker() override { return *worker_; }
    std::shared_ptr<ble::Central> central() const override { return central_; }
    void watch(const TaskHandle& handle, std::string kind, double timeout_s = 0) override;
    void when_done(const TaskHandle& handle,
                   std::function<void(const TaskHandle&)> handler) override;
    bool message_box(BoxKind kind, std::string_view title, std::string_view message) override;
    std::string ask_open_file(const OpenFileRequest& request) override;
    std::string ask_save_file(const SaveFileRequest& request) override;

    // ---- Shell: what the steps offer each other ----
    const std::optional<std::filesystem::path>& package() const override;
    const std::vector<DeviceEntry>& devices() const override;
    std::optional<DeviceEntry> selected_device() override;
    void show_scan(std::vector<DeviceEntry> found) override;
    void select_device(int index) override;
    void refresh_flash_button() override;
    bool defer_monitor_to_boot_check() override;
    bool monitor_running() const override;
    bool monitor_transitioning() const override;
    void stop_monitor() override;
    void offer_monitor() override;
    void hold_monitor_button(bool held) override;
    bool send_via_monitor(const ble::Bytes& data) override;

    // ---- the window ----
    void _build_window();
    void _build_side_panel(const std::string& outer);
    // Wraps the steps column's labels that do not fit the width the window leaves it.
    void _fit_steps_column();
    static constexpr int kSideRightMargin = 8;
    bool _fitting = false, _fit_again = false;
    // Builds the content of the side tab `key` ("mon", "cmd") if it is not built yet. The tabs
    // not shown at start wait for their first showing.
    void _build_side_tab(std::string_view key);
    void _append_log(const std::string& text);
    void _report_internal_error(std::exception_ptr e);

    // ---- UI queue, watchdog, exit ----
    static void drain_timer(ClientData cd);
    static void watchdog_timer(ClientData cd);
    void _drain();       // timer: runs the queue, then schedules itself
    void _drain_once();  // runs every queued function (also those posted meanwhile)
    void _watchdog();    // timer: one tick, then schedules itself
    void _watchdog_tick();
    void _on_close();
    void _graceful_exit();

    tk::Interp tcl_;
    std::shared_ptr<ble::Central> central_;
    AppOptions opts;
    std::function<double()> clock_;
    std::string root = ".";
    std::unique_ptr<AsyncWorker> worker_;
    std::vector<std::unique_ptr<AsyncWorker>> _abandoned_workers;
    unsigned _worker_gen = 0;
    std::shared_ptr<UiQueue> _ui_q;
    bool busy_ = false;
    std::optional<BleWatch> _watch;
    std::shared_ptr<std::atomic<double>> _flash_activity;

    // Tests: answers a box (or the file dialog; an empty text is a cancel) in place of the
    // user, and records what was asked.
    std::function<bool(const ShownBox&)> box_answer;
    std::vector<ShownBox> boxes_shown;
    std::function<std::string(const OpenFileRequest&)> file_answer;
    std::vector<OpenFileRequest> file_dialogs_shown;
    std::function<std::string(const SaveFileRequest&)> save_answer;
    std::vector<SaveFileRequest> save_dialogs_shown;

    // Widget paths: the side panel and its tabs, the log.
    std::string side_nb, _tab_log, _tab_mon, _tab_cmd, log_txt;
    std::vector<std::string> step_frames;

    // The steps, in the order of the window's column; then the command tab.
    std::unique_ptr<PackageStep> package_;
    std::unique_ptr<DeviceList> devices_;
    std::unique_ptr<FlashStep> flash_;
    std::unique_ptr<MonitorStep> monitor_;
    std::unique_ptr<CommandTab> commands_;
    std::unique_ptr<LogMenu> log_menu_;  // the log's context menu

    Tcl_TimerToken _drain_timer = nullptr;
    Tcl_TimerToken _watchdog_timer = nullptr;
    std::vector<std::string> _commands;
    std::shared_ptr<int> _alive = std::make_shared<int>(0);  // watched by `after`'s timers
};

// Bytes of a log line's lead that its wrapped rest lines up under: the indent of a sub-step,
// and its label when it starts with one ("  推奨: …" → "  推奨: "); 0 for other lines.
std::size_t log_hanging_indent(std::string_view line);

}  // namespace slm::app
