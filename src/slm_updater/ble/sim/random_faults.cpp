/*
 * Builds one SimBandFaults by drawing one or more faults from the caller's generator and writing
 * them into the same struct. Kinds can repeat between rounds, and a later draw then overwrites the
 * earlier one, so fewer faults than rounds may remain.
 */
#include "slm_updater/ble/sim/random_faults.hpp"

namespace slm::ble::sim {

SimBandFaults random_faults(std::mt19937& rng, std::uint32_t init_size, std::uint32_t image_size,
                            const FaultMix& mix) {
    // Both bounds are inclusive, and hi must not be below lo. An init_size or image_size of 0
    // would therefore break the offset draw, as would never_advertises_odds below 1.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    SimBandFaults f;
    const int n = pick(1, mix.max_faults);
    for (int i = 0; i < n; ++i) {
        // One draw in five targets object 0x01, the rest 0x02.
        const std::uint8_t object = pick(0, 4) == 0 ? 0x01 : 0x02;
        const std::uint32_t size = object == 0x01 ? init_size : image_size;
        const auto offset = static_cast<std::uint32_t>(pick(0, static_cast<int>(size) - 1));
        // Drawn even when the chosen kind ignores it; braces fix the order of the three draws, so
        // moving them changes what a seed yields.
        const RequestFault rq{mix.opcodes[pick(0, 4)], pick(1, mix.max_request_nth), pick(1, 3)};
        switch (pick(0, 7)) {
            case 0:
                f.drop_after_bytes = pick(0, static_cast<int>(init_size + image_size));
                break;
            case 1:
                f.drop_at_request = rq;
                break;
            case 2:
                f.no_response = rq;
                break;
            case 3:
                f.lose_packet = PacketFault{object, offset, pick(1, 4)};
                break;
            case 4:
                f.corrupt_byte = PacketFault{object, offset, pick(1, 4)};
                break;
            case 5:
                f.lose_receipt = ReceiptFault{pick(1, 8), pick(1, 4)};
                break;
            case 6:
                f.stays_in_bootloader_after_failure = true;
                break;
            case 7:
                f.bootloader_never_advertises = pick(0, mix.never_advertises_odds - 1) == 0;
                break;
        }
    }
    return f;
}

}  // namespace slm::ble::sim
