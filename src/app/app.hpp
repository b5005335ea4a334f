#pragma once
// The updater window: its services and the steps.
//
// The App builds the window, the side panel with the log, and one controller per step and tab
// (package, device list, writing, data monitor, commands); it provides the services they use
// (see Services) and owns the model they share (see WindowModel). It owns every step; a step
// sees it only as its Services, and the other steps only through the model.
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
#include "app/run_record.hpp"
#include "app/services.hpp"
#include "app/window_model.hpp"

namespace slm::app {

// ---- the watchdog's decisions ----------------------------------------------------------------

// The operation being watched. A scan and a command count as hung past `deadline`; a flash
// when more than FLASH_SILENCE_S seconds passed without a progress report.
struct BleWatch {
    TaskHandle fut;
    WatchKind kind = WatchKind::scan;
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

class App : private Services {
  public:
    // Builds the window on the (hidden) root of `interp`. `central` is the BLE facility every
    // operation uses; operations keep it alive while they run.
    App(Tcl_Interp* interp, std::shared_ptr<ble::Central> central, AppOptions opts = {});
    // Stops the timers and commands. A worker that was not shut down is abandoned.
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The state the steps share (UI thread).
    WindowModel& model() { return model_; }

  private:
    friend class test::WindowProbe;

    // ---- Services ----
    std::shared_ptr<UiQueue> ui_queue() override { return ui_q_; }
    std::function<void(const std::string&)> log_fn() override;
    std::function<void(double)> progress_fn(std::function<void(double)> show) override;
    tk::Interp& tcl() override { return tcl_; }
    const AppOptions& options() const override { return opts_; }
    double now() const override { return clock_(); }
    std::string command(const std::string& name, std::function<void()> fn) override;
    void after(int ms, std::function<void()> fn) override;
    void show_side_tab(std::string_view key) override;
    AsyncWorker& worker() override { return *worker_; }
    std::shared_ptr<ble::Central> central() const override { return central_; }
    void watch(const TaskHandle& handle, WatchKind kind, double timeout_s = 0) override;
    void when_done(const TaskHandle& handle,
                   std::function<void(const TaskHandle&)> handler) override;
    bool message_box(BoxKind kind, std::string_view title, std::string_view message) override;
    std::string ask_open_file(const OpenFileRequest& request) override;
    std::string ask_save_file(const SaveFileRequest& request) override;

    // ---- the window ----
    void build_window();
    void build_side_panel(const std::string& outer);
    // Asks for a fit of the steps column whenever a width or a label's text changes.
    void bind_steps_column_fit(const std::string& outer, const std::string& left);
    // Wraps the steps column's labels that do not fit the width the window leaves it.
    void fit_steps_column();
    static constexpr int kSideRightMargin = 8;
    bool fitting_ = false, fit_again_ = false;
    // Builds the content of the side tab `key` ("mon", "cmd") if it is not built yet. The tabs
    // not shown at start wait for their first showing.
    void build_side_tab(std::string_view key);
    // Shows `text` (one or more lines) at the log's end; `logged_at` is when it was logged.
    void append_log(const std::string& text, double logged_at);
    // The run record: the file of --report, else the one the settings keep; chosen and
    // stopped in the log's menu (the choice is kept in the settings).
    void start_run_record();
    void choose_run_record();
    void stop_run_record();
    // The log as a saved file holds it: every line with the time it was logged.
    std::string timed_log() const;
    void report_internal_error(std::exception_ptr e);

    // ---- UI queue, watchdog, exit ----
    static void drain_timer(ClientData cd);
    static void watchdog_timer(ClientData cd);
    void _drain();      // timer: runs the queue, then schedules itself
    void drain_once();  // runs every queued function (also those posted meanwhile)
    void _watchdog();   // timer: one tick, then schedules itself
    void watchdog_tick();
    void _on_close();
    void _graceful_exit();

    tk::Interp tcl_;
    std::shared_ptr<ble::Central> central_;
    AppOptions opts_;
    std::function<double()> clock_;
    std::string root_ = ".";
    std::unique_ptr<AsyncWorker> worker_;
    std::vector<std::unique_ptr<AsyncWorker>> abandoned_workers_;
    unsigned worker_gen_ = 0;
    std::shared_ptr<UiQueue> ui_q_;
    std::optional<BleWatch> watch_;
    std::shared_ptr<std::atomic<double>> flash_activity_;
    WindowModel model_;

    // Widget paths: the side panel and its tabs, the log.
    std::string side_nb_, tab_log_, tab_mon_, tab_cmd_, log_txt_;
    // What the log shows, entry by entry, with the time each was logged (the system clock).
    std::vector<std::pair<double, std::string>> log_record_;

    // The steps, in the order of the window's column; then the command tab.
    std::unique_ptr<PackageStep> package_;
    std::unique_ptr<DeviceList> devices_;
    std::unique_ptr<FlashStep> flash_;
    std::unique_ptr<MonitorStep> monitor_;
    std::unique_ptr<CommandTab> commands_;
    std::unique_ptr<LogMenu> log_menu_;  // the log's context menu

    Tcl_TimerToken drain_timer_ = nullptr;
    Tcl_TimerToken watchdog_timer_ = nullptr;
    std::vector<std::string> commands_made_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // watched by `after`'s timers
};

// Tk's own dialogs (message boxes) label their buttons in Japanese, whatever the locale.
void japanese_dialog_buttons(const tk::Interp& tcl);

// Bytes of a log line's lead that its wrapped rest lines up under: the indent of a sub-step,
// and its label when it starts with one ("  推奨: …" → "  推奨: "); 0 for other lines.
std::size_t log_hanging_indent(std::string_view line);

}  // namespace slm::app
