#include "slm_updater/dfu/catalog.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "slm_updater/dfu/package.hpp"
#include "slm_updater/text.hpp"

namespace slm::dfu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct CatalogWalkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The key under which an item's "file" is kept. A text is the file name itself; another
// scalar is kept under a key that no file name can equal (it contains a NUL byte), so that
// it still takes part in the listing order and the first-marked rule but never matches.
std::string file_key(const json& file, std::size_t item) {
    if (file.is_string()) return file.get<std::string>();
    if (file.is_array() || file.is_object())
        throw CatalogWalkError("item " + std::to_string(item) + ": \"file\" is a JSON " +
                               file.type_name() + ", not a file name");
    return std::string(1, '\0') + file.dump();
}

}  // namespace

Catalog parse_catalog(std::string_view bytes) {
    Catalog c;
    try {
        const json doc = parse_json_text(bytes);
        if (!doc.is_object()) throw CatalogWalkError("the top level is not a JSON object");
        const auto items = doc.find("items");
        if (items == doc.end()) return c;
        if (!items->is_array()) throw CatalogWalkError("\"items\" is not an array");
        std::size_t i = 0;
        for (const json& item : *items) {
            if (!item.is_object())
                throw CatalogWalkError("item " + std::to_string(i) + " is not an object");
            const auto file = item.find("file");
            if (file == item.end())
                throw CatalogWalkError("item " + std::to_string(i) + " has no \"file\"");
            const std::string key = file_key(*file, i);
            const auto label = item.find("label");
            if (label == item.end() || label->is_null())
                c.labels[key] = file->is_string() ? key : file->dump();
            else
                c.labels[key] = json_display(*label);
            c.order.push_back(key);
            const auto rec = item.find("recommended");
            if (rec != item.end() && json_truthy(*rec) && !c.recommended) c.recommended = key;
            ++i;
        }
    } catch (const std::exception& e) {
        c.error = e.what();
    }
    return c;
}

std::vector<std::string> PrebuiltEntries::combo_values() const {
    std::vector<std::string> v{std::string(PREBUILT_PLACEHOLDER)};
    v.insert(v.end(), labels.begin(), labels.end());
    return v;
}

PrebuiltEntries arrange_prebuilts(const Catalog& catalog, std::vector<std::string> found_names,
                                  const fs::path& folder) {
    PrebuiltEntries out;
    if (catalog.error)
        out.log_lines.push_back("(catalog.json 読み込み失敗: " + *catalog.error + ")");

    const std::set<std::string> found(found_names.begin(), found_names.end());
    const std::set<std::string> listed(catalog.order.begin(), catalog.order.end());
    std::vector<std::string> names;
    for (const auto& n : catalog.order)
        if (found.count(n)) names.push_back(n);
    std::vector<std::string> rest;
    for (const auto& n : found)  // std::set: sorted by character code, no repeats
        if (!listed.count(n)) rest.push_back(n);
    names.insert(names.end(), rest.begin(), rest.end());

    for (const auto& name : names) {
        const auto it = catalog.labels.find(name);
        // Folder names are bytes; the drop-down needs valid UTF-8.
        const std::string label = it != catalog.labels.end() ? it->second : sanitize_utf8(name);
        out.by_label[label] = folder / name;
        out.labels.push_back(label);
        if (catalog.recommended && name == *catalog.recommended) out.recommended_label = label;
    }

    out.log_lines.push_back("プリビルド " + std::to_string(out.labels.size()) +
                            " 件を読み込みました（" + sanitize_utf8(path_text(folder)) + "）");
    if (out.recommended_label)
        out.log_lines.push_back("推奨プリビルドを自動選択: " + *out.recommended_label);
    return out;
}

bool is_package_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.size() < 4) return false;
    std::string ext(name.substr(name.size() - 4));
#ifdef _WIN32
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
#endif
    return ext == ".zip";
}

PrebuiltEntries load_prebuilts(const fs::path& folder) {
    Catalog catalog;
    std::error_code ec;
    const fs::path catalog_path = folder / std::string(CATALOG_FILE);
    if (fs::exists(catalog_path, ec)) {
        if (fs::is_directory(catalog_path, ec)) {
            catalog.error = std::make_error_code(std::errc::is_a_directory).message() + ": " +
                            path_text(catalog_path);
        } else if (std::ifstream in(catalog_path, std::ios::binary); !in) {
            catalog.error = std::string(std::strerror(errno)) + ": " + path_text(catalog_path);
        } else {
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            if (in.bad())
                catalog.error = "read error: " + path_text(catalog_path);
            else
                catalog = parse_catalog(bytes);
        }
        if (catalog.error) catalog.error = sanitize_utf8(*catalog.error);
    }

    std::vector<std::string> found;
    if (fs::is_directory(folder, ec)) {
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const std::string name = path_text(it->path().filename());
            std::error_code fec;
            if (is_package_name(name) && it->is_regular_file(fec)) found.push_back(name);
        }
    }
    return arrange_prebuilts(catalog, std::move(found), folder);
}

}  // namespace slm::dfu
