#pragma once
// Several bands written at once (a production line or a service desk): each band gets its own
// SecureDFU engine, whose bootloader search finds only that band's bootloader; a transfer whose
// link drops can go on after reconnecting to the bootloader; a written band can be checked for
// coming back in its application.
//
// Threads: everything runs on the worker's event loop; the observer's callbacks are called on
// that thread, each with the address of the band it concerns (as the band was picked).
// Cancelling the operation stops the bands in progress (their links are closed) and starts no
// further band.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "slm_updater/band_test.hpp"
#include "slm_updater/ble/central.hpp"
#include "slm_updater/dfu/flash_observer.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
#include "slm_updater/errors.hpp"

namespace slm::dfu {

// When no number of bands at once is asked for and the adapter does not tell its limit (BlueZ
// does not): the links that common laptop and USB controllers hold alongside the discovery
// that the bootloader search and the boot check need.
inline constexpr int DEFAULT_PARALLEL = 4;

// The most bands at once on each adapter of `central`: its adapters' least limit, else
// DEFAULT_PARALLEL.
int default_parallel(const ble::Central& central);

// A written band's function test: on the worker, through the adapter the band was written
// through, on the band as heard back in its application. Its failure is its verdict (it throws
// only a cancellation).
using BandTestFn =
    std::function<asio::awaitable<BandTestResult>(ble::Central& adapter, const DeviceEntry& back)>;

struct LineOptions {
    int parallel = DEFAULT_PARALLEL;  // bands in progress at the same time on each adapter
    int resume = 0;                   // reconnections per band after a link lost mid-transfer
    bool verify = false;              // after the write, wait for the band's application
    double verify_timeout = 30.0;
    double reconnect_timeout = 30.0;
    // Each band's bootloader search starts at the buttonless answer and ends its passes at the
    // band's own bootloader (SecureDFU::set_quick_search); the window keeps its timings.
    bool quick_search = false;
    // Each band's receipt interval and the largest MTU its packets are cut for
    // (SecureDFU::set_receipt_interval, set_max_mtu; unset: the link's MTU).
    int prn = PRN_DEFAULT;
    std::optional<int> max_mtu;
    // Each band's bootloader is asked to advertise under a name of its own (the band's place
    // in the run, from 1, after this tag: line_bootloader_name) and is found by it
    // (SecureDFU::set_bootloader_name); a band that refuses is found by address. Empty: no
    // name is asked for.
    std::string bootloader_tag;
    // After the write (and the wait for the band's application, which a test implies), each
    // band's function test; empty: none.
    BandTestFn test;
};

// A tag for one run's bootloader names: "DFU" and four random hex digits, so that the runs of
// stations side by side hardly ever share one.
std::string new_bootloader_tag();
// "{tag}-", what every bootloader name of the run begins with; the tag is cut to 8 bytes, so
// that a name stays within the 20 bytes a bootloader takes.
std::string line_bootloader_prefix(const std::string& tag);
// The prefix and the index ("DFU7F3A-12").
std::string line_bootloader_name(const std::string& tag, std::size_t index);

struct BandOutcome;

// What a line reports, each callback with the address of the band it concerns (as the band
// was picked); as FlashObserver otherwise. `on_done` has each band's outcome as the band ends
// (a band stopped by a cancellation included), before the next band starts on its runner.
struct LineObserver {
    std::function<void(const std::string& address, const std::string& line)> on_log;
    std::function<void(const std::string& address, double fraction)> on_progress;
    std::function<void(const std::string& address, BandPhase phase)> on_phase;
    std::function<void(const BandOutcome& outcome)> on_done;
};

struct BandOutcome {
    DeviceEntry band;     // as picked
    std::string adapter;  // the adapter it was written through (empty: the unnamed default)
    bool ok = false;
    std::optional<ErrorValue> error;  // the failure, when not ok (its hint included)
    double seconds = 0;               // protocol time from the band's start to its end
    int resumes = 0;                  // reconnections used
    std::optional<DeviceEntry> back;  // the band in its application, when verified
    // The function test's verdict, when the band was written and tested. A band that fails its
    // test stays `ok` (it was written); the line counts it as failed.
    std::optional<BandTestResult> test;
    // The package's images the band took (or refused as already running), in writing order,
    // and its SoftDevice (FWID) and bootloader version afterwards when this flash wrote them.
    std::vector<SecureDFU::ImageOutcome> images;
    std::optional<std::uint32_t> softdevice, bootloader;
    // Where the band was left (SecureDFU::band_left; a band picked in its bootloader is there
    // from the start). A band the line never started stays untouched.
    BandLeft left = BandLeft::untouched;
};

// Writes `package` to `device` with `engine`; when the link to the bootloader is lost in the
// middle of the transfer (LinkLostError), reconnects to that bootloader and goes on from what
// it reports, up to `resume` times, reporting the resuming phase to the engine's observer.
// `resumes` counts the reconnections made. Errors as flash_package.
asio::awaitable<void> flash_resuming(SecureDFU& engine, std::filesystem::path package,
                                     ble::BleDevice device, int resume, double reconnect_timeout,
                                     int& resumes);

// Discovers until the band flashed as `band` advertises its application (at its address; for
// a band picked in its bootloader, at that address − 1 or the address itself), at most
// `timeout` seconds. nullopt when it never does.
asio::awaitable<std::optional<DeviceEntry>> wait_for_application(ble::Central& central,
                                                                 const DeviceEntry& band,
                                                                 double timeout);

// Writes `package` to every band and returns one outcome per band in the order given. Each band
// is written through the adapter of `central` that its entry names (DeviceEntry::adapter: the one
// that heard it best; the first adapter for a band of none), at most `o.parallel` at once on each
// adapter; its bootloader is looked for on that adapter too. Failures of single bands are
// outcomes, not errors: a band whose adapter disappeared fails with a reason that names the
// adapter, and the other adapters' bands go on. Only a cancellation leaves as an error.
asio::awaitable<std::vector<BandOutcome>> flash_bands(ble::Central& central,
                                                      std::filesystem::path package,
                                                      std::vector<DeviceEntry> bands, LineOptions o,
                                                      LineObserver observer);

}  // namespace slm::dfu
