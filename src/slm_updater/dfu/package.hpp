#pragma once
// Nordic DFU packages (.zip with manifest.json, init packet and firmware image).
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Largest archive member that is read into memory (init packet, image or manifest). The band's
// whole flash is 512 KB, so anything larger is not a firmware package but damage or a
// decompression bomb; it is refused before and while reading.
inline constexpr std::uint64_t MAX_MEMBER_BYTES = 512u * 1024;

// Checks a package the operator picked. Never throws: every outcome is the flag, the info
// (filled only on success) and a message for the log. Safe to call from any thread; keeps no
// state.
ValidationResult validate_package(const std::filesystem::path& zip_path);
// The same checks on archive bytes already in memory (a download, a fuzzer's input).
ValidationResult validate_package_bytes(std::span<const std::uint8_t> zip_bytes);

// The short version text shown beside a chosen package: "ver {version} / firmware {n} B",
// either piece alone, or "検証OK" when info has neither.
std::string pkg_ver_text(const PackageInfo& info);

struct PackageImages {
    std::vector<std::uint8_t> init_packet;
    std::vector<std::uint8_t> firmware;
};

// Reads the init packet and the firmware image for a flash. Throws on every failure
// (archive, JSON, missing key, damaged member); never returns damaged bytes.
PackageImages parse_package(const std::filesystem::path& zip_path);
PackageImages parse_package_bytes(std::span<const std::uint8_t> zip_bytes);

// Parses UTF-8 JSON text as this program's data files require it: a leading byte-order mark
// and ill-formed UTF-8 are errors (nlohmann::json alone would skip the mark). Throws
// JsonTextError; what() is a readable reason without the library's "[json.exception…]" tag.
class JsonTextError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
nlohmann::json parse_json_text(std::string_view bytes);

// Python-like truth of a JSON value: null, false, 0, "", [] and {} are false.
bool json_truthy(const nlohmann::json& v);

// A JSON value as text for messages: a text unchanged, a number in its ordinary decimal form
// (5, 1.5, 1e+20), anything else as compact JSON.
std::string json_display(const nlohmann::json& v);

}  // namespace slm
