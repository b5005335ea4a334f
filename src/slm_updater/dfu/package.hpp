#pragma once
// Nordic DFU packages (.zip with manifest.json, init packet and firmware image).
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "slm_updater/errors.hpp"

namespace slm::dfu {

// What validation learns about a package: a JSON object. For the application: the keys
// "dat_file", "bin_file", "dat_bytes", "bin_bytes" and, when present, "firmware_version",
// "fw_version", "hw_version", "sd_req". A package that holds more than an application (a
// SoftDevice, a bootloader or both) also has "images": one object per image in the order they
// are written, each with "kind" (the manifest section), "dat_file", "bin_file", "dat_bytes",
// "bin_bytes" and what its init packet tells ("fw_version", "hw_version", "sd_req", "sd_size",
// "bl_size", "app_size", when it holds them). Empty after any failure.
using PackageInfo = nlohmann::json;

// The images a package may hold, in the order the bootloader takes them (Nordic's own tools
// send them so: the SoftDevice and/or the bootloader first, the application last).
enum class ImageKind { softdevice_bootloader, softdevice, bootloader, application };
// The manifest section ("softdevice_bootloader", "softdevice", "bootloader", "application").
std::string_view image_section(ImageKind kind);
// The short name an operator reads ("SD+BL", "SD", "BL", "アプリ").
std::string_view image_label(ImageKind kind);
// Whether the image carries a SoftDevice / a bootloader.
bool has_softdevice(ImageKind kind);
bool has_bootloader(ImageKind kind);

// The room the band's bootloader has for a received SoftDevice (with or without a bootloader):
// its bank, the flash above the running SoftDevice and below the bootloader. A SoftDevice
// image larger than this is refused before anything is written.
inline constexpr std::uint64_t BAND_BANK_BYTES = 0x5C000;
// The band's bootloader area (an nRF52832 with S132: from 0x78000 up to the MBR's parameter
// page): a bootloader image larger than this is refused before anything is written, as the
// bootloader itself would refuse its init packet (INSUFFICIENT_RESOURCES).
inline constexpr std::uint64_t BAND_BOOTLOADER_BYTES = 0x6000;

// What a package that fails its check is, for the operator's next step.
enum class PackageFault {
    none,             // the package is valid
    file_missing,     // no file at the path
    file_unreadable,  // the file cannot be opened (no permission, a folder)
    not_a_package,    // the file is no DFU package (not a ZIP archive, manifest, members)
    unfit,            // a valid package that no band of this kind takes (an image's size)
};

struct ValidationResult {
    bool ok = false;
    PackageInfo info = PackageInfo::object();
    std::string message;
    PackageFault fault = PackageFault::none;
};

// The cause a refusal of a package that failed its check carries (ErrorCause::file,
// package_invalid or package_unfit).
ErrorCause refusal_cause(PackageFault fault) noexcept;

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

// One image of a package: its init packet and its bytes.
struct PackageImage {
    ImageKind kind = ImageKind::application;
    std::string dat_file, bin_file;
    std::vector<std::uint8_t> init_packet;
    std::vector<std::uint8_t> image;
};

struct PackageImages {
    // The application's init packet and image (empty when the package has none).
    std::vector<std::uint8_t> init_packet;
    std::vector<std::uint8_t> firmware;
    // Every image, in the order they are written.
    std::vector<PackageImage> images;
};

// The FWID in a SoftDevice image's information structure (at offset 0x2000 of an image that
// starts after the MBR, as Nordic's tool writes it), or nullopt when it holds none.
std::optional<std::uint16_t> softdevice_fwid(std::span<const std::uint8_t> softdevice);

// Reads every image's init packet and bytes for a flash. Throws on every failure (archive,
// JSON, missing key, damaged member); never returns damaged bytes.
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

}  // namespace slm::dfu
