#pragma once
// The device step: the scan button, the device list, its selection and the name cache.
// UI thread only.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.hpp"

namespace slm::app {

// What the window says of a device the stack holds for another program (DeviceEntry::held): who
// holds it and what frees it.
std::string held_device_text(const DeviceEntry& e);

class DeviceList {
  public:
    // Builds the step's frame into `column`.
    DeviceList(Shell& shell, const std::string& column);
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    const std::string& frame() const { return frame_; }
    const std::vector<DeviceEntry>& entries() const { return devices; }
    std::optional<DeviceEntry> selected() const;
    // A scan's result replaces the list (names from earlier scans filled in, nothing selected).
    void show_scan(std::vector<DeviceEntry> found);
    void select(int index);
    void set_enabled(bool enabled);

  private:
    friend class test::WindowProbe;

    void _on_scan();
    void _on_scan_done(const TaskHandle& handle);
    std::vector<DeviceEntry>& _normalize_devices(std::vector<DeviceEntry>& entries);
    void _render_device_list();
    void _on_dev_select();

    Shell& shell;
    std::string frame_;
    std::vector<DeviceEntry> devices;
    std::map<std::string, std::string> _name_cache;
    std::string btn_scan, dev_list, sel_dev_var;
};

// The hint shown with a failed scan, for this operating system.
std::string scan_failure_hint();

}  // namespace slm::app
