// make_dfu_package: writes a Nordic DFU package (.zip) for the simulated band: a demo
// application, a SoftDevice, a bootloader, or several of them, each with its unsigned init
// packet, and manifest.json as Nordic's package tool lays it out. The output is deterministic:
// the same arguments give the same bytes.
//
//   make_dfu_package --out PATH [--version TEXT --fw-version N --size BYTES]
//                    [--stream text|binary] [--rate HZ] [--no-power-off]
//                    [--hw-version N] [--sd-req N[,N...]]
//                    [--softdevice-size BYTES --sd-id N --sd-version N]
//                    [--bootloader-size BYTES --bl-version N] [--separate]
//
// The application image starts with the demo header (version, stream format, frame rate,
// power-off flag) and is filled up to --size bytes with pseudo-random data. A SoftDevice image
// carries the information structure the bootloader reads (at offset 0x2000: FWID --sd-id,
// version --sd-version as major * 1000000 + minor * 1000 + bugfix). With both a SoftDevice and
// a bootloader they form one "softdevice_bootloader" image (as Nordic's tool makes them) unless
// --separate is given. --sd-req is the SoftDevice the band runs: the requirement of the
// SoftDevice and bootloader images, and of the application when the package carries no
// SoftDevice; with one, the application requires the new SoftDevice (--sd-id). The package is
// checked with validate_package and parse_package after writing; any failure exits non-zero.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "slm_updater/ble/sim/bootloader_init_packet.hpp"
#include "slm_updater/ble/sim/demo_firmware.hpp"
#include "slm_updater/dfu/init_command.hpp"
#include "slm_updater/dfu/package.hpp"
#include "slm_updater/dfu/package_writer.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kBin = "nrf52832_xxaa.bin";
constexpr const char* kDat = "nrf52832_xxaa.dat";
constexpr time_t kMtime = 1704067200;  // 2024-01-01, fixed for reproducible archives

struct Args {
    fs::path out;
    slm::ble::sim::DemoFirmware fw;
    std::uint32_t fw_version = 0;
    std::uint32_t hw_version = 52;
    std::vector<std::uint32_t> sd_req{0x0101};  // the band's S132 v7
    std::size_t size = 0;
    bool application = false;
    std::size_t sd_size = 0, bl_size = 0;
    std::uint32_t sd_id = 0x0102, sd_version = 8000000, bl_version = 2;
    bool separate = false;
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "make_dfu_package: " << why << "\n"
              << "usage: make_dfu_package --out PATH [--version TEXT --fw-version N --size BYTES]\n"
                 "       [--stream text|binary] [--rate HZ] [--no-power-off]\n"
                 "       [--hw-version N] [--sd-req N[,N...]]\n"
                 "       [--softdevice-size BYTES --sd-id N --sd-version N]\n"
                 "       [--bootloader-size BYTES --bl-version N] [--separate]\n";
    std::exit(2);
}

std::uint32_t number(const std::string& s, const char* what) {
    try {
        std::size_t used = 0;
        const unsigned long v = std::stoul(s, &used, 0);
        if (used != s.size() || v > 0xffffffffUL) throw std::out_of_range(what);
        return static_cast<std::uint32_t>(v);
    } catch (const std::exception&) {
        usage(std::string("bad ") + what + ": " + s);
    }
}

Args parse(int argc, char** argv) {
    Args a;
    bool have_version = false, have_fw = false;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(k + " needs a value");
            return argv[++i];
        };
        if (k == "--out") {
            a.out = value();
        } else if (k == "--version") {
            a.fw.version = value();
            have_version = true;
            if (a.fw.version.size() > 12) usage("--version is at most 12 bytes");
        } else if (k == "--fw-version") {
            a.fw_version = number(value(), "--fw-version");
            have_fw = true;
        } else if (k == "--size") {
            a.size = number(value(), "--size");
        } else if (k == "--stream") {
            const std::string s = value();
            if (s == "text")
                a.fw.stream = slm::ble::sim::DemoFirmware::Stream::text;
            else if (s == "binary")
                a.fw.stream = slm::ble::sim::DemoFirmware::Stream::binary;
            else
                usage("--stream is text or binary");
        } else if (k == "--rate") {
            const auto r = number(value(), "--rate");
            if (r == 0 || r > 0xffff) usage("--rate is 1..65535");
            a.fw.frame_rate_hz = static_cast<std::uint16_t>(r);
        } else if (k == "--no-power-off") {
            a.fw.knows_power_off = false;
        } else if (k == "--hw-version") {
            a.hw_version = number(value(), "--hw-version");
        } else if (k == "--sd-req") {
            a.sd_req.clear();
            std::string list = value();
            for (std::size_t pos = 0; pos <= list.size();) {
                const auto comma = std::min(list.find(',', pos), list.size());
                a.sd_req.push_back(number(list.substr(pos, comma - pos), "--sd-req"));
                pos = comma + 1;
            }
        } else if (k == "--softdevice-size") {
            a.sd_size = number(value(), "--softdevice-size");
        } else if (k == "--sd-id") {
            a.sd_id = number(value(), "--sd-id");
            if (a.sd_id > 0xffff) usage("--sd-id is 0..0xffff");
        } else if (k == "--sd-version") {
            a.sd_version = number(value(), "--sd-version");
        } else if (k == "--bootloader-size") {
            a.bl_size = number(value(), "--bootloader-size");
        } else if (k == "--bl-version") {
            a.bl_version = number(value(), "--bl-version");
        } else if (k == "--separate") {
            a.separate = true;
        } else {
            usage("unknown argument " + k);
        }
    }
    if (a.out.empty()) usage("--out is required");
    a.application = have_version || have_fw || a.size != 0;
    if (!a.application && a.sd_size == 0 && a.bl_size == 0)
        usage(
            "an application (--version, --fw-version, --size), --softdevice-size or "
            "--bootloader-size is required");
    if (a.application) {
        if (!have_version || !have_fw) usage("--version and --fw-version are required");
        if (a.size < slm::ble::sim::DEMO_HEADER_SIZE) usage("--size must hold the 32-byte header");
        if (a.size > slm::dfu::MAX_MEMBER_BYTES) usage("--size is too large");
    }
    if (a.sd_size && a.sd_size < slm::ble::sim::SD_INFO_END)
        usage("--softdevice-size must hold the information structure (8216 bytes)");
    if (a.sd_size + a.bl_size > slm::dfu::MAX_MEMBER_BYTES) usage("the system image is too large");
    return a;
}

// `img` filled up to `size` with xorshift32 filler seeded from `seed`.
void fill(Bytes& img, std::size_t size, const std::string& seed) {
    std::uint32_t x = 2166136261u;
    for (char c : seed) x = (x ^ static_cast<std::uint8_t>(c)) * 16777619u;
    if (x == 0) x = 1;
    while (img.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        img.push_back(static_cast<std::uint8_t>(x));
    }
}

// Demo header, then filler seeded from the version text.
Bytes make_image(const Args& a) {
    Bytes img = slm::ble::sim::encode_demo_header(a.fw);
    fill(img, a.size, a.fw.version);
    return img;
}

Bytes make_softdevice(const Args& a) {
    Bytes img;
    fill(img, a.sd_size, "softdevice " + std::to_string(a.sd_id));
    slm::ble::sim::write_softdevice_info(img, static_cast<std::uint16_t>(a.sd_id), a.sd_version);
    return img;
}

Bytes make_bootloader(const Args& a) {
    Bytes img;
    fill(img, a.bl_size, "bootloader " + std::to_string(a.bl_version));
    return img;
}

// One image of the package, as written.
struct Image {
    std::string section, stem;
    Bytes dat, bin;
    std::uint32_t sd_size = 0;
};

std::vector<Image> make_images(const Args& a) {
    std::vector<Image> out;
    const Bytes sd = a.sd_size ? make_softdevice(a) : Bytes{};
    const Bytes bl = a.bl_size ? make_bootloader(a) : Bytes{};
    using slm::dfu::FwType;
    auto system = [&](const std::string& section, const std::string& stem, FwType type, Bytes bin,
                      std::uint32_t sd_size, std::uint32_t fw_version) {
        Image i{section, stem, {}, std::move(bin), sd_size};
        i.dat = slm::dfu::encode_init_packet(slm::dfu::make_system_init_command(
            i.bin, type, sd_size, fw_version, a.hw_version, a.sd_req));
        out.push_back(std::move(i));
    };
    if (!sd.empty() && !bl.empty() && !a.separate) {
        Bytes both = sd;
        both.insert(both.end(), bl.begin(), bl.end());
        system("softdevice_bootloader", "sd_bl", FwType::SOFTDEVICE_BOOTLOADER, std::move(both),
               static_cast<std::uint32_t>(sd.size()), a.bl_version);
    } else {
        // Nordic's tool gives a SoftDevice alone the version 0xFFFFFFFF.
        if (!sd.empty())
            system("softdevice", "sd", FwType::SOFTDEVICE, sd,
                   static_cast<std::uint32_t>(sd.size()), 0xFFFFFFFFu);
        if (!bl.empty()) system("bootloader", "bl", FwType::BOOTLOADER, bl, 0, a.bl_version);
    }
    if (a.application) {
        Image i{"application", "", {}, make_image(a), 0};
        // After a new SoftDevice the application requires that one.
        const std::vector<std::uint32_t> req =
            sd.empty() ? a.sd_req : std::vector<std::uint32_t>{a.sd_id};
        i.dat = slm::dfu::encode_init_packet(
            slm::dfu::make_application_init_command(i.bin, a.fw_version, a.hw_version, req));
        out.push_back(std::move(i));
    }
    return out;
}

std::string manifest_text(const Args& a, const std::vector<Image>& images) {
    nlohmann::json manifest = nlohmann::json::object();
    for (const auto& i : images) {
        if (i.section == "application") {
            nlohmann::json ipd = {
                {"fw_version", a.fw_version},
                {"hw_version", a.hw_version},
                {"sd_req", a.sd_size ? std::vector<std::uint32_t>{a.sd_id} : a.sd_req}};
            manifest["application"] = {{"bin_file", kBin},
                                       {"dat_file", kDat},
                                       {"firmware_version", a.fw.version},
                                       {"init_packet_data", ipd}};
            continue;
        }
        nlohmann::json sec = {{"bin_file", i.stem + ".bin"}, {"dat_file", i.stem + ".dat"}};
        if (i.section == "softdevice_bootloader")
            sec["info_read_only_metadata"] = {{"bl_size", i.bin.size() - i.sd_size},
                                              {"sd_size", i.sd_size}};
        manifest[i.section] = sec;
    }
    manifest["dfu_version"] = 0.5;
    nlohmann::json doc = {{"manifest", manifest}};
    return doc.dump(4) + "\n";
}

std::string dat_name(const Image& i) {
    return i.section == "application" ? kDat : i.stem + ".dat";
}
std::string bin_name(const Image& i) {
    return i.section == "application" ? kBin : i.stem + ".bin";
}

void write_package(const Args& a, const std::string& manifest, const std::vector<Image>& images) {
    std::error_code ec;
    if (a.out.has_parent_path()) fs::create_directories(a.out.parent_path(), ec);
    const auto m =
        std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());
    std::vector<slm::dfu::ZipMember> members{{"manifest.json", m}};
    std::vector<std::string> names;
    names.reserve(2 * images.size());
    for (const auto& i : images) {
        names.push_back(dat_name(i));
        members.push_back({names.back(), i.dat});
        names.push_back(bin_name(i));
        members.push_back({names.back(), i.bin});
    }
    slm::dfu::write_zip(a.out, members, kMtime);
}

// Reads the package back the way the updater does and checks that it carries what was meant.
void check_package(const Args& a, const std::vector<Image>& images) {
    const auto v = slm::dfu::validate_package(a.out);
    if (!v.ok) throw std::runtime_error("written package does not validate: " + v.message);
    const auto read = slm::dfu::parse_package(a.out);
    if (read.images.size() != images.size())
        throw std::runtime_error("images read back differ in number");
    for (std::size_t k = 0; k < images.size(); ++k) {
        const auto& bin = images[k].bin;
        if (read.images[k].image != bin || read.images[k].init_packet != images[k].dat)
            throw std::runtime_error("image read back differs: " + images[k].section);
        const auto p = slm::dfu::decode_init_packet(read.images[k].init_packet);
        auto digest = slm::dfu::sha256(bin);
        std::reverse(digest.begin(), digest.end());
        const std::uint64_t told = p.init ? p.init->app_size.value_or(0) +
                                                p.init->sd_size.value_or(0) +
                                                p.init->bl_size.value_or(0)
                                          : 0;
        if (!p.init || !p.init->hash || told != bin.size() ||
            p.init->hash->hash != Bytes(digest.begin(), digest.end()))
            throw std::runtime_error("init packet read back does not describe the image");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = parse(argc, argv);
    try {
        const std::vector<Image> images = make_images(a);
        write_package(a, manifest_text(a, images), images);
        check_package(a, images);
        std::cout << a.out.string() << ": "
                  << slm::dfu::pkg_ver_text(slm::dfu::validate_package(a.out).info) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "make_dfu_package: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
