// Package validation, version text, package reading and the init packet codec.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "slm_updater/dfu/init_command.hpp"
#include "slm_updater/dfu/package.hpp"
#include "slm_updater/dfu/package_writer.hpp"
#include "temp_dir.hpp"

namespace package_test {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Only joins the path and checks nothing, so a mistyped name shows up later as a "file not found"
// outcome in the test that uses it. In the validation table that would appear as a wrong message,
// not as a missing fixture.
fs::path fixture(const std::string& name) {
    return fs::path(SLM_FIXTURES_DIR) / "packages" / name;
}

// What the fixtures' good packages hold (see make_fixtures.py).
Bytes fixture_dat() {
    // These 14 bytes are the size behind "init 14 B" and dat_bytes 14 in the tests below, so a
    // change here must go together with the fixtures and those numbers.
    return {0x0a, 0x0c, 0x08, 0x01, 0x12, 0x08, 0x08, 0x01, 0x10, 0x34, 0x1a, 0x02, 0xb7, 0x01};
}
Bytes fixture_bin() {
    Bytes b(4096);
    // The pattern is 3, 10, 17 and so on, cut to 8 bits: index 36 gives 255 and index 37 gives
    // 262, stored as 6. Because 7 is odd, 256 neighbouring bytes are all different, so a lost,
    // doubled or shifted byte shows in a comparison, which a constant fill would hide.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

using slm::testing::TempDir;

// Writes an archive with deflated members.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& members) {
    std::vector<slm::dfu::ZipMember> m;
    // The binding has to be a reference. Each span points into the caller's string instead of
    // copying it, so a by-value binding would leave the spans dangling once its loop step ends.
    for (const auto& [name, data] : members)
        m.push_back(
            {name, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())});
    slm::dfu::write_zip(path, m);
}

std::string bytes_text(const Bytes& b) {
    // Built from an iterator range and not from a C string, so zero bytes inside the data are kept
    // and the member gets its full length.
    return std::string(b.begin(), b.end());
}

// A package whose manifest application object is `app`, with members app.dat and app.bin.
fs::path package_with_app(const TempDir& dir, const json& app, const std::string& name = "p.zip") {
    // A test that needs a second package in the same folder passes another name, as
    // VersionChoiceAndCopiedInitData does with q.zip.
    const fs::path p = dir.path() / name;
    // The JSON library turns a braced list of pairs with text keys into an object, so this gives
    // {"manifest":{"application":app}}. The two members are stored under fixed names whatever
    // `app` says, which lets a test point dat_file or bin_file at a member that is not there.
    write_zip(p, {{"manifest.json", json{{"manifest", {{"application", app}}}}.dump()},
                  {"app.dat", bytes_text(fixture_dat())},
                  {"app.bin", bytes_text(fixture_bin())}});
    return p;
}

fs::path package_with_manifest(const TempDir& dir, const std::string& manifest) {
    // The manifest text goes in exactly as given, without parsing, so it can be broken JSON or
    // have the wrong shape. Both application members are present, so a failure comes from the
    // manifest. The file name is fixed: a second call with the same folder targets the same path.
    const fs::path p = dir.path() / "m.zip";
    write_zip(p, {{"manifest.json", manifest},
                  {"app.dat", bytes_text(fixture_dat())},
                  {"app.bin", bytes_text(fixture_bin())}});
    return p;
}

// The smallest application object that the tests expect to pass. It is const because the tables
// build their variants from copies of it.
const json kApp = {{"dat_file", "app.dat"}, {"bin_file", "app.bin"}};

json app_with(std::initializer_list<std::pair<const std::string, json>> changes) {
    // Works on a copy, so kApp stays as it is for the next case. A nullptr value stores a JSON
    // null and does not remove the key; a case that needs a key to be absent has to write its
    // object by hand, as "dat_file absent" does.
    json a = kApp;
    for (const auto& [k, v] : changes) a[k] = v;
    return a;
}

// The expected texts are spelled out here in full, so a change in the wording of the validator
// fails these tests. Those that end in ": " are only the start of a message and are followed by a
// detail; the others are whole messages.
const std::string kNotZip = "zip として開けません (壊れているか DFU パッケージではありません)。";
const std::string kNoManifest = "manifest.json がパッケージ内に見つかりません。";
const std::string kBadJson = "manifest.json が不正な JSON です: ";
const std::string kNoSection = "manifest.json に 'manifest' セクションがありません。";
const std::string kNoApp = "manifest に application が定義されていません。";
const std::string kNoFiles = "manifest の application に dat_file / bin_file がありません。";
const std::string kReadFail = "パッケージ内ファイルの読み取りに失敗しました: ";
const std::string kUnexpected = "検証中に予期しないエラーが発生しました: ";

// One row of the validation table. There is no field for the verdict: the test derives it from
// `message`, where a text that starts with 検証OK means that the package must pass.
struct Case {
    const char* what;
    std::function<fs::path(const TempDir&)> make;
    std::string message;  // the whole message, or its start when `prefix`
    bool prefix = false;
    std::string also_contains = {};
};

// Gives fixture() the signature that Case::make needs. The folder argument is ignored, since the
// file already exists; std::bind fills in the name and leaves _1 for the folder.
fs::path fx(const TempDir&, const char* name) {
    return fixture(name);
}

// Most rows carry one fault and pin the exact text for it. Rows with two faults pin the order of
// the checks: with both members missing, or both empty, the message has to name dat_file, so the
// init packet is looked at before the image.
TEST(PackageValidation, EveryCheckInOrder) {
    using namespace std::placeholders;
    const std::vector<Case> cases = {
        {"missing file", [](const TempDir& d) { return d.path() / "none.zip"; },
         "ファイルが見つかりません: "},  // completed with the path below
        {"plain text file", std::bind(fx, _1, "not_a_zip.zip"), kNotZip},
        {"empty file",
         [](const TempDir& d) {
             // The unnamed stream creates a file of zero bytes and closes it at the end of this
             // statement, so the file is complete before its path is returned.
             std::ofstream(d.path() / "empty.zip");
             return d.path() / "empty.zip";
         },
         kNotZip},
        {"folder",
         [](const TempDir& d) {
             // A folder exists but cannot be read as a file, so it must get the "could not open"
             // text and neither the "not found" nor the "not a zip" one. Only the start is
             // compared, as a detail follows it.
             fs::create_directory(d.path() / "folder.zip");
             return d.path() / "folder.zip";
         },
         "zip を開けませんでした: ", true},
        {"no manifest", std::bind(fx, _1, "no_manifest.zip"), kNoManifest},
        {"manifest in a sub-folder", std::bind(fx, _1, "manifest_in_subfolder.zip"), kNoManifest},
        {"damaged manifest member", std::bind(fx, _1, "damaged_manifest.zip"), kUnexpected, true,
         "manifest.json"},
        {"manifest with byte-order mark", std::bind(fx, _1, "bom_manifest.zip"), kBadJson, true,
         "byte-order mark"},
        {"invalid JSON", std::bind(fx, _1, "invalid_json.zip"), kBadJson, true},
        {"invalid UTF-8", std::bind(fx, _1, "invalid_utf8_manifest.zip"), kBadJson, true, "UTF-8"},
        {"deeply nested JSON",
         [](const TempDir& d) {
             // The brackets balance, so the text is well-formed JSON with 100000 levels. The depth
             // itself has to be reported as a JSON error; a reader that called itself once per
             // level could run out of stack and end the whole test program.
             return package_with_manifest(d, std::string(100000, '[') + std::string(100000, ']'));
         },
         kBadJson, true},
        {"top level is an array", std::bind(fx, _1, "top_level_array.zip"), kNoSection},
        {"no manifest key", [](const TempDir& d) { return package_with_manifest(d, R"({"x":1})"); },
         kNoSection},
        {"manifest is a text",
         [](const TempDir& d) { return package_with_manifest(d, R"({"manifest":"x"})"); },
         kNoSection},
        {"no application",
         [](const TempDir& d) { return package_with_manifest(d, R"({"manifest":{}})"); }, kNoApp},
        {"application is an array",
         [](const TempDir& d) {
             // The key is there but its value is no object, which must give the same message as a
             // manifest with no application at all.
             return package_with_manifest(d, R"({"manifest":{"application":[1]}})");
         },
         kNoApp},
        {"dat_file empty text",
         [](const TempDir& d) {
             // First of a group of values that count as "not given": empty text, absent key, null,
             // false, 0 and an empty array all lead to kNoFiles, before the archive is searched
             // for a member.
             return package_with_app(d, app_with({{"dat_file", ""}}));
         },
         kNoFiles},
        {"dat_file absent",
         [](const TempDir& d) {
             return package_with_app(d, {{"bin_file", "app.bin"}});
         },
         kNoFiles},
        {"bin_file null",
         [](const TempDir& d) {
             return package_with_app(d, app_with({{"bin_file", nullptr}}));
         },
         kNoFiles},
        {"bin_file false",
         [](const TempDir& d) {
             return package_with_app(d, app_with({{"bin_file", false}}));
         },
         kNoFiles},
        {"dat_file 0",
         [](const TempDir& d) {
             return package_with_app(d, app_with({{"dat_file", 0}}));
         },
         kNoFiles},
        {"dat_file empty array",
         [](const TempDir& d) {
             return package_with_app(d, app_with({{"dat_file", json::array()}}));
         },
         kNoFiles},
        {"dat_file array",
         [](const TempDir& d) {
             // Unlike the empty array above, a non-empty array or object counts as given but
             // cannot serve as a member name. The outcome is the "unexpected error" text, and the
             // field's name must appear in it.
             return package_with_app(d, app_with({{"dat_file", json::array({"app.dat"})}}));
         },
         kUnexpected, true, "dat_file"},
        {"bin_file non-empty object",
         [](const TempDir& d) {
             return package_with_app(d, app_with({{"bin_file", {{"a", 1}}}}));
         },
         kUnexpected, true, "bin_file"},
        {"dat_file a number",
         [](const TempDir& d) {
             // A number other than 0 counts as given and is turned into text: 5 is looked up as a
             // member called '5', so the complaint is about a missing member and not about the
             // type.
             return package_with_app(d, app_with({{"dat_file", 5}}));
         },
         "dat_file '5' が zip 内に存在しません。"},
        {"both members missing: the init packet is named", std::bind(fx, _1, "missing_members.zip"),
         "dat_file 'app.dat' が zip 内に存在しません。"},
        {"image missing",
         [](const TempDir& d) {
             // app.dat is present, so the check of the init packet passes and the message can name
             // the image.
             return package_with_app(d, app_with({{"bin_file", "fw.bin"}}));
         },
         "bin_file 'fw.bin' が zip 内に存在しません。"},
        {"damaged stored member (CRC)", std::bind(fx, _1, "damaged_stored_member.zip"), kReadFail,
         true, "app.bin"},
        {"damaged deflated member", std::bind(fx, _1, "damaged_deflated_member.zip"), kReadFail,
         true, "app.bin"},
        {"member beyond the size bound", std::bind(fx, _1, "zip_bomb_member.zip"), kReadFail, true,
         std::to_string(slm::dfu::MAX_MEMBER_BYTES)},
        {"member beyond the bound, lying size", std::bind(fx, _1, "zip_bomb_lying_size.zip"),
         kReadFail, true, std::to_string(slm::dfu::MAX_MEMBER_BYTES)},
        {"both members empty: the init packet is named", std::bind(fx, _1, "empty_members.zip"),
         "dat_file 'app.dat' が空です (サイズ 0)。"},
        {"image empty",
         [](const TempDir& d) {
             const fs::path p = d.path() / "e.zip";
             // The init packet gets one byte, "x", because an empty one would be reported first
             // and the image would not be reached. It also shows that the size check does not
             // depend on a readable init packet.
             write_zip(p, {{"manifest.json", json{{"manifest", {{"application", kApp}}}}.dump()},
                           {"app.dat", "x"},
                           {"app.bin", ""}});
             return p;
         },
         "bin_file 'app.bin' が空です (サイズ 0)。"},
        {"good package", std::bind(fx, _1, "good.zip"), "検証OK: init 14 B / firmware 4096 B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One TempDir for each row, because the helpers write to fixed names such as p.zip and
        // m.zip.
        TempDir dir;
        const fs::path p = c.make(dir);
        const auto r = slm::dfu::validate_package(p);
        const bool good = c.message.starts_with("検証OK");
        EXPECT_EQ(r.ok, good);
        if (!good) {
            // On failure `info` has to be an empty object, neither null nor partly filled, even
            // when the check failed late, after the file names had been read.
            EXPECT_EQ(r.info, json::object());
        }
        std::string expected = c.message;
        // The path is known only once the folder exists, so it cannot stand in the table. The row
        // has `prefix` unset, so the completed text is compared as a whole.
        if (std::string(c.what) == "missing file") expected += p.string();
        if (c.prefix) {
            EXPECT_TRUE(r.message.starts_with(expected)) << r.message;
        } else {
            EXPECT_EQ(r.message, expected);
        }
        if (!c.also_contains.empty()) {
            // Used where the wording of the detail is left open but one part matters, such as the
            // member's name or the size limit.
            EXPECT_NE(r.message.find(c.also_contains), std::string::npos) << r.message;
        }
    }
}

TEST(PackageValidation, SuccessFillsInfo) {
    const auto r = slm::dfu::validate_package(fixture("good.zip"));
    ASSERT_TRUE(r.ok) << r.message;
    // The whole object is compared, so an extra key fails as well as a missing one; the "images"
    // list that ManifestSectionsTable reads must not appear for this package. The two sizes are
    // those of fixture_dat() and fixture_bin().
    EXPECT_EQ(r.info, json::parse(R"({"dat_file":"app.dat","bin_file":"app.bin","dat_bytes":14,
        "bin_bytes":4096,"firmware_version":"3.1.4","fw_version":30104,"hw_version":52,
        "sd_req":[183]})"));
}

TEST(PackageValidation, VersionChoiceAndCopiedInitData) {
    struct V {
        json changes;   // keys set on the application object
        json expected;  // "firmware_version" in the info, or null when absent
    };
    // firmware_version wins unless it is null, false, 0 or empty text; then application_version is
    // taken. The fallback is not tested for emptiness in turn: false with "" gives "", and "" with
    // 7 gives 7. Without a usable value the key is left out. The type is kept, so 1.5 stays a
    // number and an array stays an array.
    const std::vector<V> cases = {
        {{{"firmware_version", "2.0"}, {"application_version", "1.2"}}, "2.0"},
        {{{"firmware_version", 0}, {"application_version", "1.2"}}, "1.2"},
        {{{"firmware_version", nullptr}}, nullptr},
        {{{"firmware_version", 0}}, nullptr},
        {{{"firmware_version", false}, {"application_version", ""}}, ""},
        {{{"firmware_version", ""}, {"application_version", 7}}, 7},
        {{{"application_version", "1.0"}}, "1.0"},
        {{{"firmware_version", 1.5}}, 1.5},
        {{{"firmware_version", json::array({1, 2})}}, json::array({1, 2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changes.dump());
        TempDir dir;
        json app = kApp;
        // update() overwrites or adds keys and stores a null as null, so the nullptr row really
        // tests a key that is present with a null value.
        app.update(c.changes);
        const auto r = slm::dfu::validate_package(package_with_app(dir, app));
        ASSERT_TRUE(r.ok) << r.message;
        if (c.expected.is_null()) {
            // The null in the table stands for "no such key", so the test asks contains();
            // comparing values would not tell an absent key from one that holds null.
            EXPECT_FALSE(r.info.contains("firmware_version"));
        } else {
            EXPECT_EQ(r.info["firmware_version"], c.expected);
        }
    }

    TempDir dir;
    // Copied unchanged, only the keys present; other keys ignored.
    auto r = slm::dfu::validate_package(package_with_app(
        dir,
        app_with({{"init_packet_data", {{"fw_version", nullptr}, {"sd_req", "x"}, {"z", 1}}}})));
    ASSERT_TRUE(r.ok);
    // contains() has to come first. `r` is not const here, and operator[] on a missing key of a
    // non-const object would insert a null, which would make the second half true by itself.
    EXPECT_TRUE(r.info.contains("fw_version") && r.info["fw_version"].is_null());
    // A text where a list of numbers is usual shows that the value's type is not checked while
    // copying.
    EXPECT_EQ(r.info["sd_req"], "x");
    EXPECT_FALSE(r.info.contains("hw_version"));
    EXPECT_FALSE(r.info.contains("z"));
    // Not an object: nothing copied, still valid.
    r = slm::dfu::validate_package(
        package_with_app(dir, app_with({{"init_packet_data", "x"}}), "q.zip"));
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.info.contains("fw_version"));
}

TEST(PackageValidation, OddPathsAndMemberNames) {
    TempDir dir;
    // Spaces, brackets and non-ASCII letters stand in both the folder and the file name. They
    // would break code that treats the path as a search pattern or converts it to a narrower
    // character set.
    const fs::path folder = dir.path() / "ファーム [試験] 用";
    fs::create_directories(folder);
    const fs::path p = folder / "パッケージ (1) [v2].zip";
    fs::copy_file(fixture("good.zip"), p);
    auto r = slm::dfu::validate_package(p);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(slm::dfu::parse_package(p).firmware, fixture_bin());

    // Here the odd names are inside the archive, so the name in the manifest and the member name
    // in the zip must be brought to the same form before they can match.
    r = slm::dfu::validate_package(fixture("japanese_members.zip"));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.info["bin_file"], "ファーム ウェア (v1).bin");
    EXPECT_EQ(slm::dfu::parse_package(fixture("japanese_members.zip")).init_packet, fixture_dat());
}

// A package of the given manifest sections, each with its members "{section}.dat" and
// "{section}.bin" (sizes given; contents made up, init packets real when `real_init`).
struct Section {
    // The fields are set by position: {"bootloader"} alone gets a 16-byte init packet and a
    // 4096-byte image, while a row that changes only a size has to write json::object() for
    // `fields` first.
    std::string name;
    json fields = json::object();  // merged into the section (a field null: removed)
    std::size_t dat = 16, bin = 4096;
};
fs::path package_with_sections(const TempDir& dir, const std::vector<Section>& sections,
                               const std::string& file = "s.zip") {
    json manifest = json::object();
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& s : sections) {
        json sec = {{"dat_file", s.name + ".dat"}, {"bin_file", s.name + ".bin"}};
        for (auto it = s.fields.begin(); it != s.fields.end(); ++it) {
            // A null means "remove the key" here, unlike in app_with, where it is stored as null.
            // No row can therefore put a null field into a section through this helper.
            if (it.value().is_null())
                sec.erase(it.key());
            else
                sec[it.key()] = it.value();
        }
        manifest[s.name] = sec;
        // The members keep the section's default names even when `fields` names others. A row with
        // bin_file "gone.bin" thus gets an archive that holds softdevice_bootloader.bin, and the
        // lookup of gone.bin fails as intended.
        members.push_back({s.name + ".dat", std::string(s.dat, 'd')});
        members.push_back({s.name + ".bin", std::string(s.bin, 'b')});
    }
    // Added after the loop because the manifest is complete only then, and put at the front so
    // that it is the first member of the archive. The JSON object sorts its keys, so the order of
    // a row's sections does not reach the manifest text.
    members.insert(members.begin(), {"manifest.json", json{{"manifest", manifest}}.dump()});
    const fs::path p = dir.path() / file;
    write_zip(p, members);
    return p;
}

// Builds the metadata whose sum is checked against the image: 8192 + 4096 matches an image of
// 12288 bytes, while 4000 + 100 = 4100 does not match one of 4096.
json sd_bl_meta(std::uint64_t sd, std::uint64_t bl) {
    return {{"info_read_only_metadata", {{"sd_size", sd}, {"bl_size", bl}}}};
}

TEST(PackageValidation, ManifestSectionsTable) {
    // An empty `kinds` marks a row that must be rejected; `ver_text` is compared only for rows
    // that pass.
    struct Row {
        const char* what;
        std::vector<Section> sections;
        std::string message;                  // whole message
        std::vector<std::string> kinds = {};  // "images" kinds, in order, when valid
        std::string ver_text = {};
    };
    // The limits are tested just above their edge or with plain numbers. BAND_BANK_BYTES + 1 is
    // the smallest SoftDevice that must be refused, and a bootloader of 28 * 1024 = 28672 bytes
    // exceeds its area of 24576. With SD+BL the bootloader's share comes from the metadata, so the
    // image there is 4096 + 28672 bytes to keep the sum right; otherwise the mismatch could be
    // reported instead. In the row with three sections the manifest lists them alphabetically, so
    // the expected order has to come from the validator.
    const std::vector<Row> rows = {
        {"SD+BL and application",
         {{"application", {{"firmware_version", "3.0.0"}}, 16, 98304},
          {"softdevice_bootloader", sd_bl_meta(8192, 4096), 20, 12288}},
         "検証OK: SD+BL init 20 B / 12288 B + アプリ init 16 B / 98304 B",
         {"softdevice_bootloader", "application"},
         "SD+BL + ver 3.0.0 / firmware 98304 B"},
        {"bootloader alone",
         {{"bootloader"}},
         "検証OK: BL init 16 B / 4096 B",
         {"bootloader"},
         "BL / 4096 B"},
        {"SoftDevice alone",
         {{"softdevice"}},
         "検証OK: SD init 16 B / 4096 B",
         {"softdevice"},
         "SD / 4096 B"},
        {"SD+BL alone",
         {{"softdevice_bootloader", sd_bl_meta(4000, 96)}},
         "検証OK: SD+BL init 16 B / 4096 B",
         {"softdevice_bootloader"},
         "SD+BL / 4096 B"},
        {"SD+BL without its metadata",
         {{"softdevice_bootloader"}},
         "検証OK: SD+BL init 16 B / 4096 B",
         {"softdevice_bootloader"},
         "SD+BL / 4096 B"},
        {"SoftDevice, bootloader and application, in the bootloader's order",
         {{"application"}, {"bootloader"}, {"softdevice"}},
         "検証OK: SD init 16 B / 4096 B + BL init 16 B / 4096 B + アプリ init 16 B / 4096 B",
         {"softdevice", "bootloader", "application"},
         "SD + BL + firmware 4096 B"},
        {"SD+BL beside a SoftDevice",
         {{"softdevice_bootloader"}, {"softdevice"}, {"application"}},
         "manifest の softdevice_bootloader は softdevice / bootloader と同時には使えません "
         "(softdevice_bootloader, softdevice)。"},
        {"none of the four", {{"other"}}, kNoApp},
        {"a section that is not an object",
         {{"application"}},  // replaced below
         "manifest の bootloader がオブジェクトではありません。"},
        {"SD+BL without bin_file",
         {{"softdevice_bootloader", {{"bin_file", nullptr}}}},
         "manifest の softdevice_bootloader に dat_file / bin_file がありません。"},
        {"application without dat_file beside a bootloader",
         {{"bootloader"}, {"application", {{"dat_file", ""}}}},
         kNoFiles},
        {"SD+BL member not in the archive",
         {{"softdevice_bootloader", {{"bin_file", "gone.bin"}}}},
         "softdevice_bootloader の bin_file 'gone.bin' が zip 内に存在しません。"},
        {"empty bootloader init packet",
         {{"bootloader", json::object(), 0}},
         "bootloader の dat_file 'bootloader.dat' が空です (サイズ 0)。"},
        {"empty SoftDevice image",
         {{"softdevice", json::object(), 16, 0}},
         "softdevice の bin_file 'softdevice.bin' が空です (サイズ 0)。"},
        {"sd_size + bl_size not the image's size",
         {{"softdevice_bootloader", sd_bl_meta(4000, 100)}, {"application"}},
         "softdevice_bootloader の sd_size + bl_size (4000 + 100 = 4100 B) が bin_file "
         "'softdevice_bootloader.bin' のサイズ 4096 B と一致しません。"},
        {"metadata without numbers",
         {{"softdevice_bootloader", {{"info_read_only_metadata", {{"sd_size", "4000"}}}}}},
         "manifest の softdevice_bootloader の info_read_only_metadata に sd_size / bl_size "
         "(整数) がありません。"},
        {"SoftDevice larger than the band's bank",
         {{"softdevice", json::object(), 16, slm::dfu::BAND_BANK_BYTES + 1}},
         "softdevice の SoftDevice (" + std::to_string(slm::dfu::BAND_BANK_BYTES + 1) +
             " B) を含むイメージ " + std::to_string(slm::dfu::BAND_BANK_BYTES + 1) +
             " B はバンドの書き込み領域 (" + std::to_string(slm::dfu::BAND_BANK_BYTES) +
             " B) に入りません。"},
        // 28 KB of bootloader for a 24 KB area, alone and behind a SoftDevice.
        {"bootloader larger than the band's bootloader area",
         {{"bootloader", json::object(), 16, 28 * 1024}},
         "bootloader のブートローダ (28672 B) はバンドのブートローダ領域 (24576 B) に入りません。"},
        {"SD+BL whose bootloader is larger than the area",
         {{"softdevice_bootloader", sd_bl_meta(4096, 28 * 1024), 16, 4096 + 28 * 1024}},
         "softdevice_bootloader のブートローダ (28672 B) はバンドのブートローダ領域 (24576 B) "
         "に入りません。"},
        {"SD+BL member beyond the member size limit",
         {{"softdevice_bootloader", json::object(), 16, slm::dfu::MAX_MEMBER_BYTES + 1}},
         kReadFail + "'softdevice_bootloader.bin' expands to " +
             std::to_string(slm::dfu::MAX_MEMBER_BYTES + 1) + " B, more than the " +
             std::to_string(slm::dfu::MAX_MEMBER_BYTES) + " B a package member may have"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        fs::path p = package_with_sections(dir, row.sections);
        // A Section is always written as an object, so this row replaces its package with a
        // hand-made manifest in which bootloader is the text "x". The application beside it is
        // good, so only the bootloader can cause the failure.
        if (std::string(row.what) == "a section that is not an object")
            p = package_with_manifest(
                dir, json{{"manifest", {{"application", kApp}, {"bootloader", "x"}}}}.dump());
        const auto r = slm::dfu::validate_package(p);
        EXPECT_EQ(r.message, row.message);
        EXPECT_EQ(r.ok, !row.kinds.empty());
        if (row.kinds.empty()) {
            EXPECT_EQ(r.info, json::object());
            // A rejected package has no images to compare, so the remaining checks apply to valid
            // rows only.
            continue;
        }
        std::vector<std::string> kinds;
        for (const auto& img : r.info["images"]) kinds.push_back(img["kind"]);
        EXPECT_EQ(kinds, row.kinds);
        // The top-level file keys describe the application image alone. A package with only a
        // bootloader or SoftDevice is valid without them, so code that reads `info` must not
        // assume that bin_file is there.
        EXPECT_EQ(r.info.contains("bin_file"),
                  std::find(kinds.begin(), kinds.end(), "application") != kinds.end());
        EXPECT_EQ(slm::dfu::pkg_ver_text(r.info), row.ver_text);
        // The flash reads the same images, in the same order.
        const auto images = slm::dfu::parse_package(p);
        // Has to be an ASSERT: the loop below indexes the parsed images by the length of `kinds`
        // and would read past the end if there were fewer.
        ASSERT_EQ(images.images.size(), kinds.size());
        for (std::size_t i = 0; i < kinds.size(); ++i)
            EXPECT_EQ(slm::dfu::image_section(images.images[i].kind), kinds[i]);
    }
}

TEST(PackageValidation, ImagesCarryWhatTheirInitPacketsTell) {
    TempDir dir;
    // The 12288 bytes are meant as 8192 of SoftDevice and 4096 of bootloader, so the sizes in the
    // init packet, in the metadata and of the member itself all agree in this first package.
    const Bytes sd_bl(12288, 0x5a), app(4096, 0x33);
    const auto sd_bl_init = slm::dfu::encode_init_packet(slm::dfu::make_system_init_command(
        sd_bl, slm::dfu::FwType::SOFTDEVICE_BOOTLOADER, 8192, 2, 52, {0x0101}));
    const auto app_init = slm::dfu::encode_init_packet(
        slm::dfu::make_application_init_command(app, 30000, 52, {0x0102}));
    const fs::path p = dir.path() / "k.zip";
    const json manifest = {
        {"manifest",
         {{"softdevice_bootloader",
           {{"dat_file", "sb.dat"},
            {"bin_file", "sb.bin"},
            {"info_read_only_metadata", {{"sd_size", 8192}, {"bl_size", 4096}}}}},
          {"application", {{"dat_file", "a.dat"}, {"bin_file", "a.bin"}}}}}};
    write_zip(p, {{"manifest.json", manifest.dump()},
                  {"sb.dat", bytes_text(sd_bl_init)},
                  {"sb.bin", bytes_text(sd_bl)},
                  {"a.dat", bytes_text(app_init)},
                  {"a.bin", bytes_text(app)}});
    const auto r = slm::dfu::validate_package(p);
    ASSERT_TRUE(r.ok) << r.message;
    // Index 0 is the SD+BL image and index 1 the application.
    const json& sb = r.info["images"][0];
    // The manifest gives neither fw_version nor sd_req, so these values can only have come from
    // decoding sb.dat. The 2 and the 0x0101 are what the init command above was made with.
    EXPECT_EQ(sb["fw_version"], 2);
    EXPECT_EQ(sb["sd_req"], json::array({0x0101}));
    EXPECT_EQ(sb["sd_size"], 8192);
    EXPECT_EQ(sb["bl_size"], 4096);
    EXPECT_EQ(r.info["images"][1]["sd_req"], json::array({0x0102}));
    EXPECT_EQ(r.info["images"][1]["app_size"], 4096);

    // Sizes told by the init packet are checked too.
    const auto wrong = slm::dfu::encode_init_packet(slm::dfu::make_system_init_command(
        Bytes(12000, 0), slm::dfu::FwType::SOFTDEVICE_BOOTLOADER, 8192, 2, 52, {0x0101}));
    const fs::path q = dir.path() / "w.zip";
    json m2 = manifest;
    // With the metadata gone, the init packet is the only source of sizes. It was made for 12000
    // bytes while the member holds 12288, so the error must come from the comparison with the
    // packet.
    m2["manifest"]["softdevice_bootloader"].erase("info_read_only_metadata");
    write_zip(q, {{"manifest.json", m2.dump()},
                  {"sb.dat", bytes_text(wrong)},
                  {"sb.bin", bytes_text(sd_bl)},
                  {"a.dat", bytes_text(app_init)},
                  {"a.bin", bytes_text(app)}});
    EXPECT_EQ(slm::dfu::validate_package(q).message,
              "softdevice_bootloader の初期化パケットのサイズ (12000 B) が bin_file 'sb.bin' の"
              "サイズ 12288 B と一致しません。");
}

TEST(PackageVersionText, Pieces) {
    // The info is written as JSON text so that each value gets the type it would have after
    // parsing: 5 is an integer and prints as "5", 2.0 is a real and keeps its ".0". The version
    // and the size are joined by " / ", and a part that is absent, null or, for the size, 0 is
    // left out. firmware_version goes before fw_version, and with no part left the text is 検証OK.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "検証OK"},
        {R"({"bin_bytes":10})", "firmware 10 B"},
        {R"({"bin_bytes":0})", "検証OK"},
        {R"({"firmware_version":"2.3.0","bin_bytes":100})", "ver 2.3.0 / firmware 100 B"},
        {R"({"fw_version":7,"bin_bytes":100})", "ver 7 / firmware 100 B"},
        {R"({"firmware_version":"1","fw_version":7})", "ver 1"},
        {R"({"firmware_version":5})", "ver 5"},
        {R"({"firmware_version":1.5})", "ver 1.5"},
        {R"({"firmware_version":2.0})", "ver 2.0"},
        {R"({"firmware_version":1e20})", "ver 1e+20"},
        {R"({"firmware_version":-3})", "ver -3"},
        {R"({"fw_version":null,"bin_bytes":3})", "firmware 3 B"},
        {R"({"firmware_version":true})", "ver true"},
        {R"({"firmware_version":[1,"a"]})", R"(ver [1,"a"])"},
    };
    for (const auto& [info, text] : cases)
        EXPECT_EQ(slm::dfu::pkg_ver_text(json::parse(info)), text) << info;
}

TEST(PackageVersionText, RealsStayRealThroughValidation) {
    TempDir dir;
    // The raw manifest text matters here: 2.0 must remain a real through parsing, copying into
    // `info` and printing. Had it become an integer on the way, the text would read "ver 2".
    const auto r = slm::dfu::validate_package(
        package_with_manifest(dir, R"({"manifest":{"application":{"dat_file":"app.dat",
            "bin_file":"app.bin","firmware_version":2.0}}})"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(slm::dfu::pkg_ver_text(r.info), "ver 2.0 / firmware 4096 B");
}

TEST(PackageParse, ReadsBothMembers) {
    // Compares the contents byte for byte, while the validation tests on this package look at
    // sizes and names.
    const auto images = slm::dfu::parse_package(fixture("good.zip"));
    EXPECT_EQ(images.init_packet, fixture_dat());
    EXPECT_EQ(images.firmware, fixture_bin());
}

TEST(PackageParse, ThrowsOnEveryFailureAndNeverReturnsDamagedBytes) {
    TempDir dir;
    // The same kinds of damage that validate_package reports as a message must end in an exception
    // here, since there is no result object to carry a verdict. The last entry has no bin_file at
    // all.
    const std::vector<fs::path> bad = {
        dir.path() / "none.zip",
        fixture("not_a_zip.zip"),
        fixture("no_manifest.zip"),
        fixture("bom_manifest.zip"),
        fixture("invalid_json.zip"),
        fixture("top_level_array.zip"),
        fixture("missing_members.zip"),
        fixture("damaged_manifest.zip"),
        fixture("damaged_stored_member.zip"),
        fixture("damaged_deflated_member.zip"),
        fixture("zip_bomb_member.zip"),
        fixture("zip_bomb_lying_size.zip"),
        package_with_manifest(dir, R"({"manifest":{"application":{"dat_file":"app.dat"}}})"),
    };
    // Only the common base class is asked for, because the failures arise in different layers: the
    // file, the archive, the JSON and the manifest fields.
    for (const auto& p : bad) EXPECT_THROW(slm::dfu::parse_package(p), std::exception) << p;
    // No checks of its own: empty members are returned as they are.
    const auto images = slm::dfu::parse_package(fixture("empty_members.zip"));
    // validate_package rejects this same fixture, so code that must not go on with an empty image
    // has to validate before it parses.
    EXPECT_TRUE(images.init_packet.empty() && images.firmware.empty());
}

TEST(PackageJsonText, RejectsWhatTheLibraryWouldAccept) {
    // The JSON library skips a leading byte-order mark by itself, so the refusal has to come from
    // parse_json_text.
    EXPECT_THROW(slm::dfu::parse_json_text("\xEF\xBB\xBF{}"), slm::dfu::JsonTextError);
    EXPECT_THROW(slm::dfu::parse_json_text("{\"a\":\"\xC0\xAF\"}"),
                 slm::dfu::JsonTextError);  // overlong
    EXPECT_THROW(slm::dfu::parse_json_text("{\"a\":\"\xED\xA0\x80\"}"),
                 slm::dfu::JsonTextError);  // surrogate
    EXPECT_EQ(slm::dfu::parse_json_text("{\"a\":\"日本\"}")["a"], "日本");
    try {
        slm::dfu::parse_json_text("{");
        // Reached only if nothing was thrown. FAIL() records the failure and returns without
        // throwing, so the handler below cannot swallow it.
        FAIL();
    } catch (const slm::dfu::JsonTextError& e) {
        // Messages of the JSON library start with this tag; the error passed on must not show it,
        // because its text ends up in the message for the user.
        EXPECT_FALSE(std::string(e.what()).starts_with("[json.exception"));
    }
}

// ---- init packet ----------------------------------------------------------------------

Bytes from_hex(const std::string& h) {
    Bytes b;
    // Takes two digits per byte. Writing the bound as i + 1 < size() avoids an unsigned underflow
    // for an empty text and leaves out a single last digit, so hex strings here need an even
    // length.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

slm::dfu::InitCommand sample_command() {
    slm::dfu::InitCommand c;
    c.fw_version = 1;
    c.hw_version = 52;
    // Both values are above 127, so each takes two bytes as a varint: 0x101 = 257 = 2 * 128 + 1
    // becomes 81 02. An encoder that wrote single bytes would fail on them.
    c.sd_req = {0xB7, 0x101};
    c.type = slm::dfu::FwType::APPLICATION;
    // Zero is set on purpose. A field that was given must be written even when its value is 0,
    // which the expected bytes of EncodesNordicLayout show.
    c.sd_size = 0;
    c.bl_size = 0;
    c.app_size = 300;
    c.hash = slm::dfu::InitHash{slm::dfu::HashType::SHA256, Bytes(32, 0xAA)};
    return c;
}

TEST(InitPacket, EncodesNordicLayout) {
    // The lengths nest, so a change to one field moves both. The inner 57 is 2 + 2 + 6 + 2 + 2 + 2
    // + 3 bytes up to app_size plus 38 for the hash, and the outer 61 is 57 plus 2 for its own tag
    // and length and 2 for the op code. The 64 letters 'a' are the 32 bytes of 0xAA from
    // sample_command().
    const std::string expected =
        "0a3d"          // Packet.command, 61 bytes
        "0801"          // Command.op_code INIT
        "1239"          // Command.init, 57 bytes
        "0801"          // fw_version 1
        "1034"          // hw_version 52
        "1a04b7018102"  // sd_req packed [0xB7, 0x101]
        "2000"          // type APPLICATION
        "2800"
        "3000"    // sd_size 0, bl_size 0
        "38ac02"  // app_size 300
        "4224"
        "0803"
        "1220" +  // hash: SHA256, 32 bytes
        std::string(64, 'a');
    EXPECT_EQ(slm::dfu::encode_init_packet(sample_command()), from_hex(expected));
}

TEST(InitPacket, RoundTrips) {
    auto c = sample_command();
    // sample_command() does not set this field. Giving it the value false checks that a false that
    // was set survives the round trip.
    c.is_debug = false;
    const auto p = slm::dfu::decode_init_packet(slm::dfu::encode_init_packet(c));
    EXPECT_EQ(p.op_code, slm::dfu::OP_CODE_INIT);
    EXPECT_FALSE(p.is_signed);
    ASSERT_TRUE(p.init);
    EXPECT_EQ(*p.init, c);
    // An empty command must come back empty: the decoder may not fill in values for fields that
    // were not written.
    EXPECT_EQ(slm::dfu::decode_init_packet(slm::dfu::encode_init_packet({})).init,
              slm::dfu::InitCommand{});
}

TEST(InitPacket, DecodesOtherWritersForms) {
    // Unpacked sd_req, fields out of order, unknown varint / fixed32 / fixed64 / bytes fields.
    const auto p =
        slm::dfu::decode_init_packet(from_hex("0a22"
                                              "0801"
                                              "121e"
                                              "38ac02"
                                              "18b701"
                                              "188102"
                                              "0801"
                                              "5002"
                                              "5d01020304"
                                              "59"
                                              "0102030405060708"
                                              "5201ff"));
    ASSERT_TRUE(p.init);
    // The two numbers come as separate entries, not as one packed list. They have to be collected
    // in the order of arrival, so that the result equals that of the packed form.
    EXPECT_EQ(p.init->sd_req, (std::vector<std::uint32_t>{0xB7, 0x101}));
    EXPECT_EQ(p.init->app_size, 300u);
    EXPECT_EQ(p.init->fw_version, 1u);
    EXPECT_FALSE(p.init->hash);

    // Signed: Packet.signed_command { command, signature_type 0, signature }.
    const auto s =
        slm::dfu::decode_init_packet(from_hex("120c"
                                              "0a04"
                                              "0801"
                                              "1200"
                                              "1000"
                                              "1a02abcd"));
    EXPECT_TRUE(s.is_signed);
    EXPECT_EQ(s.op_code, 1u);
    EXPECT_EQ(s.signature_type, 0u);
    EXPECT_EQ(s.signature, from_hex("abcd"));
    // The init message has length 0 in these bytes but is present, so the decoder must return a
    // command without fields and not "no command".
    ASSERT_TRUE(s.init);
}

TEST(InitPacket, RejectsMalformedBytes) {
    const auto good = slm::dfu::encode_init_packet(sample_command());
    // Each entry breaks one rule. Dropping the last byte leaves 60 bytes where the outer length
    // promises 61. The hw_version entry encodes 16 * 2^28 = 2^32, the first value that does not
    // fit 32 bits, so it must be refused and not cut down to 0.
    const std::vector<Bytes> bad = {
        Bytes(good.begin(), good.end() - 1),  // truncated
        from_hex("0a02"
                 "0b00"),  // group wire type inside Command
        from_hex("0a06"
                 "0801"
                 "1202"
                 "08ff"),  // truncated varint inside InitCommand
        from_hex("0a0a"
                 "0801"
                 "1206"
                 "108080808010"),  // hw_version beyond 32 bits
        from_hex("0a06"
                 "0801"
                 "1202"
                 "4001"),                    // hash as a varint
        from_hex("ffffffffffffffffffff01"),  // varint longer than 10 bytes
    };
    for (const auto& b : bad)
        EXPECT_THROW(slm::dfu::decode_init_packet(b), slm::dfu::InitPacketError);
}

TEST(InitPacket, ApplicationCommandCarriesReversedSha256) {
    const std::string abc = "abc";
    const Bytes data(abc.begin(), abc.end());
    // The digest is first checked in its usual byte order against the known SHA-256 of "abc". A
    // failure further down then points at the reversal and not at the hash function.
    const auto d = slm::dfu::sha256(data);
    EXPECT_EQ(Bytes(d.begin(), d.end()),
              from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    const auto c = slm::dfu::make_application_init_command(data, 20300, 52, {0xB7});
    EXPECT_EQ(c.app_size, 3u);
    EXPECT_EQ(c.type, slm::dfu::FwType::APPLICATION);
    EXPECT_EQ(c.sd_size, 0u);
    EXPECT_EQ(c.bl_size, 0u);
    ASSERT_TRUE(c.hash);
    EXPECT_EQ(c.hash->hash_type, slm::dfu::HashType::SHA256);
    // The same 32 bytes from back to front: the digest ends in 15 ad, so the stored hash starts
    // with ad 15.
    EXPECT_EQ(c.hash->hash,
              from_hex("ad1500f261ff10b49c7a1796a36103b02322ae5dde404141eacf018fbf1678ba"));
}

// Archive bytes in memory go through the same checks and reading as a file: every fixture
// gives the same verdict, message, info and images on both roads.
TEST(PackageValidation, BytesGiveTheSameOutcomeAsTheFile) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::path(SLM_FIXTURES_DIR) / "packages")) {
        if (e.path().extension() != ".zip") continue;
        SCOPED_TRACE(e.path().filename().string());
        std::ifstream in(e.path(), std::ios::binary);
        // The extra parentheses around the first iterator are needed; without them the line would
        // declare a function. The binary mode above keeps the bytes unchanged.
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        const auto from_file = slm::dfu::validate_package(e.path());
        const auto from_bytes = slm::dfu::validate_package_bytes(bytes);
        EXPECT_EQ(from_bytes.ok, from_file.ok);
        EXPECT_EQ(from_bytes.message, from_file.message);
        EXPECT_EQ(from_bytes.info, from_file.info);
        // The two calls are caught separately, so that a throw from the first does not skip the
        // second and both results can be compared.
        std::optional<slm::dfu::PackageImages> a, b;
        std::string a_error, b_error;
        try {
            a = slm::dfu::parse_package(e.path());
        } catch (const std::exception& x) {
            a_error = x.what();
        }
        try {
            b = slm::dfu::parse_package_bytes(bytes);
        } catch (const std::exception& x) {
            b_error = x.what();
        }
        // The texts must be equal as well, so an error for a damaged package may not mention the
        // file's path, which the version in memory cannot know. If neither call throws, both texts
        // are empty.
        EXPECT_EQ(b_error, a_error);
        // Has to be an ASSERT, because `b` is dereferenced below on the strength of `a` alone.
        ASSERT_EQ(a.has_value(), b.has_value());
        if (from_file.ok) {
            // A package that passes validation must also parse; the reverse is not required, since
            // parsing accepts empty members.
            EXPECT_TRUE(b);
        }
        if (a) {
            EXPECT_EQ(a->init_packet, b->init_packet);
            EXPECT_EQ(a->firmware, b->firmware);
        }
        ++n;
    }
    // Guards against a pass without work: if the folder held no .zip files, the loop would compare
    // nothing.
    EXPECT_GT(n, 5);
    // No bytes at all must give a failed result and not an exception, like the empty file in
    // EveryCheckInOrder.
    EXPECT_FALSE(slm::dfu::validate_package_bytes({}).ok);
}

}  // namespace package_test
