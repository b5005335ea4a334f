#pragma once
// The command tab: commands to the band. Every command takes the running data monitor's
// connection when there is one, else a one-shot connection to the selected device. UI thread
// only.
#include <string>

#include "app/shell.hpp"

namespace slm::app {

class CommandTab {
  public:
    // Builds the tab's widgets into the tab frame `tab`.
    CommandTab(Shell& shell, const std::string& tab);
    CommandTab(const CommandTab&) = delete;
    CommandTab& operator=(const CommandTab&) = delete;

    // Sends one command (checked first) and reports the outcome in the log and a box.
    void send_device_command(const ble::Bytes& data, const std::string& label);

  private:
    friend class test::WindowProbe;

    void _send_rate();
    void _cmd_done(const TaskHandle& handle, const std::string& label);

    Shell& shell;
    std::string rate_combo;
};

}  // namespace slm::app
