#include "slm_updater/ble/sim/world.hpp"

namespace slm::ble::sim {

DefaultWorld make_default_world(SimBandOptions band_opts) {
    DefaultWorld w;
    w.world = std::make_shared<SimWorld>();
    w.band = std::make_shared<SimBand>(std::move(band_opts));
    w.world->add(std::make_shared<SimBystander>("Pixel 8", "5E:11:A0:3C:77:19", -41));
    w.world->add(w.band);
    w.world->add(std::make_shared<SimBystander>("", "7A:0C:52:E1:94:02", -77));
    w.world->add(std::make_shared<SimBystander>("LE-Bose QC45", "00:1B:66:A8:4F:3D", -93));
    return w;
}

}  // namespace slm::ble::sim
