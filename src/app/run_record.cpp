#include "app/run_record.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/log_menu.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/dfu/init_command.hpp"
#include "slm_updater/dfu/package.hpp"
#include "slm_updater/text.hpp"

namespace slm::app {

namespace fs = std::filesystem;

namespace {}  // namespace

cli::RunRecord run_record(const WriteOutcome& w, std::time_t when) {
    cli::RunRecord r;
    r.time = utc_time_text(when, "%Y-%m-%dT%H:%M:%SZ");
    r.station = cli::station_name();
    r.adapter = w.adapter;
    r.address = w.address;
    r.name = w.name;
    r.package = path_text(w.package.filename());
    bool several = false;
    try {
        const cli::RecordPackage p =
            cli::record_package(dfu::validate_package(w.package), dfu::parse_package(w.package));
        r.version = p.version;
        r.image_sha256 = p.image_sha256;
        several = p.several;
    } catch (...) {
        // A package gone since the write: the record keeps what the write itself says.
    }
    r.result = !w.error ? "written" : (w.error->cancelled() ? "cancelled" : "failed");
    r.seconds = w.seconds;
    if (w.error) {
        r.reason = w.error->reason();
        r.hint = config::T(w.error->hint);
    }
    if (several) cli::record_images(r, w.images, w.softdevice, w.bootloader);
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
