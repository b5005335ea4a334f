// Init packets (the package's .dat, protobuf) as both readers take them: the simulated
// bootloader's own decoder (never throws: nullopt for a bad packet) and the DFU client's
// (throws InitPacketError only). A packet both accept re-encodes to one the client reads alike.
#include <cstdint>
#include <exception>
#include <span>

#include "slm_updater/ble/sim/bootloader_init_packet.hpp"
#include "slm_updater/dfu/init_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)slm::ble::sim::decode_init_packet(bytes);
    try {
        const slm::dfu::InitPacket p = slm::dfu::decode_init_packet(bytes);
        if (p.init) {
            const auto again = slm::dfu::decode_init_packet(slm::dfu::encode_init_packet(*p.init));
            if (!again.init || !(*again.init == *p.init)) std::terminate();
        }
    } catch (const slm::dfu::InitPacketError&) {
    }
    return 0;
}
