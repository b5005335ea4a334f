#pragma once
// The writing step: flash, re-flash of a band waiting in its bootloader, the boot check by a
// re-scan, the help text. UI thread only; while a flash runs, the engine reports through the
// services' log and the step's progress function from the worker thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "app/window_model.hpp"

namespace slm::app {

class FlashStep {
  public:
    // Builds the step's frame into `column`. The step publishes the boot check to `model` and
    // holds the monitor's start button while it is due; it listens for the package, the
    // selection, busy and an abandoned worker.
    FlashStep(Services& services, WindowModel& model, const std::string& column);
    FlashStep(const FlashStep&) = delete;
    FlashStep& operator=(const FlashStep&) = delete;

  private:
    friend class test::WindowProbe;

    // The write button is enabled when nothing runs, the package is on disk and a device is
    // selected.
    void _update_flash_button();
    // The watchdog abandoned `handle`'s worker: the step forgets what it was waiting for.
    void abandoned(const TaskHandle& handle);
    void _on_flash();
    // Starts writing `zip`, the package the operator confirmed, to `device`; the caller has
    // checked the busy flag and the package.
    void _start_flash(const ble::BleDevice& device, const std::string& dev_name,
                      const std::filesystem::path& zip);
    void _on_flash_done(const TaskHandle& handle);
    void _on_rescan_reflash();
    void _on_reflash_scan_done(const TaskHandle& handle);
    void _verify_boot_scan();
    void _verify_boot_done(const TaskHandle& handle);
    // With the test chosen: the function test of the band the boot check heard, then the end of
    // the check.
    void _start_function_test(const dfu::DeviceEntry& band);
    void _function_test_done(const TaskHandle& handle);
    // The boot check has ended: the monitor's button is free, and the monitor starts when it
    // was asked for meanwhile.
    void end_boot_check();
    void _show_help();
    void set_flash_progress(double fraction);
    std::function<void(double)> progress_fn();

    Services& services_;
    WindowModel& model_;
    TaskHandle verify_scan_;    // the boot check's scan, while it may still run
    TaskHandle function_test_;  // the function test, while it may still run
    // Where the band of the last flash comes back in its application (lower-case addresses):
    // its own address, and for a band picked in its bootloader that address with the last byte
    // − 1. The boot check confirms only a device heard at one of them.
    std::vector<std::string> written_addresses_;
    std::string btn_flash_, btn_reflash_, btn_help_, flash_state_var_, flash_warn_var_, flash_prog_,
        flash_prog_var_, chk_test_, test_var_;
};

// "195.3 KB": bytes / 1024 with thousands separators and one decimal; "不明" without a size.
std::string package_size_text(std::optional<std::uintmax_t> bytes);

// The recovery help: the common steps and this operating system's tail.
std::string flash_help_text();

}  // namespace slm::app
