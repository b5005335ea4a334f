#pragma once
// Choosing the BLE backend of a front end.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/ble/station.hpp"

namespace slm::ble {

// A central that has no radio behind it: every operation fails with a BleError that says
// no Bluetooth backend is available in this build.
std::unique_ptr<Central> make_unavailable_central();

// The system's default Bluetooth adapter (the Qt Bluetooth backend), or those `adapters`
// names (as CentralOptions::adapters); in a build without Qt, the unavailable central.
std::unique_ptr<Central> make_system_central(const std::vector<std::string>& adapters = {});

// What a front end's command line says of its radio.
struct CentralOptions {
    bool simulate = false;    // the simulated world instead of the system's adapters
    std::string sim_config;   // with `simulate`: the file describing the world; empty: the default
    double time_scale = 1.0;  // with `simulate`: protocol time runs this many times real time
    // The adapters to use, by name ("hci1"), or "all" for every adapter there is; empty: the
    // default adapter. Several make one central whose discovery hears on all of them
    // (AdapterGroup).
    std::vector<std::string> adapters;
};

// The central of a front end: the simulated world `options` describe, or the system's
// adapters. Sets the process's protocol time scale. Main thread, once, before any worker runs.
// Throws slm::Error when the simulated world's file does not build a world, and a BleError when
// an adapter asked for is not there (the message lists those that are).
std::unique_ptr<Central> make_central(const CentralOptions& options);

// The adapters `asked` names among those there are (`present`, in their order): every one for
// "all", the default (empty list) for none. Throws a BleError naming a missing adapter and listing
// those that are present. Pure.
std::vector<std::string> pick_adapters(const std::vector<std::string>& asked,
                                       const std::vector<std::string>& present);

// Reads the system's Bluetooth through the backend (loading its module, Qt's libraries with
// it). Main thread or worker, not the Qt thread; takes a few seconds at most.
StationReport system_station_report();

// Ends what the backends run on threads of their own (Qt's thread: its event loop, its objects
// and its QCoreApplication), waiting at most `wait`. Main thread of a front end, once its
// workers and centrals are gone, before main returns: the program's static objects, Qt's among
// them, are destroyed only after. False when something did not end in time and still runs: the
// process must then end without destroying its static objects (std::_Exit once its output is
// flushed). True at once when no backend thread was started.
bool end_backends(std::chrono::milliseconds wait);

// Whether this build has a backend for real adapters.
bool has_system_backend();
// The one line that says a build has none (only the simulated band exists).
std::string no_backend_note();

}  // namespace slm::ble
