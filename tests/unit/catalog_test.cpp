// The prebuilt drop-down: catalogue walking, ordering, labels, the recommended entry, the log
// lines, and the folder listing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "slm_updater/dfu/catalog.hpp"
#include "temp_dir.hpp"

namespace catalog_test {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The arranging tests hand over the found names as a list, so this path only turns up joined to a
// name in by_label and as text in the count line.
const fs::path kFolder = "/res/prebuilt_firmwares";

// Runs the two steps in sequence. A parse error travels inside the parsed catalogue, so it reaches
// the log lines without being checked here.
slm::dfu::PrebuiltEntries arrange(const std::string& catalog, Names found) {
    return slm::dfu::arrange_prebuilts(slm::dfu::parse_catalog(catalog), std::move(found), kFolder);
}

// The number is that of the offered entries, leaving out the placeholder row and any catalogue
// items without a file.
std::string count_line(std::size_t n, const fs::path& folder = kFolder) {
    return "プリビルド " + std::to_string(n) + " 件を読み込みました（" + folder.string() + "）";
}

// Catalogue items come first, in catalogue order, and an item without a label shows its file name.
// The remaining files follow in byte order, so "B2.zip" precedes "a.zip" because 'B' is 0x42 and
// 'a' is 0x61. An item whose file was not found is dropped, which leaves five entries for the five
// names.
TEST(Catalog, OrderLabelsAndUnlistedFilesSortedAfter) {
    const auto e = arrange(R"({"items":[
        {"file":"z.zip","label":"Zed"},
        {"file":"m.zip"},
        {"file":"gone.zip","label":"Gone"}]})",
                           {"b.zip", "z.zip", "B2.zip", "a.zip", "m.zip"});
    EXPECT_EQ(e.labels, (Names{"Zed", "m.zip", "B2.zip", "a.zip", "b.zip"}));
    // The placeholder takes row 0, so a row in the box is one higher than the matching index in
    // labels.
    EXPECT_EQ(e.combo_values(),
              (Names{"— プリビルドを選択 —", "Zed", "m.zip", "B2.zip", "a.zip", "b.zip"}));
    EXPECT_EQ(e.by_label.at("Zed"), kFolder / "z.zip");
    EXPECT_EQ(e.by_label.at("a.zip"), kFolder / "a.zip");
    EXPECT_EQ(e.by_label.count("Gone"), 0u);
    EXPECT_FALSE(e.recommended_label);
    EXPECT_EQ(e.log_lines, (Names{count_line(5)}));
}

// Order keeps both positions of a.zip, while its label is looked up by file, where the last one
// wins. That gives three rows but only two keys in by_label: "Second" and "b.zip".
TEST(Catalog, FileListedTwiceIsOfferedTwiceUnderItsLastLabel) {
    const auto e = arrange(R"({"items":[{"file":"a.zip","label":"First"},{"file":"b.zip"},
                                        {"file":"a.zip","label":"Second"}]})",
                           {"a.zip", "b.zip"});
    EXPECT_EQ(e.labels, (Names{"Second", "b.zip", "Second"}));
    EXPECT_EQ(e.by_label.size(), 2u);
}

// A label maps to one path, and the later item overwrites the earlier, so both rows lead to b.zip.
TEST(Catalog, SameLabelTwiceSelectsTheLaterFile) {
    const auto e = arrange(R"({"items":[{"file":"a.zip","label":"Same"},
                                        {"file":"b.zip","label":"Same"}]})",
                           {"a.zip", "b.zip"});
    EXPECT_EQ(e.labels, (Names{"Same", "Same"}));
    EXPECT_EQ(e.by_label.at("Same"), kFolder / "b.zip");
}

// The first marked item is fixed before the found names are considered, and a missing file does
// not pass the mark on. The mark goes by truthiness: "yes", 1 and [0] count as marked, while
// false, 0, "", null and {} do not.
TEST(Catalog, RecommendedIsTheFirstMarkedItemOnlyIfPresent) {
    struct C {
        std::string items;
        Names found;
        std::optional<std::string> label;
    };
    const std::vector<C> cases = {
        {R"([{"file":"a.zip"},{"file":"b.zip","recommended":true},{"file":"c.zip","recommended":true}])",
         {"a.zip", "b.zip", "c.zip"},
         "b.zip"},
        // The first marked file is missing: nothing is selected, though a later one is marked.
        {R"([{"file":"a.zip","recommended":true},{"file":"b.zip","recommended":true}])",
         {"b.zip"},
         std::nullopt},
        {R"([{"file":"a.zip","recommended":"yes","label":"A"}])", {"a.zip"}, "A"},
        {R"([{"file":"a.zip","recommended":1}])", {"a.zip"}, "a.zip"},
        {R"([{"file":"a.zip","recommended":[0]}])", {"a.zip"}, "a.zip"},
        {R"([{"file":"a.zip","recommended":false},{"file":"b.zip","recommended":0},
             {"file":"c.zip","recommended":""},{"file":"d.zip","recommended":null},
             {"file":"e.zip","recommended":{}}])",
         {"a.zip", "b.zip", "c.zip", "d.zip", "e.zip"},
         std::nullopt},
        // A marked item whose "file" is no text can never be found, and still counts as first.
        {R"([{"file":5,"recommended":true},{"file":"b.zip","recommended":true}])",
         {"b.zip"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        const auto e = arrange(R"({"items":)" + c.items + "}", c.found);
        EXPECT_EQ(e.recommended_label, c.label);
        if (c.label) {
            EXPECT_EQ(e.log_lines.back(), "推奨プリビルドを自動選択: " + *c.label);
            EXPECT_EQ(e.log_lines.size(), 2u);
        } else {
            // Comparing the whole list also proves that a number as "file" is no parse error,
            // since an error would add a line.
            EXPECT_EQ(e.log_lines, (Names{count_line(e.labels.size())}));
        }
    }
}

// Items are taken one by one until the first bad one. In the first case b.zip keeps its label "B",
// the item without a file ends the walk, and a.zip therefore loses its label "A" and is sorted in
// by name. Text that fails to parse as a whole, such as a leading byte order mark or a byte that
// is not UTF-8, yields no items at all.
TEST(Catalog, MalformedCatalogueKeepsWhatCameBefore) {
    struct C {
        std::string text;
        Names labels;  // with found files a.zip, b.zip, c.zip
    };
    const std::vector<C> cases = {
        {R"({"items":[{"file":"b.zip","label":"B"},{"label":"no file"},{"file":"a.zip","label":"A"}]})",
         {"B", "a.zip", "c.zip"}},
        {R"({"items":[{"file":"c.zip","recommended":true},7]})", {"c.zip", "a.zip", "b.zip"}},
        {R"({"items":[{"file":["a.zip"]}]})", {"a.zip", "b.zip", "c.zip"}},
        {R"({"items":{"file":"a.zip"}})", {"a.zip", "b.zip", "c.zip"}},
        {R"([{"file":"a.zip"}])", {"a.zip", "b.zip", "c.zip"}},
        {"{\"items\":[", {"a.zip", "b.zip", "c.zip"}},
        {"\xEF\xBB\xBF{\"items\":[{\"file\":\"b.zip\",\"label\":\"B\"}]}",
         {"a.zip", "b.zip", "c.zip"}},
        {"{\"items\":[{\"file\":\"b.zip\",\"label\":\"\xff\"}]}", {"a.zip", "b.zip", "c.zip"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto cat = slm::dfu::parse_catalog(c.text);
        ASSERT_TRUE(cat.error);
        const auto e = slm::dfu::arrange_prebuilts(cat, {"a.zip", "b.zip", "c.zip"}, kFolder);
        EXPECT_EQ(e.labels, c.labels);
        // At least two, not exactly two: the case with c.zip marked adds a third line for the
        // recommendation. The assertion also guards the indexing below.
        ASSERT_GE(e.log_lines.size(), 2u);
        EXPECT_EQ(e.log_lines[0], "(catalog.json 読み込み失敗: " + *cat.error + ")");
        EXPECT_EQ(e.log_lines[1], count_line(3));
    }
    // The walk stopped after a marked item: that recommendation still holds.
    const auto e = arrange(R"({"items":[{"file":"c.zip","recommended":true},7]})", {"c.zip"});
    EXPECT_EQ(e.recommended_label, "c.zip");
    EXPECT_EQ(e.log_lines.size(), 3u);
}

// A catalogue without "items" is empty rather than malformed. A null label falls back to the file
// name, and a number becomes its text.
TEST(Catalog, NoItemsKeyAndOddLabels) {
    EXPECT_FALSE(slm::dfu::parse_catalog(R"({"other":1})").error);
    EXPECT_TRUE(slm::dfu::parse_catalog(R"({"other":1})").order.empty());
    const auto e =
        arrange(R"({"items":[{"file":"a.zip","label":null},{"file":"b.zip","label":3}]})",
                {"a.zip", "b.zip"});
    EXPECT_EQ(e.labels, (Names{"a.zip", "3"}));
}

// A leading dot rules a name out, and .zip must be the last suffix. Its case matters except on
// Windows, so the same name gives opposite results there.
TEST(Catalog, PackageNames) {
    EXPECT_TRUE(slm::dfu::is_package_name("a.zip"));
    EXPECT_TRUE(slm::dfu::is_package_name("ファーム [1].zip"));
    EXPECT_FALSE(slm::dfu::is_package_name(".hidden.zip"));
    EXPECT_FALSE(slm::dfu::is_package_name(".zip"));
    EXPECT_FALSE(slm::dfu::is_package_name("a.zip.txt"));
    EXPECT_FALSE(slm::dfu::is_package_name("catalog.json"));
#ifdef _WIN32
    EXPECT_TRUE(slm::dfu::is_package_name("A.ZIP"));
#else
    EXPECT_FALSE(slm::dfu::is_package_name("A.ZIP"));
#endif
}

using slm::testing::TempDir;

void touch(const fs::path& p, const std::string& text = "x") {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the folder is loaded.
    std::ofstream(p) << text;
}

TEST(Catalog, LoadsFromTheFolder) {
    TempDir d;
    // Brackets would form a character class if the listing treated the path as a glob pattern, and
    // the other characters test non-ASCII paths.
    const fs::path folder = d.path() / "prebuilt [試験]";
    fs::create_directories(folder / "sub");
    touch(folder / "b.zip");
    touch(folder / "ア.zip");
    touch(folder / "UPPER.ZIP");
    touch(folder / ".hidden.zip");
    touch(folder / "sub" / "inner.zip");
    // A directory with a fitting name must not be offered, nor may inner.zip, because the listing
    // does not descend into subfolders.
    fs::create_directory(folder / "dir.zip");
    touch(folder / "notes.txt");
    touch(
        folder / "catalog.json",
        R"({"items":[{"file":"ア.zip","label":"推奨版","recommended":true},{"file":"gone.zip"}]})");
    const auto e = slm::dfu::load_prebuilts(folder);
#ifdef _WIN32
    EXPECT_EQ(e.labels, (Names{"推奨版", "UPPER.ZIP", "b.zip"}));
#else
    EXPECT_EQ(e.labels, (Names{"推奨版", "b.zip"}));
#endif
    EXPECT_EQ(e.by_label.at("推奨版"), folder / "ア.zip");
    EXPECT_EQ(e.recommended_label, "推奨版");
    EXPECT_EQ(e.log_lines,
              (Names{count_line(e.labels.size(), folder), "推奨プリビルドを自動選択: 推奨版"}));
}

// An absent folder gives an empty list and an ordinary count of 0, with no error line.
TEST(Catalog, MissingFolderOrCatalogue) {
    TempDir d;
    auto e = slm::dfu::load_prebuilts(d.path() / "absent");
    EXPECT_TRUE(e.labels.empty());
    EXPECT_EQ(e.combo_values(), (Names{"— プリビルドを選択 —"}));
    EXPECT_EQ(e.log_lines, (Names{count_line(0, d.path() / "absent")}));

    // No catalogue: no message, files by name.
    touch(d.path() / "b.zip");
    touch(d.path() / "a.zip");
    e = slm::dfu::load_prebuilts(d.path());
    EXPECT_EQ(e.labels, (Names{"a.zip", "b.zip"}));
    EXPECT_EQ(e.log_lines, (Names{count_line(2, d.path())}));

    // A catalogue that cannot be read is reported like a malformed one.
    fs::create_directory(d.path() / "catalog.json");
    e = slm::dfu::load_prebuilts(d.path());
    EXPECT_EQ(e.labels, (Names{"a.zip", "b.zip"}));
    ASSERT_EQ(e.log_lines.size(), 2u);
    EXPECT_TRUE(e.log_lines[0].starts_with("(catalog.json 読み込み失敗: ")) << e.log_lines[0];
}

}  // namespace catalog_test
