#pragma once
// What a flash tells its caller while it runs: log lines, progress and the phase it is in.
//
// Threads: every callback is called on the worker thread, by the flash that owns the observer;
// the caller makes them safe to call from there (the window posts to its UI queue, the CLI
// takes its printer's lock). Any of them may be empty.
#include <functional>
#include <string>
#include <string_view>

namespace slm::dfu {

// Where a band stands, for a progress line.
enum class BandPhase {
    waiting,      // not started yet (several bands at once)
    connecting,   // first link, or the link to the bootloader
    entering,     // buttonless request: the band restarts into its bootloader
    searching,    // bootloader search
    init_packet,  // init packet transfer
    image,        // firmware image transfer
    resuming,     // reconnecting after a lost link
    verifying,    // waiting for the band's application
    testing,      // the function test of the band back in its application
    written,      // done (and back, when verified)
    failed,
};

// Stable key of a phase ("waiting", "connecting", …) for machine-readable output.
std::string_view phase_key(BandPhase p);

// Where a flash left its band, as far as the flash knows: what an interrupted run reports.
enum class BandLeft {
    untouched,      // nothing that changes it was asked of it: it runs its application as before
    in_bootloader,  // asked into its bootloader, or found there; the package is not all executed
    unconfirmed,    // the last image's final Execute went out, and whether it took was not seen
    written,        // every image of the package executed
};

// Stable key ("untouched", "bootloader", "unconfirmed", "written") for machine-readable output.
std::string_view band_left_key(BandLeft left);

struct FlashObserver {
    // One log line (UTF-8; may quote device names as received).
    std::function<void(const std::string& line)> on_log;
    // The image's written fraction, 0.0 to 1.0; a repeat of the last one is a sign of life.
    std::function<void(double fraction)> on_progress;
    // The flash has entered `phase`. The engine reports connecting, entering, searching,
    // init_packet and image; the resuming road adds resuming; a line adds the others.
    std::function<void(BandPhase phase)> on_phase;
};

}  // namespace slm::dfu
