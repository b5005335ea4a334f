// solmara-cli check PACKAGE [--json]: validates a DFU package the way the window does when a
// package file is chosen, and prints what the window would log and show.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "slm_updater/dfu/package.hpp"
#include "slm_updater/text.hpp"

namespace slm::cli {

int cmd_check(const Options& o, std::ostream& out, std::ostream& err) {
    if (o.positional.size() != 1) {
        err << "usage: solmara-cli check PACKAGE [--json]\n";
        return 2;
    }
    const std::filesystem::path path(o.positional[0]);
    const ValidationResult r = validate_package(path);
    if (o.json) {
        const nlohmann::json j = {{"ok", r.ok}, {"message", r.message}, {"info", r.info}};
        out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (r.ok) {
        out << sanitize_utf8("既存パッケージを選択: " + o.positional[0] + "\n  " + r.message)
            << "\n"
            << sanitize_utf8("使用するDFU: " + path.filename().string() + "  [" +
                             pkg_ver_text(r.info) + "]")
            << "\n";
    } else {
        out << sanitize_utf8("❌ パッケージ検証NG: " + r.message) << "\n";
    }
    return r.ok ? 0 : 1;
}

}  // namespace slm::cli
