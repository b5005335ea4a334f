#pragma once
// The prebuilt packages shipped in the resource folder and their optional catalogue
// (catalog.json): what the package drop-down offers, under which labels, in which order, and
// which entry is recommended. Pure except for load_prebuilts, which reads the folder; no GUI.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slm::dfu {

inline constexpr std::string_view CATALOG_FILE = "catalog.json";
// The drop-down's first value; choosing it changes nothing.
inline constexpr std::string_view PREBUILT_PLACEHOLDER = "— プリビルドを選択 —";

// What the catalogue contributed. When reading or walking it failed, `error` holds the reason
// and the fields hold what the items before the failure gave.
struct Catalog {
    std::map<std::string, std::string> labels;  // file name → label (the last listing wins)
    std::vector<std::string> order;             // file names in listing order, repeats kept
    std::optional<std::string> recommended;     // file name of the first marked item
    std::optional<std::string> error;
};

// Walks catalogue text. Never throws.
Catalog parse_catalog(std::string_view bytes);

struct PrebuiltEntries {
    std::vector<std::string> labels;                        // drop-down entries, in order
    std::map<std::string, std::filesystem::path> by_label;  // label → package path
    std::optional<std::string> recommended_label;
    // Lines for the log, in order: the catalogue failure (if any), the count line, and the
    // automatic selection line (when there is a recommended label). The caller logs them,
    // then selects `recommended_label` if there is one.
    std::vector<std::string> log_lines;

    // The drop-down values: the placeholder, then `labels`.
    std::vector<std::string> combo_values() const;
};

// Pure core: the catalogue and the names of the package files found directly in `folder`
// (any order) → the entries. A catalogue item whose file was not found is skipped; files not
// in the catalogue follow under their own names, sorted by character code.
PrebuiltEntries arrange_prebuilts(const Catalog& catalog, std::vector<std::string> found_names,
                                  const std::filesystem::path& folder);

// Whether a directory entry's name counts as a package: "*.zip" (case-insensitive on
// Windows, lower-case only elsewhere), not hidden.
bool is_package_name(std::string_view name);

// Reads `folder` (normally PREBUILT_DIR) and its catalogue. A missing folder gives no entries.
// Never throws.
PrebuiltEntries load_prebuilts(const std::filesystem::path& folder);

}  // namespace slm::dfu
