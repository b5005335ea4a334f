#pragma once
#include <memory>

#include "slm_updater/ble/sim/band.hpp"
#include "slm_updater/ble/sim/sim_central.hpp"

namespace slm::ble::sim {

// The default surroundings: the band "Q7K-05-M220" in application mode, a phone heard more
// strongly than the band, a device without a name and one with a weak signal.
struct DefaultWorld {
    std::shared_ptr<SimWorld> world;
    std::shared_ptr<SimBand> band;
};
DefaultWorld make_default_world(SimBandOptions band = {});

}  // namespace slm::ble::sim
