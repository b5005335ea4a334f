// make_dfu_package: writes a Nordic DFU package (.zip) holding a demo firmware image for the
// simulated band, its unsigned init packet and manifest.json. The output is deterministic: the
// same arguments give the same bytes.
//
//   make_dfu_package --out PATH --version TEXT --fw-version N --size BYTES
//                    [--stream text|binary] [--rate HZ] [--no-power-off]
//                    [--hw-version N] [--sd-req N[,N...]]
//
// The image starts with the demo header (version, stream format, frame rate, power-off flag)
// and is filled up to --size bytes with pseudo-random data. The package is checked with
// validate_package and parse_package after writing; any failure exits non-zero.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "make_dfu_package: " << why << "\n"
              << "usage: make_dfu_package --out PATH --version TEXT --fw-version N --size BYTES\n"
                 "       [--stream text|binary] [--rate HZ] [--no-power-off]\n"
                 "       [--hw-version N] [--sd-req N[,N...]]\n";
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
        } else {
            usage("unknown argument " + k);
        }
    }
    if (a.out.empty() || !have_version || !have_fw)
        usage("--out, --version and --fw-version are required");
    if (a.size < slm::ble::sim::DEMO_HEADER_SIZE) usage("--size must hold the 32-byte header");
    if (a.size > slm::MAX_MEMBER_BYTES) usage("--size is too large");
    return a;
}

// Demo header, then xorshift32 filler seeded from the version text.
Bytes make_image(const Args& a) {
    Bytes img = slm::ble::sim::encode_demo_header(a.fw);
    std::uint32_t x = 2166136261u;
    for (char c : a.fw.version) x = (x ^ static_cast<std::uint8_t>(c)) * 16777619u;
    if (x == 0) x = 1;
    while (img.size() < a.size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        img.push_back(static_cast<std::uint8_t>(x));
    }
    return img;
}

std::string manifest_text(const Args& a) {
    nlohmann::json ipd = {
        {"fw_version", a.fw_version}, {"hw_version", a.hw_version}, {"sd_req", a.sd_req}};
    nlohmann::json app = {{"bin_file", kBin},
                          {"dat_file", kDat},
                          {"firmware_version", a.fw.version},
                          {"init_packet_data", ipd}};
    nlohmann::json doc = {{"manifest", {{"application", app}, {"dfu_version", 0.5}}}};
    return doc.dump(4) + "\n";
}

void write_package(const Args& a, const std::string& manifest, const Bytes& dat, const Bytes& bin) {
    std::error_code ec;
    if (a.out.has_parent_path()) fs::create_directories(a.out.parent_path(), ec);
    const auto m =
        std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());
    slm::write_zip(a.out, {{"manifest.json", m}, {kDat, dat}, {kBin, bin}}, kMtime);
}

// Reads the package back the way the updater does and checks that it carries what was meant.
void check_package(const Args& a, const Bytes& bin) {
    const auto v = slm::validate_package(a.out);
    if (!v.ok) throw std::runtime_error("written package does not validate: " + v.message);
    const auto images = slm::parse_package(a.out);
    if (images.firmware != bin) throw std::runtime_error("image read back differs");
    const auto p = slm::decode_init_packet(images.init_packet);
    auto digest = slm::sha256(bin);
    std::reverse(digest.begin(), digest.end());
    if (!p.init || !p.init->hash || p.init->app_size != bin.size() ||
        p.init->hash->hash != Bytes(digest.begin(), digest.end()))
        throw std::runtime_error("init packet read back does not describe the image");
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = parse(argc, argv);
    try {
        const Bytes bin = make_image(a);
        const Bytes dat = slm::encode_init_packet(
            slm::make_application_init_command(bin, a.fw_version, a.hw_version, a.sd_req));
        write_package(a, manifest_text(a), dat, bin);
        check_package(a, bin);
        std::cout << a.out.string() << ": " << slm::pkg_ver_text(slm::validate_package(a.out).info)
                  << "\n";
    } catch (const std::exception& e) {
        std::cerr << "make_dfu_package: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
