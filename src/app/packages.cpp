// The package step: the prebuilt catalogue, the drop-down list and the file chooser.
//
// Everything here runs on the UI thread, validation included (it reads the package file
// synchronously). `dfu_zip` is set only by a successful validation and cleared by a failed
// one, so the write button never points at a package that did not pass.
#include <iostream>

#include "app/app.hpp"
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
    return "使用するDFU: " + path_text(path.filename()) + "  [" + App::_pkg_ver_text(info) + "]";
}

}  // namespace

std::string path_text(const fs::path& p) {
    const std::u8string u8 = p.u8string();
    return sanitize_utf8(std::string(u8.begin(), u8.end()));
}

std::string App::_pkg_ver_text(const PackageInfo& info) {
    return pkg_ver_text(info);
}

fs::path App::_prebuilt_folder() const {
    return opts.prebuilt_dir ? *opts.prebuilt_dir : config::PREBUILT_DIR();
}

// Fills the drop-down list from the catalogue and may choose the recommended package.
void App::_load_prebuilts() {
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
    tcl_.call({prebuilt_combo, "configure", "-values", tcl_.call(values)});

    for (const auto& line : entries.log_lines) log(line);

    if (entries.recommended_label) {
        tcl_.call({prebuilt_combo, "set", *entries.recommended_label});
        _on_prebuilt_selected();
    } else {
        tcl_.call({prebuilt_combo, "set", std::string(PREBUILT_PLACEHOLDER)});
    }
}

void App::_on_prebuilt_selected() {
    const auto it = _prebuilt_map.find(tcl_.call({prebuilt_combo, "get"}));
    if (it == _prebuilt_map.end()) return;  // the placeholder
    const fs::path path = it->second;
    const std::string file = path_text(path.filename());

    const ValidationResult v = validate_package(path);
    if (!v.ok) {
        dfu_zip.reset();
        tcl_.set_var(zip_var, kPackageUnset);
        log("❌ プリビルド検証NG: " + file + ": " + v.message);
        show_warning(kRejectedTitle,
                     "このプリビルドは使用できません。\n\n" + file + "\n" + v.message);
        _update_flash_button();
        return;
    }
    dfu_zip = path;
    tcl_.set_var(zip_var, package_line(path, v.info));
    log("プリビルドを選択: " + file + "  (" + v.message + ")  →  ③スキャン→④書き込み へ");
    _update_flash_button();
}

void App::_choose_zip() {
    const std::string chosen =
        ask_open_file({"DFU パッケージ (.zip) を選択", "DFU package", "*.zip"});
    if (chosen.empty()) return;
    const fs::path path = path_from_text(chosen);

    const ValidationResult v = validate_package(path);
    if (!v.ok) {
        dfu_zip.reset();
        tcl_.set_var(zip_var, kPackageUnset);
        log("❌ パッケージ検証NG: " + v.message);
        show_warning(kRejectedTitle, "選択した .zip は使用できません。\n\n" + v.message);
        _update_flash_button();
        return;
    }
    dfu_zip = path;
    tcl_.set_var(zip_var, package_line(path, v.info));
    log("既存パッケージを選択: " + sanitize_utf8(chosen) + "\n  " + v.message);
    _update_flash_button();
}

std::string App::ask_open_file(const OpenFileRequest& request) {
    file_dialogs_shown.push_back(request);
    if (file_answer) return file_answer(request);
    try {
        return tcl_.call({"tk_getOpenFile", "-parent", root, "-title", request.title, "-filetypes",
                          tk::list({tk::list({request.filter_name, request.filter_pattern})})});
    } catch (const std::exception& e) {
        // No dialog means no choice: the package in use stays.
        std::cerr << request.title << ": " << e.what() << '\n';
        return {};
    }
}

}  // namespace slm::app
