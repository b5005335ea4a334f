#pragma once
// The operator's next step after a failed flash, picked from the error that ended it.
#include <exception>
#include <string>

#include "slm_updater/errors.hpp"

namespace slm::dfu {

// Pure core: `kind` is the error kind's short name ("DfuError", "BleError", …), `message`
// its text; `is_dfu` / `is_ble` tell whether the error is of the DFU client's or the BLE
// facility's own kind; `package_rejected` whether the bootloader refused the package itself
// (ErrorValue::package_rejected), which alone gets `package_hint()`. A DfuError that says the
// bootloader was not found gets the hint to wait for the band's own reset.
std::string recovery_hint_for(const std::string& kind, const std::string& message, bool is_dfu,
                              bool is_ble, bool package_rejected = false);

// The hint for a package that this band cannot take (refused by its bootloader, or failing
// its own check): choose another package.
std::string package_hint();

// Any error a flash can end with, as a value (an empty one gives the general hint). The
// package hint comes from the error's kind and refused DFU result alone, never from its text.
// Never throws.
std::string error_recovery_hint(const ErrorValue& error);

// The value of an error a flash ended with, its hint included: the converter of a flash's
// task (AsyncWorker::submit) and of each band of a line. Call it on the thread that caught `e`.
ErrorValue flash_error_value(std::exception_ptr e);

}  // namespace slm::dfu
