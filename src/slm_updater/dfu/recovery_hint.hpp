#pragma once
// The operator's next step after a failure, picked from the error that ended the operation.
// The window and solmara-cli each have their own words for it (the window's name its numbered
// steps, the CLI's its commands and options); both are chosen here, from one table.
#include <exception>
#include <optional>
#include <string>

#include "slm_updater/errors.hpp"

namespace slm::dfu {

// The next steps the hints tell apart. Several may share the window's words; the CLI's words
// are one per step.
enum class Advice {
    package_refused,  // the band cannot take this package: choose another
    // The band's bootloader refused this package: choose another; the band waits in its
    // bootloader and restarts by itself.
    refused_by_band,
    outcome_unknown,  // whether the band took the image is not known: write it again
    package_invalid,  // the file is no DFU package
    file,             // a file is missing or cannot be opened
    adapter_removed,  // the adapter was unplugged
    adapter_off,      // the adapter was switched off while in use: switch it on, see doctor
    adapter_unknown,  // the adapter asked for is not on this station
    station,          // the station's Bluetooth cannot work: see doctor
    record_store,     // the database of the line's records cannot be reached
    held,             // another program holds the device
    wait_reset,       // the band may wait unheard in its bootloader until it resets itself
    bootloader,       // the band waits in its bootloader: write it there
    power_cycle,      // a DFU failure: power the band again and write again
    connect_timeout,  // a connection attempt ran out of time
    not_found,        // the band was not heard
    in_bootloader,    // the band asked for waits in its bootloader: only a flash writes it
    link,             // a link failure
    cancelled,        // the operator stopped the operation
    general,          // nothing more is known
};

// Pure core: the step for an error of `kind` with what its thrower knew of its `cause` and, for
// a DfuError, the bootloader's refused request. A request that refused the package itself
// (DfuResult::refuses_package) is `refused_by_band` whatever else is known; a DfuError whose
// bootloader was not heard after the entry is `wait_reset`. Never reads a message.
Advice advice_for(ErrorKind kind, ErrorCause cause,
                  const std::optional<DfuResult>& result = std::nullopt);

// Pure core: the step for an error that carries nothing but its text (a std::exception of the
// platform or a library, or the system's generic kind with no cause): the probe
// "{kind}: {message}" in ASCII lower case and the message itself are looked for the bootloader
// ("ブートローダ", "dfutarg", "bootloader"), then a DFU or timeout failure ("crc", "timeout",
// "dfu", "タイムアウト"), then a link failure ("connect", "gatt", "not found", "device", …).
Advice text_only_advice(ErrorKind kind, const std::string& message);

// Any error as a value (an empty one is `general`): `text_only_advice` for an error that
// carries only its text, else `advice_for` its kind, cause and refused DFU request.
Advice error_advice(const ErrorValue& error);

// The window's hint for a step: the texts of the flash's recovery help, with the developer
// edition's step marks (they pass through config::T on display).
std::string window_hint(Advice advice);

// solmara-cli's hint for a step: what to run or change, in the CLI's own terms; empty for a
// cancellation, which the command reports itself.
std::string cli_hint(Advice advice);

// The window's hint for an error of `kind` and `cause` (window_hint of advice_for).
std::string recovery_hint_for(ErrorKind kind, ErrorCause cause,
                              const std::optional<DfuResult>& result = std::nullopt);

// The window's hint for an error that carries nothing but its text.
std::string text_only_hint(ErrorKind kind, const std::string& message);

// The window's hint for a package that this band cannot take (refused by its bootloader, or
// failing its own check): choose another package.
std::string package_hint();
// Where a band stands after its bootloader refused an image, in the window's and the CLI's
// hints alike: it waits in its bootloader and restarts by itself (its inactivity timer).
std::string refused_band_state();

// The window's hint for any error a flash can end with, led by the image it failed on for a
// package of several. Never throws.
std::string error_recovery_hint(const ErrorValue& error);

// solmara-cli's hint for any error a command can end with, led by the image it failed on for a
// package of several; empty for a cancellation. Never throws.
std::string cli_recovery_hint(const ErrorValue& error);

// The value of an error a flash ended with, the window's hint included: the converter of a
// flash's task (AsyncWorker::submit) and of each band of a line. Call it on the thread that
// caught `e`.
ErrorValue flash_error_value(std::exception_ptr e);

}  // namespace slm::dfu
