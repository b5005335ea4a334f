// The package step. Validation runs on the UI thread too (it reads the package file
// synchronously).
#include "app/packages.hpp"

#include <cstdio>

#include "slm_updater/config.hpp"
#include "slm_updater/dfu/catalog.hpp"
#include "slm_updater/text.hpp"

namespace slm::app {

namespace fs = std::filesystem;

namespace {

const char* const kBrowsedPrefix = "参照: ";
const char* const kPackageUnset = "使用するDFU: 未選択（検証NG）";
const char* const kRejectedTitle = "パッケージ検証NG";

// Paths travel as UTF-8 text between Tk and the file system on every platform.
fs::path path_from_text(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string package_line(const fs::path& path, const dfu::PackageInfo& info) {
    return "使用するDFU: " + sanitize_utf8(path_text(path.filename())) + "  [" +
           dfu::pkg_ver_text(info) + "]" + system_versions_text(info);
}

}  // namespace

std::string system_versions_text(const dfu::PackageInfo& info) {
    const auto images = info.is_object() ? info.find("images") : info.end();
    if (!info.is_object() || images == info.end() || !images->is_array()) return "";
    std::string out;
    for (const auto& img : *images) {
        if (!img.is_object()) continue;
        const std::string kind = img.value("kind", std::string());
        std::string piece;
        const bool sd = kind == "softdevice" || kind == "softdevice_bootloader";
        const bool bl = kind == "bootloader" || kind == "softdevice_bootloader";
        if (sd) {
            piece = "SoftDevice ";
            if (const auto f = img.find("sd_fwid"); f != img.end() && f->is_number_unsigned()) {
                char id[16];
                std::snprintf(id, sizeof id, "0x%04x", f->get<unsigned>());
                piece += id;
            } else {
                piece += "(版不明)";
            }
        }
        if (bl) {
            piece += std::string(piece.empty() ? "" : "・") + "ブートローダ ";
            if (const auto v = img.find("fw_version"); v != img.end() && v->is_number())
                piece += "v" + dfu::json_display(*v);
            else
                piece += "(版不明)";
        }
        if (piece.empty()) continue;
        out += (out.empty() ? "" : "・") + piece;
    }
    return out.empty() ? "" : "\n  (" + out + ")";
}

PackageStep::PackageStep(Services& services, WindowModel& model, const std::string& column)
    : services_(services), model_(model) {
    auto& tcl = services_.tcl();
    model_.listen(Change::busy,
                  [this] { services_.ui([this, flag = model_.busy()] { set_enabled(!flag); }); });
    const std::string pkg = make_step_frame(tcl, column, "pkg", "② 書き込むファームウェアを用意");
    tcl.call({"ttk::label", pkg + ".hdr", "-text", "プリビルドから選ぶ（プルダウンで選択）",
              "-foreground", config::ACCENT, "-font", ui_bold_font()});
    tcl.call({"pack", pkg + ".hdr", "-side", "top", "-anchor", "w"});
    const std::string prow = pkg + ".row";
    tcl.call({"ttk::frame", prow});
    tcl.call({"pack", prow, "-side", "top", "-fill", "x", "-pady", tk::list({2, 2})});
    prebuilt_combo_ = prow + ".combo";
    tcl.call({"ttk::combobox", prebuilt_combo_, "-state", "readonly", "-width", 54});
    tcl.call({"bind", prebuilt_combo_, "<<ComboboxSelected>>",
              services_.command("on_prebuilt_selected", [this] { _on_prebuilt_selected(); })});
    btn_pkg_reload_ = prow + ".reload";
    btn_pkg_browse_ = prow + ".browse";
    tcl.call({"ttk::button", btn_pkg_reload_, "-text", "更新", "-width", 5, "-command",
              services_.command("load_prebuilts", [this] { _load_prebuilts(); })});
    tcl.call({"ttk::button", btn_pkg_browse_, "-text", "参照…", "-width", 6, "-command",
              services_.command("choose_zip", [this] { _choose_zip(); })});
    // The buttons first, from the right: in a narrow column the list gives way.
    tcl.call(
        {"pack", btn_pkg_browse_, btn_pkg_reload_, "-side", "right", "-padx", tk::list({4, 0})});
    tcl.call({"pack", prebuilt_combo_, "-side", "left", "-fill", "x", "-expand", 1});
    zip_var_ = "slm_zip_var";
    make_var_label(services_, pkg + ".zip", zip_var_, "使用するDFU: 未選択", config::ACCENT,
                   ui_font());
}

void PackageStep::set_enabled(bool enabled) {
    for (const auto& w : {prebuilt_combo_, btn_pkg_reload_, btn_pkg_browse_})
        services_.tcl().call({w, "state", enabled ? "!disabled" : "disabled"});
}

fs::path PackageStep::prebuilt_folder() const {
    const auto& dir = services_.options().prebuilt_dir;
    return dir ? *dir : config::PREBUILT_DIR();
}

// Fills the drop-down list from the catalogue and may choose the recommended package.
void PackageStep::_load_prebuilts() {
    const dfu::PrebuiltEntries entries = dfu::load_prebuilts(prebuilt_folder());

    // Keyed by the label exactly as the drop-down shows it, so that its current text finds
    // its entry; among equal labels the later entry wins.
    prebuilt_map_.clear();
    // The values go over as one list word built by Tcl's own `list`, never as script text.
    std::vector<tk::Word> values{"list", std::string(dfu::PREBUILT_PLACEHOLDER)};
    for (const auto& label : entries.labels) {
        prebuilt_map_[sanitize_utf8(label)] = entries.by_label.at(label);
        values.emplace_back(label);
    }
    services_.tcl().call({prebuilt_combo_, "configure", "-values", services_.tcl().call(values)});

    for (const auto& line : entries.log_lines) services_.log(line);

    if (entries.recommended_label) {
        services_.tcl().call({prebuilt_combo_, "set", *entries.recommended_label});
        _on_prebuilt_selected();
    } else {
        services_.tcl().call({prebuilt_combo_, "set", std::string(dfu::PREBUILT_PLACEHOLDER)});
    }
}

void PackageStep::_on_prebuilt_selected() {
    const auto it = prebuilt_map_.find(services_.tcl().call({prebuilt_combo_, "get"}));
    if (it == prebuilt_map_.end()) return;  // the placeholder
    const fs::path path = it->second;
    const std::string file = sanitize_utf8(path_text(path.filename()));

    const dfu::ValidationResult v = dfu::validate_package(path);
    if (!v.ok) {
        model_.set_package(std::nullopt);
        services_.tcl().set_var(zip_var_, kPackageUnset);
        services_.log("❌ プリビルド検証NG: " + file + ": " + v.message);
        services_.show_warning(kRejectedTitle,
                               "このプリビルドは使用できません。\n\n" + file + "\n" + v.message);
        return;
    }
    model_.set_package(path);
    services_.tcl().set_var(zip_var_, package_line(path, v.info));
    services_.log("プリビルドを選択: " + file + "  (" + v.message + ")  →  ③スキャン→④書き込み へ");
}

void PackageStep::_choose_zip() {
    const std::string chosen =
        services_.ask_open_file({"DFU パッケージ (.zip) を選択", "DFU package", "*.zip"});
    if (chosen.empty()) return;
    const fs::path path = path_from_text(chosen);

    const dfu::ValidationResult v = dfu::validate_package(path);
    if (!v.ok) {
        model_.set_package(std::nullopt);
        services_.tcl().set_var(zip_var_, kPackageUnset);
        services_.tcl().call({prebuilt_combo_, "set", std::string(dfu::PREBUILT_PLACEHOLDER)});
        services_.log("❌ パッケージ検証NG: " + v.message);
        services_.show_warning(kRejectedTitle, "選択した .zip は使用できません。\n\n" + v.message);
        return;
    }
    model_.set_package(path);
    services_.tcl().set_var(zip_var_, package_line(path, v.info));
    // The drop-down shows the package in use, not the prebuilt chosen before.
    services_.tcl().call(
        {prebuilt_combo_, "set", kBrowsedPrefix + sanitize_utf8(path_text(path.filename()))});
    services_.log("既存パッケージを選択: " + sanitize_utf8(chosen) + "\n  " + v.message);
}

}  // namespace slm::app
