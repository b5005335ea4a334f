#pragma once
// Seeded random faults for one flash of the simulated band: what the fault campaign and the
// fault soak inject. Every choice comes from the caller's generator, so a seed repeats.
#include <array>
#include <cstdint>
#include <random>

#include "slm_updater/ble/sim/band.hpp"

namespace slm::ble::sim {

// How wild the mix is.
struct FaultMix {
    int max_faults = 2;             // 1 to this many faults per flash
    int max_request_nth = 6;        // a request fault hits the 1st to this-many-th such request
    int never_advertises_odds = 4;  // 1 in this many "bootloader never advertises" picks sets it
    std::array<std::uint8_t, 5> opcodes{0x01, 0x03, 0x04, 0x06, 0x02};  // requests to hit
};

SimBandFaults random_faults(std::mt19937& rng, std::uint32_t init_size, std::uint32_t image_size,
                            const FaultMix& mix = {});

}  // namespace slm::ble::sim
