// Catalogue text (catalog.json beside the prebuilt packages): parsing never throws, and the
// drop-down built from it offers a recommended entry only under a label it holds.
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "slm_updater/dfu/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const slm::dfu::Catalog c =
        slm::dfu::parse_catalog(std::string_view(reinterpret_cast<const char*>(data), size));
    // Every listed file "found", plus one that the catalogue does not name.
    std::set<std::string> found(c.order.begin(), c.order.end());
    found.insert("unlisted.zip");
    const slm::dfu::PrebuiltEntries e =
        slm::dfu::arrange_prebuilts(c, {found.begin(), found.end()}, "/prebuilt");
    if (e.recommended_label && !e.by_label.count(*e.recommended_label)) std::terminate();
    (void)e.combo_values();
    return 0;
}
