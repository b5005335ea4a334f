#pragma once
// Writes small Nordic DFU packages for the flash tests: a demo image for the simulated band
// and the init packet that describes it, zipped with libzip.
#include <zip.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "slm_updater/ble/sim/demo_firmware.hpp"
#include "slm_updater/dfu/init_command.hpp"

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
    int err = 0;
    zip_t* za = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    auto add = [&](const char* name, const void* data, std::size_t n) {
        zip_source_t* src = zip_source_buffer(za, data, n, 0);
        if (!src || zip_file_add(za, name, src, ZIP_FL_OVERWRITE) < 0)
            throw std::runtime_error(zip_strerror(za));
    };
    add("manifest.json", manifest.data(), manifest.size());
    add("app.dat", init.data(), init.size());
    add("app.bin", image.data(), image.size());
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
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
