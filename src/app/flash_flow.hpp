#pragma once
// The writing step: flash, re-flash of a band waiting in its bootloader, the boot check by a
// re-scan, the help text. UI thread only; while a flash runs, the engine reports through the
// shell's log and the step's progress function from the worker thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.hpp"

namespace slm::app {

class FlashStep {
  public:
    // Builds the step's frame into `column`.
    FlashStep(Shell& shell, const std::string& column);
    FlashStep(const FlashStep&) = delete;
    FlashStep& operator=(const FlashStep&) = delete;

    const std::string& frame() const { return frame_; }
    // The write button is enabled when nothing runs, the package is on disk and a device is
    // selected.
    void _update_flash_button();
    // While an operation runs.
    void disable_flash_button();
    // A boot check is due: the data monitor starts after it. True when one is.
    bool defer_monitor();
    // The watchdog abandoned `handle`'s worker: the step forgets what it was waiting for.
    void abandoned(const TaskHandle& handle);

  private:
    friend class test::WindowProbe;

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
    void _show_help();
    void set_flash_progress(double fraction);
    std::function<void(double)> progress_fn();

    Shell& shell;
    std::string frame_;
    bool _verify_after_flash = false;
    bool _pending_monitor = false;
    TaskHandle _verify_scan;  // the boot check's scan, while it may still run
    // Where the band of the last flash comes back in its application (lower-case addresses):
    // its own address, and for a band picked in its bootloader that address with the last byte
    // − 1. The boot check confirms only a device heard at one of them.
    std::vector<std::string> _written_addresses;
    std::string btn_flash, btn_reflash, btn_help, flash_state_var, flash_warn_var, flash_prog,
        flash_prog_var;
};

// "195.3 KB": bytes / 1024 with thousands separators and one decimal; "不明" without a size.
std::string package_size_text(std::optional<std::uintmax_t> bytes);

// The recovery help: the common steps and this operating system's tail.
std::string flash_help_text();

}  // namespace slm::app
