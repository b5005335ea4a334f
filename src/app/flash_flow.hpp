#pragma once
// The writing step: flash, re-flash of a band waiting in its bootloader, the boot check by a
// re-scan, the help text. UI thread only; while a flash runs, the engine reports through the
// services' log and the step's progress function from the worker thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/flash_figures.hpp"
#include "app/run_record.hpp"
#include "app/services.hpp"
#include "app/window_model.hpp"
#include "slm_updater/dfu/flash_observer.hpp"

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
    // What the engine of the write `write_` reports through (called on the worker).
    dfu::FlashObserver observer();
    // The figures line and the bar as the write's figures say, now and every half second.
    void show_figures();
    void tick_figures(unsigned write);
    // The bar moves on its own while no image byte moves.
    void set_bar_moving(bool moving);
    // The write has ended: its figures stop (a written package leaves its summary).
    void end_figures(bool written);
    // Appends the ended write's record to the run record's file, when one is chosen.
    void record_write(const std::optional<ErrorValue>& error);

    Services& services_;
    WindowModel& model_;
    TaskHandle verify_scan_;    // the boot check's scan, while it may still run
    TaskHandle function_test_;  // the function test, while it may still run
    // Where the band of the last flash comes back in its application (lower-case addresses):
    // its own address, and for a band picked in its bootloader that address with the last byte
    // − 1. The boot check confirms only a device heard at one of them.
    std::vector<std::string> written_addresses_;
    // The last flash's band was picked waiting in its bootloader: only then may a re-flash take
    // another bootloader than the band's own (the strongest in range).
    bool picked_in_bootloader_ = false;
    // The band the last flash's record names (address, name): the band as picked, and for a
    // re-flash through its bootloader still the band the first attempt was made on.
    std::pair<std::string, std::string> record_band_;
    // Set by the re-flash for the start it makes: the band its record names.
    std::optional<std::pair<std::string, std::string>> reflash_of_;
    // The package the band's bootloader refused: the re-flash button stays hidden until another
    // package is chosen.
    std::optional<std::filesystem::path> refused_package_;
    // Shows the re-flash button beside the write button (where it is not shown yet).
    void show_reflash_button();
    std::string btn_flash_, btn_reflash_, btn_help_, flash_state_var_, flash_warn_var_, flash_prog_,
        flash_prog_var_, flash_figures_var_, chk_test_, test_var_;
    // The running write's figures; every write (and its end) takes a new number, and reports
    // of another write change nothing.
    std::optional<FlashFigures> figures_;
    unsigned write_ = 0;
    bool bar_moving_ = false;
    // The running write's outcome as its end makes it (for the run record).
    std::function<WriteOutcome(std::optional<ErrorValue>)> writing_;
};

// "195.3 KB": bytes / 1024 with thousands separators and one decimal; "不明" without a size.
std::string package_size_text(std::optional<std::uintmax_t> bytes);

// The recovery help: the common steps and this operating system's tail.
std::string flash_help_text();

}  // namespace slm::app
