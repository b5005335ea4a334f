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
//     the written band back in its application heard_among(found, come_back_addresses(...),
//                                                          DeviceMode::application)
//     whether a selected band waits in DFU     in_bootloader(entry)
//     the band to re-flash after the flash of `address` failed
//                                              reflash_target(found, address)
//   and the CLI's commands state what the operator asked for as a BandRequest and resolve it
//   with `find_bands`. A device held for someone else (DeviceEntry::held) is never a band in
//   any mode: it is only named, when asked for by its address.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/dfu/scan.hpp"

namespace slm::dfu {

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
// a band just written may come back under another name. A held entry lives none.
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
// Where a written band comes back in its application: at `address`, the address it was written
// at, and, when it was written in its bootloader, at that address with its last byte − 1 (the
// nRF5 convention of locate_band, read backwards: no carry). The bonded road keeps the address
// itself, hence both. Lower case, `address` first; `address` alone when it is not an address.
// Pure.
std::vector<std::string> come_back_addresses(std::string_view address, bool in_bootloader);
// Whether `address` is where `band` comes back (come_back_addresses of its address, in its
// bootloader when it was picked there: DeviceEntry::is_dfu).
bool comes_back_at(std::string_view address, const DeviceEntry& band);
// The bootloader to re-flash after the flash of the device at `address` failed: that band's own
// bootloader when it is heard waiting (locate_band), else the strongest bootloader in range.
std::optional<DeviceEntry> reflash_target(const std::vector<DeviceEntry>& found,
                                          const std::string& address);

// Where the band an operator named by its address is now, in whatever life it is.
enum class BandState {
    application,  // heard at that address, not as a bootloader
    // Waiting in its bootloader: a bootloader's record (named "DfuTarg", or under the name a run
    // gave it, with the DFU service) at the address with its last byte + 1 (the nRF5
    // convention), or at the address itself (the bonded road keeps it).
    bootloader,
    held,  // held connected by someone else, at the address or as its "DfuTarg" at address + 1
    not_heard,
};

struct BandAt {
    BandState state = BandState::not_heard;
    DeviceEntry entry;  // the device heard or held (unset when not heard)
};

// The band at `address` among `found` (a scan's entries, held devices included as scan_devices
// gives them). A device heard counts before one held. Pure.
BandAt locate_band(const std::vector<DeviceEntry>& found, const std::string& address);

// What an operator asked for.
struct BandRequest {
    // The bands at these addresses, in this order (a band named twice counts once), each in
    // whatever life it is found (locate_band), except that with `mode` application a band
    // waiting in its bootloader is not taken. Empty: chosen by `mode`.
    std::vector<std::string> addresses;
    DeviceMode mode = DeviceMode::either;
    bool all = false;             // without addresses: every band in `mode`, not the strongest
    std::optional<int> min_rssi;  // with `all`: only bands heard at least this strongly
};

struct BandChoice {
    std::vector<DeviceEntry> bands;    // the devices to use: as asked, or strongest first
    std::vector<std::string> missing;  // addresses asked that were neither heard nor held
    // Addresses asked whose band waits in its bootloader, with the bootloader's entry (among
    // `bands` unless `mode` is application).
    std::vector<std::pair<std::string, DeviceEntry>> waiting;
    // Addresses asked whose band is held by someone else, with the device held; without
    // addresses, when no band was chosen, the bands held (each under its own address).
    std::vector<std::pair<std::string, DeviceEntry>> held;
};

// The request resolved against a scan (held devices included). Pure.
BandChoice choose_bands(const std::vector<DeviceEntry>& found, const BandRequest& request);

// Worker: asks the stack which devices it holds for someone else, scans and resolves the
// request. A band asked for that is held is not waited for (it does not advertise); a request
// with addresses ends its scan once every other band has been found in either life, and needs no
// scan when all are held; any other scans for the whole `seconds`, since the strongest is known
// only at the end. Every error of the scan passes through unchanged.
asio::awaitable<BandChoice> find_bands(ble::Central& central, BandRequest request, double seconds);

// The operator's texts of a choice, the same for every command:
// the band at `address` waits in its bootloader `boot`, and `flash` writes it (send, power-off,
// monitor);
std::string waiting_message(const std::string& address, const DeviceEntry& boot);
// the write log's line when `flash` found the band at `address` waiting in `boot`;
std::string found_waiting_line(const std::string& address, const DeviceEntry& boot);
// the band at `address` (or its bootloader) is held by someone else, and what frees it.
std::string held_message(const std::string& address, const DeviceEntry& held);
// the band at `address` was not heard by the scan.
std::string not_heard_message(const std::string& address);

// Why a command gets no band: the operator's text and what it says of the band (ErrorCause::
// in_bootloader, held_elsewhere or not_found).
struct NoBand {
    std::string message;
    ErrorCause cause = ErrorCause::not_found;
};

// For a command that needs one band in its application (send, power-off, monitor): why the
// choice gives none, first the bands asked for that wait or are held, then those not heard;
// `no_band` when nothing was asked and nothing heard (a held band is named after it). nullopt
// when the choice has a band.
std::optional<NoBand> no_application_band(const BandChoice& c, const BandRequest& request,
                                          const std::string& no_band);

}  // namespace slm::dfu
