#pragma once
// `solmara-cli doctor`: the station's Bluetooth checked as a whole, each finding with what to
// do about it. The judgement is pure (a report in, findings out), so every case is tested
// without the system it describes.
#include <optional>
#include <string>
#include <vector>

#include "slm_updater/ble/station.hpp"

namespace slm::cli {

// The BlueZ daemon's version, as far as it can be known honestly: BlueZ 5.66 tells no version
// over D-Bus, so it comes from the program that owns org.bluez, asked with --version, or from
// the installed bluetoothd when the owner's program cannot be read.
struct DaemonVersion {
    std::optional<std::string> version;  // "5.66"
    std::string source;                  // how it was learned, or why it is unknown
};

struct Finding {
    enum class Level { ok, warning, problem };
    Level level = Level::ok;
    std::string check;  // "backend", "system_bus", "bluez", "bluez_version", "adapters", "adapter"
    std::string adapter;  // for "adapter": its name
    std::string text;     // what was found
    std::string advice;   // what to do; empty when nothing needs doing
};

struct Verdict {
    std::vector<Finding> findings;
    std::vector<std::string> usable;  // adapters a flash can use
    bool flash_can_start = false;
};

// Judges `r` (and the daemon's version) the way a flash would meet it.
Verdict judge_station(const ble::StationReport& r, const DaemonVersion& version);

// "5.66" from bluetoothd's --version output; nullopt when it does not look like a version.
std::optional<std::string> parse_daemon_version(const std::string& output);

}  // namespace slm::cli
