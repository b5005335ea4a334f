#include "slm_updater/ble/sim/demo_firmware.hpp"

#include <algorithm>
#include <cstring>

namespace slm::ble::sim {

namespace {
constexpr char kMagic[8] = {'S', 'L', 'M', 'D', 'E', 'M', 'O', '1'};
}

std::vector<std::uint8_t> encode_demo_header(const DemoFirmware& fw) {
    std::vector<std::uint8_t> h(DEMO_HEADER_SIZE, 0);
    std::memcpy(h.data(), kMagic, 8);
    std::memcpy(h.data() + 8, fw.version.data(), std::min<std::size_t>(fw.version.size(), 12));
    h[20] = static_cast<std::uint8_t>(fw.stream);
    h[21] = static_cast<std::uint8_t>(fw.frame_rate_hz & 0xff);
    h[22] = static_cast<std::uint8_t>(fw.frame_rate_hz >> 8);
    h[23] = fw.knows_power_off ? 1 : 0;
    return h;
}

std::optional<DemoFirmware> decode_demo_header(std::span<const std::uint8_t> image) {
    if (image.size() < DEMO_HEADER_SIZE || std::memcmp(image.data(), kMagic, 8) != 0)
        return std::nullopt;
    DemoFirmware fw;
    const char* v = reinterpret_cast<const char*>(image.data() + 8);
    fw.version.assign(v, strnlen(v, 12));
    if (image[20] > 1) return std::nullopt;
    fw.stream = static_cast<DemoFirmware::Stream>(image[20]);
    fw.frame_rate_hz = static_cast<std::uint16_t>(image[21] | (image[22] << 8));
    fw.knows_power_off = (image[23] & 1) != 0;
    return fw;
}

}  // namespace slm::ble::sim
