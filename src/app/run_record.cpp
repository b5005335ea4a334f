#include "app/run_record.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "app/log_menu.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/dfu/init_command.hpp"
#include "slm_updater/dfu/package.hpp"
#include "slm_updater/text.hpp"

namespace slm::app {

namespace fs = std::filesystem;

namespace {
// The host's name, as the command line's records name their station.
std::string station_name() {
#if defined(_WIN32)
    const char* name = std::getenv("COMPUTERNAME");
    return name ? name : "";
#else
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) return host;
    return "";
#endif
}
}  // namespace

cli::RunRecord run_record(const WriteOutcome& w, std::time_t when) {
    cli::RunRecord r;
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &when);
#else
    gmtime_r(&when, &tm);
#endif
    char at[32];
    std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%SZ", &tm);
    r.time = at;
    r.station = station_name();
    r.adapter = w.adapter;
    r.address = w.address;
    r.name = w.name;
    r.package = path_text(w.package.filename());
    bool several = false;
    try {
        const dfu::ValidationResult checked = dfu::validate_package(w.package);
        if (const auto v = checked.info.find("firmware_version");
            v != checked.info.end() && !v->is_null())
            r.version = dfu::json_display(*v);
        const dfu::PackageImages images = dfu::parse_package(w.package);
        several =
            images.images.size() > 1 ||
            (images.images.size() == 1 && images.images[0].kind != dfu::ImageKind::application);
        if (!images.firmware.empty() || !several)
            r.image_sha256 = hex(dfu::sha256(images.firmware));
    } catch (...) {
        // A package gone since the write: the record keeps what the write itself says.
    }
    r.result = !w.error ? "written" : (w.error->cancelled() ? "cancelled" : "failed");
    r.seconds = w.seconds;
    if (w.error) {
        r.reason = w.error->reason();
        r.hint = config::T(w.error->hint);
    }
    if (several) {
        for (const auto& img : w.images) {
            if (!r.images.empty()) r.images += "; ";
            const bool sd_alone = img.kind == dfu::ImageKind::softdevice;
            r.images +=
                std::string(dfu::image_section(img.kind)) + " " +
                (img.fw_version && !sd_alone ? std::to_string(*img.fw_version) : std::string("-")) +
                " " + img.sha256 + (img.skipped ? " (already on the band)" : "");
        }
        if (w.softdevice) {
            char id[16];
            std::snprintf(id, sizeof id, "0x%04x", static_cast<unsigned>(*w.softdevice));
            r.system = std::string("softdevice ") + id;
        }
        if (w.bootloader)
            r.system += (r.system.empty() ? "" : " ") + std::string("bootloader ") +
                        std::to_string(*w.bootloader);
    }
    return r;
}

fs::path default_settings_file() {
#if defined(_WIN32)
    if (const char* app = std::getenv("APPDATA"); app && *app)
        return fs::path(app) / "Solmara" / "settings.json";
    return {};
#else
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return fs::path(xdg) / "solmara-updater" / "settings.json";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".config" / "solmara-updater" / "settings.json";
    return {};
#endif
}

WindowSettings load_settings(const fs::path& file) {
    WindowSettings s;
    if (file.empty()) return s;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return s;
        std::stringstream text;
        text << in.rdbuf();
        const nlohmann::json j = dfu::parse_json_text(text.str());
        if (const auto r = j.find("report");
            r != j.end() && r->is_string() && !r->get<std::string>().empty()) {
            const std::string p = r->get<std::string>();
            s.report = fs::path(std::u8string(p.begin(), p.end()));
        }
    } catch (...) {
        // A damaged file gives the defaults; the next save replaces it.
    }
    return s;
}

std::optional<std::string> save_settings(const fs::path& file, const WindowSettings& settings) {
    if (file.empty()) return std::nullopt;
    nlohmann::json j = nlohmann::json::object();
    if (settings.report) j["report"] = path_text(*settings.report);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return write_text_file(file, j.dump(2) + "\n");
}

}  // namespace slm::app
