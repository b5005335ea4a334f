#pragma once
#include <memory>
#include <vector>

#include "slm_updater/ble/sim/band.hpp"
#include "slm_updater/ble/sim/sim_central.hpp"

namespace slm::ble::sim {

// The default surroundings: the band "Q7K-05-M220" in application mode, a phone heard more
// strongly than the band, a device without a name and one with a weak signal.
struct DefaultWorld {
    std::shared_ptr<SimWorld> world;
    std::shared_ptr<SimBand> band;                // the first band
    std::vector<std::shared_ptr<SimBand>> bands;  // every band, in the order given
};
DefaultWorld make_default_world(SimBandOptions band = {});
// The same surroundings with several bands (a production line or a service desk). The bands'
// addresses, and their bootloaders' addresses (address + 1), must all differ. The host has
// `adapters` adapters (SimWorld).
DefaultWorld make_world(std::vector<SimBandOptions> bands, int adapters = kSimAdapters);

}  // namespace slm::ble::sim
