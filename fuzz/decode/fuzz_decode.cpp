// libFuzzer target: one notification of the band's stream through the decoder. It must never
// throw, never read outside the bytes, and keep its own invariants.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "slm_updater/monitor/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace slm::monitor;
    const std::span<const std::uint8_t> bytes(data, size);
    const Decoded d = decode_notification(bytes);
    // Every notification gives a display text; other bytes give exactly one raw packet.
    if (d.display.empty()) std::abort();
    SensorPacket merged;
    for (const auto& p : d.packets) {
        if (p.empty()) std::abort();
        merged.merge(p);
    }
    if (!(merged == d.merged)) std::abort();
    if (d.merged.bin && (d.packets.size() != 1 || d.merged.bin->size() != size)) std::abort();
    for (const auto& p : d.packets)
        for (auto key : p.keys())
            if (const auto* v = p.section(key))
                for (const auto& n : *v) {
                    // Every number read is finite: beyond a real's range it is clamped.
                    if (!std::isfinite(as_double(n))) std::abort();
                    (void)format_number(n), (void)format_number_fixed2(n);
                }
    return 0;
}
