#pragma once
// The data monitor step: its start button and the band's power-off in the steps column, and
// the live view (DataMonitorPanel) in the side panel's monitor tab. UI thread only.
#include <memory>
#include <string>

#include "app/data_panel.hpp"
#include "app/services.hpp"
#include "app/window_model.hpp"

namespace slm::app {

class MonitorStep {
  public:
    // Builds the step's frame into `column`; the live view in the tab frame `tab` waits for
    // `build_panel`. The step answers the model's monitor requests (stop, offer, send), keeps
    // its start button held as the model says, and forgets a session on an abandoned worker.
    MonitorStep(Services& services, WindowModel& model, const std::string& tab,
                const std::string& column);
    MonitorStep(const MonitorStep&) = delete;
    MonitorStep& operator=(const MonitorStep&) = delete;

    // Builds the live view the first time its tab is shown (a start builds it too).
    void build_panel() { data_panel_->build(); }

  private:
    friend class test::WindowProbe;

    // Tells a running data monitor to stop (it logs its own line and disconnects on the
    // worker); `stopped` runs once the band has been let go.
    void stop_monitor(std::function<void()> stopped = nullptr);
    // Starts the data monitor on the selected device, or tells the operator to select one.
    void _maybe_open_data_monitor();
    void _open_data_monitor();
    void _shutdown_device();
    void _do_send_shutdown(const ble::BleDevice& device, const std::string& name);
    void _shutdown_done(const TaskHandle& handle);

    Services& services_;
    WindowModel& model_;
    // The live view; lives as long as the window.
    std::unique_ptr<DataMonitorPanel> data_panel_;
    std::string btn_monitor_, btn_power_off_;
};

}  // namespace slm::app
