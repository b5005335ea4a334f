#pragma once
// Writes small Nordic DFU packages for the flash tests: a demo image for the simulated band
// and the init packet that describes it, zipped with libzip.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "slm_updater/ble/sim/bootloader_init_packet.hpp"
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
    return dfu::encode_init_packet(
        dfu::make_application_init_command(image, fw_version, 52, {0x0101}));
}

inline void write_package(const std::filesystem::path& path, const std::vector<std::uint8_t>& init,
                          const std::vector<std::uint8_t>& image) {
    const std::string manifest = nlohmann::json{
        {"manifest",
         {{"application", {{"bin_file", "app.bin"}, {"dat_file", "app.dat"}}},
          {"dfu_version", 0.5}}}}.dump();
    const auto m =
        std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());
    dfu::write_zip(path, {{"manifest.json", m}, {"app.dat", init}, {"app.bin", image}});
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

// A SoftDevice image of `size` bytes (at least the information structure's end) whose
// information structure names `fwid` and `version` (major * 1000000 + …).
inline std::vector<std::uint8_t> softdevice_image(std::size_t size, std::uint16_t fwid,
                                                  std::uint32_t version, std::uint32_t seed = 3) {
    auto img = demo_image("sd", size, seed);
    ble::sim::write_softdevice_info(img, fwid, version);
    return img;
}

// A package of the given images (each: manifest section, init packet, image), members named
// after their sections; a "softdevice_bootloader" section carries info_read_only_metadata with
// `sd_size` and the rest as bl_size.
struct SectionImage {
    std::string section;
    std::vector<std::uint8_t> init, image;
    std::uint32_t sd_size = 0;
};
inline void write_sections(const std::filesystem::path& path,
                           const std::vector<SectionImage>& sections) {
    nlohmann::json manifest = nlohmann::json::object();
    std::vector<dfu::ZipMember> members;
    for (const auto& s : sections) {
        nlohmann::json sec = {{"bin_file", s.section + ".bin"}, {"dat_file", s.section + ".dat"}};
        if (s.section == "softdevice_bootloader")
            sec["info_read_only_metadata"] = {{"sd_size", s.sd_size},
                                              {"bl_size", s.image.size() - s.sd_size}};
        manifest[s.section] = sec;
    }
    static thread_local std::string text;
    text = nlohmann::json{{"manifest", manifest}}.dump();
    members.push_back({"manifest.json",
                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())});
    for (const auto& s : sections) {
        members.push_back({s.section + ".dat", s.init});
        members.push_back({s.section + ".bin", s.image});
    }
    dfu::write_zip(path, members);
}

// A SoftDevice+bootloader image and its init packet: a new SoftDevice (`fwid`, `version`) of
// `sd_bytes` and a bootloader of `bl_bytes` at version `bl_version`, for a band running
// SoftDevice `sd_req`.
struct SystemImage {
    std::vector<std::uint8_t> init, image;
    std::uint32_t sd_size = 0;
};
inline SystemImage sd_bl_image(std::size_t sd_bytes, std::size_t bl_bytes, std::uint16_t fwid,
                               std::uint32_t version, std::uint32_t bl_version,
                               std::uint32_t sd_req = 0x0101) {
    SystemImage s;
    s.image = softdevice_image(sd_bytes, fwid, version);
    const auto bl = demo_image("bl", bl_bytes, 11);
    s.image.insert(s.image.end(), bl.begin(), bl.end());
    s.sd_size = static_cast<std::uint32_t>(sd_bytes);
    s.init = dfu::encode_init_packet(dfu::make_system_init_command(
        s.image, dfu::FwType::SOFTDEVICE_BOOTLOADER, s.sd_size, bl_version, 52, {sd_req}));
    return s;
}

}  // namespace slm::dfu::testing
