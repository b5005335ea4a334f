#pragma once
// Which devices of a scan are bands, and which of them a front end takes: the one place that
// knows the maker's name prefix, the bootloader's look and the strongest-first rule.
//
// Contract for callers (the CLI's commands, the window's steps):
// - `found` is a scan's list as scan_devices gives it, strongest first; every function here
//   keeps that order, so the first match is the strongest one heard.
// - Everything is a pure function of its arguments (any thread) except `find_bands`, which
//   runs on the worker like every BLE operation.
// - What a window step takes from here:
//     the band to re-flash in its bootloader   strongest_band(found, DeviceMode::bootloader)
//     the written band back in its application heard_among(found, written, DeviceMode::application)
//     whether a selected band waits in DFU     in_bootloader(entry)
//   and the CLI's commands state what the operator asked for as a BandRequest and resolve it
//   with `find_bands`.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/dfu/scan.hpp"

namespace slm {

// Every band in its application advertises a name that begins with this ("Q7K-05-M220").
inline constexpr std::string_view BAND_NAME_PREFIX = "Q7K";

// Which of a band's two lives a front end looks for.
enum class DeviceMode {
    application,  // running its firmware, named BAND_NAME_PREFIX…
    bootloader,   // waiting in its bootloader: a bootloader's record, or named "DfuTarg"
    either,
};

// Whether the entry is a device waiting in its bootloader (whatever its name prefix).
bool in_bootloader(const DeviceEntry& e);
// Whether the entry lives the life `mode` names, by its record alone (no name prefix asked):
// a band just written may come back under another name.
bool in_mode(const DeviceEntry& e, DeviceMode mode);
// Whether the entry is a band in `mode`: in its bootloader, or named BAND_NAME_PREFIX… and
// running its application.
bool is_band(const DeviceEntry& e, DeviceMode mode);
// Addresses compare without regard to case.
bool same_address(std::string_view a, std::string_view b);

// The strongest band in `mode`, if any was heard.
std::optional<DeviceEntry> strongest_band(const std::vector<DeviceEntry>& found, DeviceMode mode);
// The strongest entry at one of `addresses` that is `in_mode`.
std::optional<DeviceEntry> heard_among(const std::vector<DeviceEntry>& found,
                                       const std::vector<std::string>& addresses, DeviceMode mode);

// What an operator asked for.
struct BandRequest {
    // The devices at these addresses, in this order (an address given twice counts once),
    // whatever they are. Empty: chosen by `mode`.
    std::vector<std::string> addresses;
    DeviceMode mode = DeviceMode::either;
    bool all = false;             // without addresses: every band in `mode`, not the strongest
    std::optional<int> min_rssi;  // with `all`: only bands heard at least this strongly
    // An address given is used as it stands, without a scan (its device unnamed).
    bool unheard_address = false;
};

struct BandChoice {
    std::vector<DeviceEntry> bands;
    std::vector<std::string> missing;  // addresses given that the scan did not hear
};

// The request resolved against a scan.
BandChoice choose_bands(const std::vector<DeviceEntry>& found, const BandRequest& request);

// A device known by its address alone: unnamed, no RSSI, in its application.
DeviceEntry entry_at(const std::string& address);

// Worker: scans and resolves the request (no scan for a request with addresses and
// `unheard_address`). A request with addresses ends its scan once every one has been heard;
// any other scans for the whole `seconds`, since the strongest is known only at the end.
// Every error of the scan passes through unchanged.
asio::awaitable<BandChoice> find_bands(ble::Central& central, const BandRequest& request,
                                       double seconds);

}  // namespace slm
