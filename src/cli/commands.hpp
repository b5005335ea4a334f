#pragma once
// Commands of solmara-cli. Each takes the parsed options and writes to `out` / `err`;
// the return value is the exit status.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/ble/sim/band.hpp"

namespace slm::cli {

struct Options {
    bool simulate = false;
    bool json = false;
    double seconds = 6.0;
    double time_scale = 1.0;  // protocol time factor of the simulated world
    std::string device;      // --device ADDR (flash, send, power-off)
    std::string sim_config;  // --sim-config FILE (with --simulate)
    std::string command;
    std::vector<std::string> positional;  // arguments after the command
};

struct Backend {
    std::unique_ptr<ble::Central> central;
    std::shared_ptr<ble::sim::SimBand> band;  // the simulated band, when simulating
};
// Throws slm::Error when --sim-config names a file that does not build a world.
Backend make_backend(const Options& o);

int cmd_scan(const Options& o, std::ostream& out, std::ostream& err);
int cmd_check(const Options& o, std::ostream& out, std::ostream& err);
int cmd_flash(const Options& o, std::ostream& out, std::ostream& err);
int cmd_send(const Options& o, std::ostream& out, std::ostream& err);
int cmd_power_off(const Options& o, std::ostream& out, std::ostream& err);

// Runs one command line (without the program name); returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace slm::cli
