#pragma once
// The data monitor panel: the live view of the band's stream in the side panel's monitor tab,
// and the owner of the monitor sessions (one per start).
//
// Threads: the UI thread builds, starts, stops and draws. A session's consumers run on the
// worker thread; they touch only the shared MonitorData, under its lock, and reach the widgets
// only through the services' UI queue. The panel publishes the monitor's state to the model. No
// widget is touched while that lock is held.
#include <tcl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.hpp"
#include "app/window_model.hpp"
#include "slm_updater/ble/central.hpp"
#include "slm_updater/monitor/decode.hpp"
#include "slm_updater/monitor/session.hpp"
#include "slm_updater/monitor/tally.hpp"
#include "slm_updater/worker.hpp"

namespace slm::app {

// What a session shares with the panel: the current stop flag and the session data. Written
// by the session's consumers on the worker thread and read by the panel's ticks; every field
// is guarded by `mu`. Held by shared pointer, so that a session that outlives the panel (on
// an abandoned worker) still finds it.
// One sample of the time plot: the muscle channels and the acceleration as they stood when a
// notification came (protocol time).
struct PlotSample {
    double t = 0;
    std::vector<double> p, a;
};

// A recording of the stream to a file: the rows of `solmara-cli monitor --output`, one per
// decoded packet, JSON lines or CSV. Written by the sessions' packet consumers on the worker,
// opened and closed on the UI thread; every field is guarded by `mu`.
struct StreamRecording {
    std::mutex mu;
    std::ofstream out;
    bool csv = false;
    bool failed = false;  // a write failed: nothing more is written
    std::int64_t rows = 0;
    // With `mu` held: writes the rows of one notification received at `t` (seconds since the
    // epoch).
    void write(double t, const std::vector<monitor::SensorPacket>& packets);
};

struct MonitorData {
    static constexpr double PLOT_SECONDS = 10.0;
    std::mutex mu;
    // The current session's stop flag: set means not running. Replaced at each start.
    std::shared_ptr<monitor::StopFlag> stop_event;
    // This session's counts and loss estimate; its windows are the rate ticks.
    monitor::StreamTally tally;
    monitor::SensorPacket latest;
    std::string raw;
    double mmax = 1.0;
    // The last PLOT_SECONDS of samples, oldest first.
    std::deque<PlotSample> plot;
    // The recording the sessions' packets also go to, while one runs (it outlives sessions).
    std::shared_ptr<StreamRecording> recording;

    // With `mu` held: back to an empty session.
    void reset();
    // With `mu` held: accounts for one decoded notification that came at protocol time `t`.
    void on_packet(const monitor::SensorPacket& merged, const std::string& display,
                   const std::vector<monitor::SensorPacket>& packets, double t);
};

// The time plot's polylines for a canvas `width` x `height` px: one per muscle channel in the
// upper part, one per acceleration axis in the lower (`accel_px` high), over the PLOT_SECONDS
// up to `now`, at most one point per pixel column (the column's last sample). Each line is its
// x y pairs; a line with fewer than two points is empty. Pure.
struct PlotLines {
    std::vector<std::vector<double>> muscle, accel;
    double muscle_lo = 0, muscle_hi = 1, accel_lo = -1, accel_hi = 1;
};
PlotLines plot_lines(const std::deque<PlotSample>& samples, double now, int width, int height,
                     int accel_px);

class DataMonitorPanel {
  public:
    static constexpr int MUSCLE_N = 14;
    static constexpr std::array<std::string_view, 5> RATE_KEYS{"p", "a", "g", "m", "q"};
    static constexpr int RESTART_DELAY_MS = 800;

    // The panel in `parent` (the tab frame); its widgets and ticks wait for `build`.
    DataMonitorPanel(Services& services, WindowModel& model, std::string parent);
    // Ends a recording that still runs.
    ~DataMonitorPanel();
    DataMonitorPanel(const DataMonitorPanel&) = delete;
    DataMonitorPanel& operator=(const DataMonitorPanel&) = delete;

    // The current session's stop flag is clear.
    bool running() const;
    // Not running, but the end of the last session has not been handled yet.
    bool transitioning() const;

    // Builds the widgets and starts the two ticks, the first time the panel is shown or
    // started; later calls do nothing.
    void build();

    void start(const ble::BleDevice& device, const std::string& name);
    void stop();
    // Queues `data` on the running session's connection; false when none runs.
    bool queue_command(const ble::Bytes& data);
    // The session's worker was abandoned (the watchdog): its end will never be reported. The
    // panel lets go of it as of a session that ended: the session is told to stop and changes
    // nothing here any more, its queued commands are reported as not sent, the panel shows
    // stopped and the stop/resume button works again. UI thread.
    void abandon_session();

  private:
    friend class test::PanelProbe;

    void _toggle_stop();
    void _set_status(const std::string& text);
    // Tells the model what `running` and `transitioning` say now.
    void publish_state();
    void _on_done(const TaskHandle& handle, const std::shared_ptr<monitor::StopFlag>& flag);
    // The periodic ticks: one update, then re-armed (until the tab frame is gone).
    void _tick_rate();
    void _tick_view();
    // One update of each, without re-arming.
    void _update_rates();
    void update_view();
    // The time plot, redrawn with the view unless paused.
    void update_plot(bool live);
    void _toggle_plot_pause();
    // The recording button: asks for a file and starts recording, or stops the recording.
    void _toggle_recording();
    void stop_recording();
    // The raw data's lines and the bar chart's height as the tab's height leaves room for them.
    void fit_height();

    Services& services_;
    WindowModel& model_;
    std::string parent_;

    // Shared with the sessions (see MonitorData); `data_->stop_event` is the current flag.
    std::shared_ptr<MonitorData> data_ = std::make_shared<MonitorData>();
    std::optional<ble::BleDevice> device_;  // of the last start, for a resume
    std::string name_;
    std::shared_ptr<monitor::CommandQueue> cmd_queue_;  // replaced on the UI thread only
    // Set once a command was queued in the current session (read by its status consumer).
    std::shared_ptr<std::atomic<bool>> commands_queued_;
    bool session_open_ = false;  // UI thread only

    // Widgets and their variables.
    std::string target_var_ = "slm_mon_target_var", fps_var_ = "slm_mon_fps_var",
                rate_var_ = "slm_mon_rate_var", status_var_ = "slm_mon_status_var",
                key_rate_var_ = "slm_mon_key_rate_var", sensor_var_ = "slm_mon_sensor_var",
                count_var_ = "slm_mon_count_var";
    std::string canvas_, raw_txt_, btn_stop_, plot_, btn_plot_pause_, btn_record_;
    std::string recording_path_;  // shown in the log
    bool built_ = false;
    bool plot_paused_ = false;
    bool plot_items_ = false;  // the plot's lines exist

    // A one-shot UI timer that does nothing once the panel is gone.
    void after(int ms, std::function<void()> fn);
    bool frame_exists() const;

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Texts of the view (pure; the ticks use them).
std::string sensor_text(const monitor::SensorPacket& latest);

// The view's colours: live while a session receives, grey once it stopped, lost its link or
// has not received yet (the values shown are then old).
struct ViewColours {
    const char* bar;
    const char* value;
    const char* channel;
    const char* text;  // sensor values
    const char* raw;
};
ViewColours view_colours(bool live);

}  // namespace slm::app
