#pragma once
// The operator's next step after a failed flash, picked from the error that ended it.
#include <exception>
#include <optional>
#include <string>

#include "slm_updater/errors.hpp"

namespace slm::dfu {

// Pure core: the hint for an error of `kind` with what its thrower knew of its `cause` and, for
// a DfuError, the bootloader's refused request. A request that refused the package itself
// (DfuResult::refuses_package) alone gets `package_hint()` and `refused_band_state()` among the
// DFU client's errors; a flash whose outcome is unknown the hint to write it again; a
// DfuError whose bootloader was not heard after the entry gets the hint to wait for the band's
// own reset. Never reads a message.
std::string recovery_hint_for(ErrorKind kind, ErrorCause cause,
                              const std::optional<DfuResult>& result = std::nullopt);

// Pure core: the hint for an error that carries nothing but its text (a std::exception of the
// platform or a library, or the system's generic kind with no cause): the probe
// "{kind}: {message}" in ASCII lower case and the message itself are looked for the bootloader
// ("ブートローダ", "dfutarg", "bootloader"), then a DFU or timeout failure ("crc", "timeout",
// "dfu", "タイムアウト"), then a link failure ("connect", "gatt", "not found", "device", …).
std::string text_only_hint(ErrorKind kind, const std::string& message);

// The hint for a package that this band cannot take (refused by its bootloader, or failing
// its own check): choose another package.
std::string package_hint();
// Where a band stands after its bootloader refused an image: it waits in its bootloader and
// restarts by itself (its inactivity timer).
std::string refused_band_state();

// Any error a flash can end with, as a value (an empty one gives the general hint): the hint
// of its kind, cause and refused DFU request (`text_only_hint` for an error that carries only
// its text), led by the image it failed on for a package of several. Never throws.
std::string error_recovery_hint(const ErrorValue& error);

// The value of an error a flash ended with, its hint included: the converter of a flash's
// task (AsyncWorker::submit) and of each band of a line. Call it on the thread that caught `e`.
ErrorValue flash_error_value(std::exception_ptr e);

}  // namespace slm::dfu
