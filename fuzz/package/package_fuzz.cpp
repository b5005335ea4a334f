// Package archives: ZIP bytes through the same checks as a picked file, then the reading a
// flash does. Validation never throws; reading throws only std::exception kinds.
#include <cstdint>
#include <exception>
#include <span>

#include "slm_updater/dfu/package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const slm::dfu::ValidationResult v = slm::dfu::validate_package_bytes(bytes);
    if (v.ok)
        (void)slm::dfu::pkg_ver_text(v.info);
    else if (!v.info.empty() || v.message.empty())
        std::terminate();
    try {
        const slm::dfu::PackageImages images = slm::dfu::parse_package_bytes(bytes);
        // What validation accepted reads back as the members it measured, image by image.
        if (v.ok) {
            const auto listed = v.info.find("images");
            if (listed == v.info.end()) {
                if (images.images.size() != 1 ||
                    images.init_packet.size() != v.info["dat_bytes"].get<std::size_t>() ||
                    images.firmware.size() != v.info["bin_bytes"].get<std::size_t>())
                    std::terminate();
            } else {
                if (images.images.size() != listed->size()) std::terminate();
                for (std::size_t i = 0; i < images.images.size(); ++i) {
                    const auto& img = images.images[i];
                    const auto& want = (*listed)[i];
                    if (slm::dfu::image_section(img.kind) != want["kind"].get<std::string>() ||
                        img.init_packet.size() != want["dat_bytes"].get<std::size_t>() ||
                        img.image.size() != want["bin_bytes"].get<std::size_t>())
                        std::terminate();
                }
            }
        }
    } catch (const std::exception&) {
        if (v.ok) std::terminate();  // a package that passed validation must be readable
    }
    return 0;
}
