#pragma once
// The device step: the scan button, the device list, its selection and the name cache.
// UI thread only.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "app/window_model.hpp"

namespace slm::app {

// What the window says of a device the stack holds for another program (DeviceEntry::held): who
// holds it and what frees it.
std::string held_device_text(const dfu::DeviceEntry& e);

class DeviceList {
  public:
    // Builds the step's frame into `column`. The list and its selection go to `model`; the step
    // answers the model's requests to show a scan's result and to select an entry.
    DeviceList(Services& services, WindowModel& model, const std::string& column);
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // The list shows LIST_ROWS rows, and gives up rows (down to MIN_LIST_ROWS) when the column
    // is `over` px taller than the window; a negative `over` is room to take rows back. True when
    // the rows changed.
    static constexpr int LIST_ROWS = 6, MIN_LIST_ROWS = 3;
    bool fit_rows(int over);

  private:
    friend class test::WindowProbe;

    // A scan's result replaces the list (names from earlier scans filled in, nothing selected).
    void show_scan(std::vector<dfu::DeviceEntry> found);
    void select(int index);
    void set_enabled(bool enabled);
    void _on_scan();
    void _on_scan_done(const TaskHandle& handle);
    std::vector<dfu::DeviceEntry>& _normalize_devices(std::vector<dfu::DeviceEntry>& entries);
    void _render_device_list();
    void _on_dev_select();

    Services& services_;
    WindowModel& model_;
    std::vector<dfu::DeviceEntry> devices_;
    std::map<std::string, std::string> name_cache_;
    std::string btn_scan_, dev_list_, sel_dev_var_;
};

// The hint shown with a failed scan, for this operating system.
std::string scan_failure_hint();

}  // namespace slm::app
