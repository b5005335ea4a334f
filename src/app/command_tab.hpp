#pragma once
// The command tab: commands to the band. Every command takes the running data monitor's
// connection when there is one, else a one-shot connection to the selected device. UI thread
// only.
#include <string>

#include "app/services.hpp"
#include "app/window_model.hpp"

namespace slm::app {

class CommandTab {
  public:
    // The tab in the tab frame `tab`; its widgets wait for `build`.
    CommandTab(Services& services, WindowModel& model, std::string tab);
    // Builds the tab's widgets the first time the tab is shown; later calls do nothing.
    void build();
    CommandTab(const CommandTab&) = delete;
    CommandTab& operator=(const CommandTab&) = delete;

  private:
    friend class test::WindowProbe;

    // Sends one command (checked first) and reports the outcome in the log and a box.
    void send_device_command(const ble::Bytes& data, const std::string& label);
    void _send_rate();
    void _cmd_done(const TaskHandle& handle, const std::string& label);

    Services& services_;
    WindowModel& model_;
    std::string parent_;
    std::string rate_combo_;
    bool built_ = false;
};

}  // namespace slm::app
