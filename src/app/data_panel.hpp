#pragma once
// STAND-IN until the data monitor panel lands: only what the command tab and the power-off
// flow use of it (`running`, `transitioning`, `cmd_queue`, `stop`), with the panel's names. It
// builds no widgets and runs no session.
//
// Threads: the UI thread's, like the panel.
#include <memory>
#include <mutex>
#include <string>

#include "slm_updater/monitor/session.hpp"

namespace slm::app {

class App;

// What a session shares with the panel; `stop_event` is the current session's flag.
struct MonitorData {
    std::mutex mu;
    std::shared_ptr<monitor::StopFlag> stop_event;
};

class DataMonitorPanel {
  public:
    DataMonitorPanel(App& owner, std::string parent_frame) : app(owner), parent(parent_frame) {
        _data->stop_event = std::make_shared<monitor::StopFlag>();
        _data->stop_event->set();  // idle: not running
    }

    // The current session's stop flag is clear.
    bool running() const {
        std::lock_guard lk(_data->mu);
        return !_data->stop_event->is_set();
    }
    // Not running, but the end of the last session has not been handled yet.
    bool transitioning() const { return !running() && _session_open; }
    void stop() {
        if (!running()) return;
        std::lock_guard lk(_data->mu);
        _data->stop_event->set();
    }

    App& app;
    std::string parent;
    std::shared_ptr<MonitorData> _data = std::make_shared<MonitorData>();
    std::shared_ptr<monitor::CommandQueue> cmd_queue;
    bool _session_open = false;
};

}  // namespace slm::app
