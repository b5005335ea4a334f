// The package step. Validation runs on the UI thread too (it reads the package file
// synchronously).
#include "app/packages.hpp"

#include "slm_updater/config.hpp"
#include "slm_updater/dfu/catalog.hpp"
#include "slm_updater/text.hpp"

namespace slm::app {

namespace fs = std::filesystem;

namespace {

const char* const kPackageUnset = "使用するDFU: 未選択（検証NG）";
const char* const kRejectedTitle = "パッケージ検証NG";

// Paths travel as UTF-8 text between Tk and the file system on every platform.
fs::path path_from_text(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string package_line(const fs::path& path, const PackageInfo& info) {
    return "使用するDFU: " + path_text(path.filename()) + "  [" + pkg_ver_text(info) + "]";
}

}  // namespace

PackageStep::PackageStep(Shell& shell_, const std::string& column) : shell(shell_) {
    auto& tcl = shell.tcl();
    frame_ = make_step_frame(tcl, column, "pkg", "② 書き込むファームウェアを用意");
    const std::string& pkg = frame_;
    tcl.call({"ttk::label", pkg + ".hdr", "-text", "プリビルドから選ぶ（プルダウンで選択）",
              "-foreground", config::ACCENT, "-font", ui_bold_font()});
    tcl.call({"pack", pkg + ".hdr", "-side", "top", "-anchor", "w"});
    const std::string prow = pkg + ".row";
    tcl.call({"ttk::frame", prow});
    tcl.call({"pack", prow, "-side", "top", "-fill", "x", "-pady", tk::list({2, 2})});
    prebuilt_combo = prow + ".combo";
    tcl.call({"ttk::combobox", prebuilt_combo, "-state", "readonly", "-width", 54});
    tcl.call({"bind", prebuilt_combo, "<<ComboboxSelected>>",
              shell.command("on_prebuilt_selected", [this] { _on_prebuilt_selected(); })});
    btn_pkg_reload = prow + ".reload";
    btn_pkg_browse = prow + ".browse";
    tcl.call({"ttk::button", btn_pkg_reload, "-text", "更新", "-width", 5, "-command",
              shell.command("load_prebuilts", [this] { _load_prebuilts(); })});
    tcl.call({"ttk::button", btn_pkg_browse, "-text", "参照…", "-width", 6, "-command",
              shell.command("choose_zip", [this] { _choose_zip(); })});
    // The buttons first, from the right: in a narrow column the list gives way.
    tcl.call({"pack", btn_pkg_browse, btn_pkg_reload, "-side", "right", "-padx", tk::list({4, 0})});
    tcl.call({"pack", prebuilt_combo, "-side", "left", "-fill", "x", "-expand", 1});
    zip_var = "slm_zip_var";
    make_var_label(tcl, pkg + ".zip", zip_var, "使用するDFU: 未選択", config::ACCENT, ui_font());
}

void PackageStep::set_enabled(bool enabled) {
    for (const auto& w : {prebuilt_combo, btn_pkg_reload, btn_pkg_browse})
        shell.tcl().call({w, "state", enabled ? "!disabled" : "disabled"});
}

fs::path PackageStep::_prebuilt_folder() const {
    const auto& dir = shell.options().prebuilt_dir;
    return dir ? *dir : config::PREBUILT_DIR();
}

// Fills the drop-down list from the catalogue and may choose the recommended package.
void PackageStep::_load_prebuilts() {
    const PrebuiltEntries entries = load_prebuilts(_prebuilt_folder());

    // Keyed by the label exactly as the drop-down shows it, so that its current text finds
    // its entry; among equal labels the later entry wins.
    _prebuilt_map.clear();
    // The values go over as one list word built by Tcl's own `list`, never as script text.
    std::vector<tk::Word> values{"list", std::string(PREBUILT_PLACEHOLDER)};
    for (const auto& label : entries.labels) {
        _prebuilt_map[sanitize_utf8(label)] = entries.by_label.at(label);
        values.emplace_back(label);
    }
    shell.tcl().call({prebuilt_combo, "configure", "-values", shell.tcl().call(values)});

    for (const auto& line : entries.log_lines) shell.log(line);

    if (entries.recommended_label) {
        shell.tcl().call({prebuilt_combo, "set", *entries.recommended_label});
        _on_prebuilt_selected();
    } else {
        shell.tcl().call({prebuilt_combo, "set", std::string(PREBUILT_PLACEHOLDER)});
    }
}

void PackageStep::_on_prebuilt_selected() {
    const auto it = _prebuilt_map.find(shell.tcl().call({prebuilt_combo, "get"}));
    if (it == _prebuilt_map.end()) return;  // the placeholder
    const fs::path path = it->second;
    const std::string file = path_text(path.filename());

    const ValidationResult v = validate_package(path);
    if (!v.ok) {
        dfu_zip.reset();
        shell.tcl().set_var(zip_var, kPackageUnset);
        shell.log("❌ プリビルド検証NG: " + file + ": " + v.message);
        shell.show_warning(kRejectedTitle,
                           "このプリビルドは使用できません。\n\n" + file + "\n" + v.message);
        shell.refresh_flash_button();
        return;
    }
    dfu_zip = path;
    shell.tcl().set_var(zip_var, package_line(path, v.info));
    shell.log("プリビルドを選択: " + file + "  (" + v.message + ")  →  ③スキャン→④書き込み へ");
    shell.refresh_flash_button();
}

void PackageStep::_choose_zip() {
    const std::string chosen =
        shell.ask_open_file({"DFU パッケージ (.zip) を選択", "DFU package", "*.zip"});
    if (chosen.empty()) return;
    const fs::path path = path_from_text(chosen);

    const ValidationResult v = validate_package(path);
    if (!v.ok) {
        dfu_zip.reset();
        shell.tcl().set_var(zip_var, kPackageUnset);
        shell.log("❌ パッケージ検証NG: " + v.message);
        shell.show_warning(kRejectedTitle, "選択した .zip は使用できません。\n\n" + v.message);
        shell.refresh_flash_button();
        return;
    }
    dfu_zip = path;
    shell.tcl().set_var(zip_var, package_line(path, v.info));
    shell.log("既存パッケージを選択: " + sanitize_utf8(chosen) + "\n  " + v.message);
    shell.refresh_flash_button();
}

}  // namespace slm::app
