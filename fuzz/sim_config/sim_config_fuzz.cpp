// The simulated world's JSON configuration (solmara-cli --sim-config FILE): any text either
// builds a world or is refused with slm::Error.
#include <cstdint>
#include <string_view>

#include "slm_updater/ble/sim/config_json.hpp"
#include "slm_updater/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto w = slm::ble::sim::parse_world_config(
            std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.json");
        (void)w.band->advertisement();
    } catch (const slm::Error&) {
    }
    return 0;
}
