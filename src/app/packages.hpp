#pragma once
// The package step: the prebuilt catalogue's drop-down list, the file chooser and the
// package in use. UI thread only.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "app/window_model.hpp"
#include "slm_updater/dfu/package.hpp"

namespace slm::app {

// For a package with a SoftDevice and/or a bootloader: a second line of the package line that
// names their versions ("\n  (SoftDevice 0x0101・ブートローダ v2)"); empty for an application
// alone.
std::string system_versions_text(const dfu::PackageInfo& info);

class PackageStep {
  public:
    // Builds the step's frame into `column`. The package in use goes to `model`: set only by a
    // successful validation, cleared by a failed one (the write button never points at a
    // package that did not pass).
    PackageStep(Services& services, WindowModel& model, const std::string& column);
    PackageStep(const PackageStep&) = delete;
    PackageStep& operator=(const PackageStep&) = delete;

    // Fills the drop-down list from the catalogue (and may choose the recommended package).
    void load() { _load_prebuilts(); }

  private:
    // The step's controls wait while an operation runs: the package in use stays the one it
    // started with.
    void set_enabled(bool enabled);

    void _load_prebuilts();
    void _on_prebuilt_selected();
    void _choose_zip();
    std::filesystem::path prebuilt_folder() const;

    Services& services_;
    WindowModel& model_;
    std::map<std::string, std::filesystem::path> prebuilt_map_;
    std::string prebuilt_combo_, btn_pkg_reload_, btn_pkg_browse_, zip_var_;
};

}  // namespace slm::app
