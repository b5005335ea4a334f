#pragma once
// Writes small Nordic DFU packages for the flash tests: a demo image for the simulated band
// and the init packet that describes it, zipped with libzip.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "slm_updater/ble/sim/demo_firmware.hpp"
#include "slm_updater/dfu/init_command.hpp"
#include "slm_updater/dfu/package_writer.hpp"

namespace slm::dfu::testing {

inline std::vector<std::uint8_t> demo_image(const std::string& version, std::size_t size,
                                            std::uint32_t seed = 7) {
    ble::sim::DemoFirmware fw;
    fw.version = version;
    std::vector<std::uint8_t> img = ble::sim::encode_demo_header(fw);
    std::uint32_t x = seed ? seed : 1;
    while (img.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        img.push_back(static_cast<std::uint8_t>(x));
    }
    return img;
}

inline std::vector<std::uint8_t> init_packet_for(const std::vector<std::uint8_t>& image,
                                                 std::uint32_t fw_version) {
    return encode_init_packet(make_application_init_command(image, fw_version, 52, {0x0101}));
}

inline void write_package(const std::filesystem::path& path, const std::vector<std::uint8_t>& init,
                          const std::vector<std::uint8_t>& image) {
    const std::string manifest = nlohmann::json{
        {"manifest",
         {{"application", {{"bin_file", "app.bin"}, {"dat_file", "app.dat"}}},
          {"dfu_version", 0.5}}}}.dump();
    const auto m =
        std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());
    write_zip(path, {{"manifest.json", m}, {"app.dat", init}, {"app.bin", image}});
}

// A package of a demo image of `version` ("2.5.0") and `size` bytes in `dir`.
inline std::filesystem::path make_package(const std::filesystem::path& dir,
                                          const std::string& version, std::size_t size,
                                          std::uint32_t fw_version, std::uint32_t seed = 7) {
    const auto img = demo_image(version, size, seed);
    const auto path = dir / ("pkg_" + version + "_" + std::to_string(size) + ".zip");
    write_package(path, init_packet_for(img, fw_version), img);
    return path;
}

}  // namespace slm::dfu::testing
