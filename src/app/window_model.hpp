#pragma once
// The state the window's steps share, and what one step asks of another.
//
// A step publishes what it owns (the package step the package in use, the device step the list
// and its selection, the data monitor step the monitor's state, the writing step the boot
// check) and listens for what it needs; the model runs the listeners of a change in the order
// they were added, inside the call that made it. A request (show a scan's result, select an
// entry, stop the monitor, offer the monitor, send through its link) goes to the one step that
// answers it; without one it does nothing.
//
// Threads: UI thread only, listeners and answers included.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/monitor/session_status.hpp"
#include "slm_updater/worker.hpp"

namespace slm::app {

class Services;

// What changed; a listener reads the new state from the model.
enum class Change { package, devices, busy, monitor, boot_check };

// The data monitor: idle, connected or connecting, or stopped while the end of its last session
// has not been handled yet.
enum class MonitorState { idle, running, transitioning };

// The device step's answers.
struct DeviceAnswers {
    // A scan's result replaces the list (names from earlier scans filled in, nothing selected).
    std::function<void(std::vector<dfu::DeviceEntry>)> show_scan;
    std::function<void(int)> select;
};

// The data monitor step's answers.
struct MonitorAnswers {
    // Stops a running monitor; `stopped` (may be empty) runs once it has let go of the band.
    std::function<void(std::function<void()> stopped)> stop;
    // Starts the monitor on the selected device, or tells the operator to select one.
    std::function<void()> offer;
    // Queues the bytes on the running monitor's link; false when none runs.
    std::function<bool(const ble::Bytes&)> send;
};

class WindowModel {
  public:
    WindowModel() = default;
    WindowModel(const WindowModel&) = delete;
    WindowModel& operator=(const WindowModel&) = delete;

    // `fn` runs after every change of `what`.
    void listen(Change what, std::function<void()> fn);
    // `fn` runs when the watchdog gave up the worker that ran `handle`.
    void listen_abandoned(std::function<void(const TaskHandle&)> fn);

    // ---- the package in use (package step) ----
    // Set only by a successful validation, cleared by a failed one.
    const std::optional<std::filesystem::path>& package() const { return package_; }
    void set_package(std::optional<std::filesystem::path> zip);

    // ---- the device list and its selection (device step) ----
    const std::vector<dfu::DeviceEntry>& devices() const { return devices_; }
    std::optional<int> selection() const { return selection_; }
    std::optional<dfu::DeviceEntry> selected_device() const;
    void set_devices(std::vector<dfu::DeviceEntry> list, std::optional<int> selection);
    // Requests to the device step: after them, `devices` and `selection` are the new ones.
    void show_scan(std::vector<dfu::DeviceEntry> found);
    void select_device(int index);
    void answer_devices(DeviceAnswers answers) { device_answers_ = std::move(answers); }

    // ---- one operation at a time: steps check `busy` before they start one ----
    bool busy() const { return busy_; }
    void set_busy(bool flag);
    // The watchdog gave up the worker that ran `handle`.
    void worker_abandoned(const TaskHandle& handle);

    // ---- the data monitor (monitor step) ----
    MonitorState monitor() const { return monitor_; }
    bool monitor_running() const { return monitor_ == MonitorState::running; }
    bool monitor_transitioning() const { return monitor_ == MonitorState::transitioning; }
    // Its start button waits (while the boot check is due).
    bool monitor_held() const { return monitor_held_; }
    void set_monitor(MonitorState state);
    void set_monitor_held(bool held);
    // Requests to the monitor step.
    void stop_monitor_then(std::function<void()> stopped);
    void offer_monitor();
    bool send_via_monitor(const ble::Bytes& data);
    void answer_monitor(MonitorAnswers answers) { monitor_answers_ = std::move(answers); }
    // What became of the commands the monitor's link carries, in the order they were queued
    // (the monitor step reports, the command tab listens): written, failed, or `count` of them
    // dropped at the session's end.
    void report_monitor_command(monitor::SessionEvent event, std::size_t count = 1);
    void listen_monitor_commands(std::function<void(monitor::SessionEvent, std::size_t)> fn);

    // ---- the run record: the file every write appends to (chosen in the log's menu) ----
    const std::optional<std::filesystem::path>& report_file() const { return report_file_; }
    void set_report_file(std::optional<std::filesystem::path> file) {
        report_file_ = std::move(file);
    }

    // ---- the boot check after a flash (writing step) ----
    bool boot_check_due() const { return boot_check_due_; }
    // The monitor starts once the check has ended.
    bool monitor_after_check() const { return monitor_after_check_; }
    void set_boot_check(bool due, bool monitor_after);
    // True when a check is due: the monitor then starts after it.
    bool defer_monitor_to_boot_check();

  private:
    void changed(Change what);

    std::vector<std::pair<Change, std::function<void()>>> listeners_;
    std::vector<std::function<void(const TaskHandle&)>> abandoned_listeners_;
    std::vector<std::function<void(monitor::SessionEvent, std::size_t)>> command_listeners_;
    std::optional<std::filesystem::path> package_;
    std::vector<dfu::DeviceEntry> devices_;
    std::optional<int> selection_;
    DeviceAnswers device_answers_;
    bool busy_ = false;
    MonitorState monitor_ = MonitorState::idle;
    bool monitor_held_ = false;
    MonitorAnswers monitor_answers_;
    std::optional<std::filesystem::path> report_file_;
    bool boot_check_due_ = false;
    bool monitor_after_check_ = false;
};

// After a confirmation box: true, with a "処理中" box, when an operation started while it was
// open (the box runs the event loop); the confirmed action must not start then.
bool busy_after_box(Services& services, const WindowModel& model, std::string_view what);

}  // namespace slm::app
