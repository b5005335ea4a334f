/*
 * Builds the default simulated surroundings, with the bands set among three bystanders, and
 * returns the world along with handles to the very band objects it contains.
 */
#include "slm_updater/ble/sim/world.hpp"

namespace slm::ble::sim {

DefaultWorld make_default_world(SimBandOptions band_opts) {
    std::vector<SimBandOptions> bands;
    bands.push_back(std::move(band_opts));
    return make_world(std::move(bands));
}

DefaultWorld make_world(std::vector<SimBandOptions> bands, int adapters) {
    DefaultWorld w;
    w.world = std::make_shared<SimWorld>(adapters);
    for (auto& o : bands) w.bands.push_back(std::make_shared<SimBand>(std::move(o)));
    // With an empty list `band` stays null, and only the bystanders are added.
    if (!w.bands.empty()) w.band = w.bands.front();
    w.world->add(std::make_shared<SimBystander>("Pixel 8", "5E:11:A0:3C:77:19", -41));
    // The order of adding is the order in which a scan visits peripherals, so the phone comes
    // before the bands.
    for (auto& b : w.bands) w.world->add(b);
    w.world->add(std::make_shared<SimBystander>("", "7A:0C:52:E1:94:02", -77));
    w.world->add(std::make_shared<SimBystander>("LE-Bose QC45", "00:1B:66:A8:4F:3D", -93));
    return w;
}

}  // namespace slm::ble::sim
