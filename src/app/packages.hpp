#pragma once
// The package step: the prebuilt catalogue's drop-down list, the file chooser and the
// package in use. UI thread only.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/shell.hpp"
#include "slm_updater/dfu/package.hpp"

namespace slm::app {

class PackageStep {
  public:
    // Builds the step's frame into `column`.
    PackageStep(Shell& shell, const std::string& column);
    PackageStep(const PackageStep&) = delete;
    PackageStep& operator=(const PackageStep&) = delete;

    const std::string& frame() const { return frame_; }
    // Fills the drop-down list from the catalogue (and may choose the recommended package).
    void load() { _load_prebuilts(); }
    // Set only by a successful validation, cleared by a failed one: the write button never
    // points at a package that did not pass.
    const std::optional<std::filesystem::path>& package() const { return dfu_zip; }
    // The step's controls wait while an operation runs: the package in use stays the one it
    // started with.
    void set_enabled(bool enabled);

  private:
    friend class test::WindowProbe;

    void _load_prebuilts();
    void _on_prebuilt_selected();
    void _choose_zip();
    std::filesystem::path _prebuilt_folder() const;

    Shell& shell;
    std::string frame_;
    std::optional<std::filesystem::path> dfu_zip;
    std::map<std::string, std::filesystem::path> _prebuilt_map;
    std::string prebuilt_combo, btn_pkg_reload, btn_pkg_browse, zip_var;
};

}  // namespace slm::app
