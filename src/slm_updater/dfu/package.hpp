#pragma once
// Nordic DFU packages (.zip with manifest.json, init packet and firmware image).
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace slm {

// What validation learns about a package: a JSON object with the keys "dat_file", "bin_file",
// "dat_bytes", "bin_bytes" and, when present, "firmware_version", "fw_version", "hw_version",
// "sd_req". Empty after any failure.
using PackageInfo = nlohmann::json;

struct ValidationResult {
    bool ok = false;
    PackageInfo info = PackageInfo::object();
    std::string message;
};

// Never throws.
ValidationResult validate_package(const std::filesystem::path& zip_path);

struct PackageImages {
    std::vector<std::uint8_t> init_packet;
    std::vector<std::uint8_t> firmware;
};

// Reads the init packet and the firmware image for a flash. Throws on every failure
// (archive, JSON, missing key, damaged member); never returns damaged bytes.
PackageImages parse_package(const std::filesystem::path& zip_path);

}  // namespace slm
