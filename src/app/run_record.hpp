#pragma once
// The window's run record and its kept settings.
//
// After every write from the window, written or failed, one record of the command line's kind
// (cli/run_report.hpp: the same fields, JSON lines or CSV) is appended to the file the operator
// chose, so that a station using the window keeps the same per-band record as a line. The
// choice is kept in the window's settings file between runs.
//
// Threads: UI thread (the records are small; a write is one append and a sync).
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/run_report.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
#include "slm_updater/errors.hpp"

namespace slm::app {

// What the writing step knows of one write when it has ended.
struct WriteOutcome {
    std::string address, name;  // the band as picked
    std::string adapter;        // the central's description
    std::filesystem::path package;
    double seconds = 0;  // protocol time from the start to the end
    std::optional<ErrorValue> error;
    // What the engine left on the band (see SecureDFU::image_outcomes).
    std::vector<dfu::SecureDFU::ImageOutcome> images;
    std::optional<std::uint32_t> softdevice, bootloader;
};

// The record of `w`, ended at `when` (UTC in the record). The package is read for its version
// and its application's SHA-256; a package that cannot be read leaves them empty.
cli::RunRecord run_record(const WriteOutcome& w, std::time_t when);

// The settings the window keeps between runs.
struct WindowSettings {
    std::optional<std::filesystem::path> report;  // the run record's file, when one is kept
};

// Where the settings live: $XDG_CONFIG_HOME (or ~/.config)/solmara-updater/settings.json;
// %APPDATA%\Solmara\settings.json on Windows. Empty when neither is known.
std::filesystem::path default_settings_file();
// A missing or unreadable file gives the defaults.
WindowSettings load_settings(const std::filesystem::path& file);
// The system's reason when the file could not be written.
std::optional<std::string> save_settings(const std::filesystem::path& file,
                                         const WindowSettings& settings);

}  // namespace slm::app
