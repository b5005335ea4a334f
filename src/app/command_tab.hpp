#pragma once
// The command tab: commands to the band. Every command takes the running data monitor's
// connection when there is one, else a one-shot connection to the selected device. UI thread
// only.
#include <deque>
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

    // What a command does to the band's vibration once it went out.
    enum class Vibration { unchanged, on, off };
    struct Sent {
        std::string label;
        Vibration vibration = Vibration::unchanged;
    };

    // Sends one command (checked first) and reports the outcome in the log, a box and the tab's
    // result lines.
    void send_device_command(const ble::Bytes& data, const std::string& label);
    void _send_rate();
    void _cmd_done(const TaskHandle& handle, const Sent& sent);
    // The monitor's link wrote, failed or dropped the oldest commands it carries.
    void monitor_reported(monitor::SessionEvent event, std::size_t count);
    // The result lines: the last command's outcome, and the vibration after `sent` went out.
    void show_result(const std::string& text);
    void went_out(const Sent& sent);

    Services& services_;
    WindowModel& model_;
    std::string parent_;
    std::string rate_combo_;
    std::string result_var_ = "slm_cmd_result_var", vibration_var_ = "slm_cmd_vibration_var";
    std::string vibration_label_;
    // Commands queued on the monitor's link whose outcome has not come yet, oldest first.
    std::deque<Sent> on_monitor_;
    bool built_ = false;
};

}  // namespace slm::app
