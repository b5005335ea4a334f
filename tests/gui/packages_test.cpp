// The package step: the prebuilt drop-down, start-up selection, browsing, and the write button
// that follows the package in use. Package folders and chosen files live under names with
// spaces, brackets, braces, $ and Japanese text, which must reach Tk and the file system as
// plain text.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../unit/dfu_test_package.hpp"
#include "gui_fixture.hpp"
#include "slm_updater/dfu/catalog.hpp"

namespace slm::test {
namespace packages_test {

namespace fs = std::filesystem;

const std::string kBanner = "Solmara アップデータ Public v1.14\n";
const std::string kPlaceholder = "— プリビルドを選択 —";
const std::string kGoodVer = "[ver 3.1.4 / firmware 4096 B]";
const std::string kGoodCheck = "検証OK: init 14 B / firmware 4096 B";
const std::string kNotZip = "zip として開けません (壊れているか DFU パッケージではありません)。";
const std::string kUnset = "使用するDFU: 未選択（検証NG）";

std::string u8(const fs::path& p) {
    const auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

fs::path from_u8(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

// A scratch folder whose own name is hostile to Tcl; removed with the test.
class Scratch {
  public:
    Scratch() {
        static int n = 0;
        top_ = fs::temp_directory_path() /
               ("slm_pkg_gui_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
        fs::remove_all(top_);
        dir_ = top_ / from_u8("プリビルド [x] {y} $z ;\"q\"");
        fs::create_directories(dir_);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(top_, ec);
    }
    const fs::path& dir() const { return dir_; }
    const fs::path& top() const { return top_; }

    // Copies one of the package fixtures to `name` inside the folder (or below `top` when
    // `name` says so) and gives its path.
    fs::path add(const std::string& name, const std::string& fixture = "good.zip",
                 const fs::path& where = {}) {
        const fs::path to = (where.empty() ? dir_ : where) / from_u8(name);
        fs::create_directories(to.parent_path());
        fs::copy_file(fs::path(SLM_FIXTURES_DIR) / "packages" / fixture, to,
                      fs::copy_options::overwrite_existing);
        return to;
    }
    void catalog(const std::string& text) const {
        std::ofstream(dir_ / "catalog.json", std::ios::binary) << text;
    }

  private:
    fs::path top_, dir_;
};

class GuiPackages : public GuiTest {
  protected:
    std::string count_line(int n) {
        return "プリビルド " + std::to_string(n) + " 件を読み込みました（" + u8(box.dir()) + "）\n";
    }
    std::vector<std::string> combo_values() {
        const std::string values = tcl().call({app->prebuilt_combo, "cget", "-values"});
        std::vector<std::string> out;
        const int n = std::stoi(tcl().call({"llength", values}));
        for (int i = 0; i < n; ++i) out.push_back(tcl().call({"lindex", values, i}));
        return out;
    }
    std::string combo_text() { return tcl().call({app->prebuilt_combo, "get"}); }
    // As the user does it: pick line `i` of the drop-down.
    void pick(int i) {
        tcl().call({app->prebuilt_combo, "current", i});
        tcl().call({"event", "generate", app->prebuilt_combo, "<<ComboboxSelected>>"});
    }
    std::string sibling(const std::string& leaf) {
        const std::string& c = app->prebuilt_combo;
        return c.substr(0, c.rfind('.')) + "." + leaf;
    }
    void press_browse(std::string answer_path) {
        app->file_answer = [answer_path](const app::OpenFileRequest&) { return answer_path; };
        tcl().call({sibling("browse"), "invoke"});
    }
    void scan_and_select_band() {
        world->add(
            std::make_shared<ble::sim::SimBystander>("Q7K-05-M220", "C4:00:00:00:00:01", -40));
        scan();
        select_line(0);
    }

    Scratch box;
};

TEST_F(GuiPackages, StartSelectsRecommendedPackage) {
    const auto marker =
        fs::temp_directory_path() / ("slm_pkg_marker_" + std::to_string(::getpid()));
    fs::remove(marker);
    const fs::path rec = box.add("推奨 [1] $x {y}.zip");
    box.add("old.zip");
    box.add("b.zip");
    box.add("B2.zip");
    box.add("a.zip");
    box.add("nested.zip", "good.zip", box.dir() / "sub");  // not offered
    box.add("notes.ZIP");                                  // not a package name here
    box.catalog(R"({"items": [
        {"file": "missing.zip", "label": "gone", "recommended": 0},
        {"file": "old.zip"},
        {"file": "推奨 [1] $x {y}.zip", "recommended": "yes",
         "label": "v3.1.4 [exec touch )" +
                u8(marker) + R"(] $env(HOME) {"},
        {"file": "a.zip", "label": "A 版", "recommended": true}
    ]})");
    const std::string rec_label = "v3.1.4 [exec touch " + u8(marker) + "] $env(HOME) {";
    opts.prebuilt_dir = box.dir();
    start();
    flush_ui();

    EXPECT_EQ(combo_values(), (std::vector<std::string>{kPlaceholder, "old.zip", rec_label, "A 版",
                                                        "B2.zip", "b.zip"}));
    EXPECT_EQ(combo_text(), rec_label);
    EXPECT_EQ(app->model().package(), rec);
    EXPECT_EQ(var(app->zip_var), "使用するDFU: 推奨 [1] $x {y}.zip  " + kGoodVer);
    EXPECT_EQ(log_text(), kBanner + count_line(5) + "推奨プリビルドを自動選択: " + rec_label +
                              "\nプリビルドを選択: 推奨 [1] $x {y}.zip  (" + kGoodCheck +
                              ")  →  ②スキャン→③書き込み へ\n");
    EXPECT_TRUE(app->boxes_shown.empty());
    EXPECT_FALSE(fs::exists(marker));

    // No device yet: the write button waits for one.
    EXPECT_TRUE(disabled(app->btn_flash));
    scan_and_select_band();
    EXPECT_FALSE(disabled(app->btn_flash));

    // Another entry replaces the package in use; the placeholder changes nothing.
    pick(1);
    EXPECT_EQ(app->model().package(), box.dir() / "old.zip");
    EXPECT_EQ(var(app->zip_var), "使用するDFU: old.zip  " + kGoodVer);
    pick(0);
    EXPECT_EQ(app->model().package(), box.dir() / "old.zip");
    EXPECT_EQ(var(app->zip_var), "使用するDFU: old.zip  " + kGoodVer);
    pick(1);  // the same entry again is validated again
    flush_ui();
    EXPECT_EQ(log_count("プリビルドを選択: old.zip  ("), 2u);
    EXPECT_FALSE(disabled(app->btn_flash));
}

TEST_F(GuiPackages, FailingPrebuiltWarnsBeforeTheWindowShows) {
    box.add("broken [v2].zip", "not_a_zip.zip");
    box.add("z.zip");
    // The walk stops at the second item; the first keeps its label and mark.
    box.catalog(R"({"items": [{"file": "broken [v2].zip", "label": "壊れ版", "recommended": 1},
                              {"label": "no file"},
                              {"file": "z.zip", "label": "never read"}]})");
    opts.prebuilt_dir = box.dir();
    std::vector<std::string> mapped_at_box;
    opts.box_answer = [&](const ShownBox&) {
        mapped_at_box.push_back(tcl().call({"winfo", "ismapped", "."}));
        return true;
    };
    open_window(sim);
    tcl().call({"wm", "deiconify", "."});
    ASSERT_TRUE(pump_until([&] {
        return tcl().call({"winfo", "viewable", app->dev_list}) == "1";
    }));
    flush_ui();

    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(mapped_at_box, std::vector<std::string>{"0"});
    EXPECT_EQ(app->boxes_shown[0].kind, BoxKind::warning);
    EXPECT_EQ(app->boxes_shown[0].title, "パッケージ検証NG");
    EXPECT_EQ(app->boxes_shown[0].message,
              "このプリビルドは使用できません。\n\nbroken [v2].zip\n" + kNotZip);
    EXPECT_EQ(log_text(), kBanner + "(catalog.json 読み込み失敗: item 1 has no \"file\")\n" +
                              count_line(2) + "推奨プリビルドを自動選択: 壊れ版\n" +
                              "❌ プリビルド検証NG: broken [v2].zip: " + kNotZip + "\n");
    EXPECT_EQ(combo_values(), (std::vector<std::string>{kPlaceholder, "壊れ版", "z.zip"}));
    EXPECT_EQ(combo_text(), "壊れ版");  // keeps showing the choice
    EXPECT_EQ(var(app->zip_var), kUnset);
    EXPECT_FALSE(app->model().package());

    // A device alone does not enable writing.
    scan_and_select_band();
    EXPECT_TRUE(disabled(app->btn_flash));

    // A good prebuilt afterwards does; the broken one again takes it away.
    pick(2);
    EXPECT_EQ(var(app->zip_var), "使用するDFU: z.zip  " + kGoodVer);
    EXPECT_FALSE(disabled(app->btn_flash));
    pick(1);
    EXPECT_FALSE(app->model().package());
    EXPECT_EQ(var(app->zip_var), kUnset);
    EXPECT_TRUE(disabled(app->btn_flash));
    EXPECT_EQ(app->boxes_shown.size(), 2u);
}

TEST_F(GuiPackages, BrowseValidatesTheChosenFile) {
    box.add("rec.zip");
    box.catalog(R"({"items": [{"file": "rec.zip", "label": "推奨", "recommended": true}]})");
    const fs::path chosen = box.add("選んだ [pkg] $HOME {1}.zip", "good.zip", box.top() / "外");
    const fs::path broken = box.add("壊れた $x.zip", "not_a_zip.zip", box.top() / "外");
    opts.prebuilt_dir = box.dir();
    start();
    scan_and_select_band();
    flush_ui();
    const std::string before = log_text();

    press_browse(u8(chosen));
    ASSERT_EQ(app->file_dialogs_shown.size(), 1u);
    EXPECT_EQ(app->file_dialogs_shown[0].title, "DFU パッケージ (.zip) を選択");
    EXPECT_EQ(app->file_dialogs_shown[0].filter_name, "DFU package");
    EXPECT_EQ(app->file_dialogs_shown[0].filter_pattern, "*.zip");
    EXPECT_EQ(app->model().package(), chosen);
    EXPECT_EQ(var(app->zip_var), "使用するDFU: 選んだ [pkg] $HOME {1}.zip  " + kGoodVer);
    // The drop-down shows the package in use, not the prebuilt picked before.
    EXPECT_EQ(combo_text(), "参照: 選んだ [pkg] $HOME {1}.zip");
    EXPECT_FALSE(disabled(app->btn_flash));
    flush_ui();
    EXPECT_EQ(log_text(),
              before + "既存パッケージを選択: " + u8(chosen) + "\n  " + kGoodCheck + "\n");

    // "更新" with a recommended package present puts it back in use.
    tcl().call({sibling("reload"), "invoke"});
    EXPECT_EQ(app->model().package(), box.dir() / "rec.zip");
    EXPECT_EQ(var(app->zip_var), "使用するDFU: rec.zip  " + kGoodVer);

    EXPECT_EQ(combo_text(), "推奨");
    // A file that fails validation leaves no package in use.
    press_browse(u8(broken));
    EXPECT_FALSE(app->model().package());
    EXPECT_EQ(combo_text(), std::string(dfu::PREBUILT_PLACEHOLDER));
    EXPECT_EQ(var(app->zip_var), kUnset);
    EXPECT_TRUE(disabled(app->btn_flash));
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].kind, BoxKind::warning);
    EXPECT_EQ(app->boxes_shown[0].title, "パッケージ検証NG");
    EXPECT_EQ(app->boxes_shown[0].message, "選択した .zip は使用できません。\n\n" + kNotZip);
    flush_ui();
    EXPECT_EQ(log_count("\n❌ パッケージ検証NG: " + kNotZip + "\n"), 1u);

    // So does a path that is gone by the time it is checked.
    press_browse(u8(box.top() / "外" / "無い.zip"));
    EXPECT_EQ(app->boxes_shown.back().message,
              "選択した .zip は使用できません。\n\n"
              "ファイルが見つかりません: " +
                  u8(box.top() / "外" / "無い.zip"));
}

TEST_F(GuiPackages, BrowseCancelChangesNothing) {
    box.add("rec.zip");
    box.catalog(R"({"items": [{"file": "rec.zip", "label": "推奨", "recommended": true}]})");
    opts.prebuilt_dir = box.dir();
    start();
    scan_and_select_band();
    flush_ui();
    const std::string log_before = log_text();
    const std::string label_before = var(app->zip_var);

    press_browse("");
    flush_ui();
    EXPECT_EQ(app->file_dialogs_shown.size(), 1u);
    EXPECT_EQ(app->model().package(), box.dir() / "rec.zip");
    EXPECT_EQ(var(app->zip_var), label_before);
    EXPECT_EQ(combo_text(), "推奨");
    EXPECT_EQ(log_text(), log_before);
    EXPECT_TRUE(app->boxes_shown.empty());
    EXPECT_FALSE(disabled(app->btn_flash));
}

TEST_F(GuiPackages, RefreshWithoutRecommendedKeepsPackageInUse) {
    box.add("a.zip");
    opts.prebuilt_dir = box.dir();
    start();
    EXPECT_EQ(combo_text(), kPlaceholder);
    EXPECT_EQ(var(app->zip_var), "使用するDFU: 未選択");
    pick(1);
    ASSERT_EQ(app->model().package(), box.dir() / "a.zip");

    box.add("b.zip");
    tcl().call({sibling("reload"), "invoke"});
    EXPECT_EQ(combo_values(), (std::vector<std::string>{kPlaceholder, "a.zip", "b.zip"}));
    EXPECT_EQ(combo_text(), kPlaceholder);
    EXPECT_EQ(app->model().package(), box.dir() / "a.zip");
    EXPECT_EQ(var(app->zip_var), "使用するDFU: a.zip  " + kGoodVer);
    flush_ui();
    EXPECT_EQ(log_count(count_line(1)), 1u);
    EXPECT_EQ(log_count(count_line(2)), 1u);
}

TEST_F(GuiPackages, DeletedChosenFileDisablesWriting) {
    const fs::path rec = box.add("rec [1].zip");
    box.catalog(R"({"items": [{"file": "rec [1].zip", "recommended": true}]})");
    opts.prebuilt_dir = box.dir();
    start();
    scan_and_select_band();
    ASSERT_FALSE(disabled(app->btn_flash));

    fs::remove(rec);
    select_line(0);  // any later look at the rule sees the file gone
    EXPECT_TRUE(disabled(app->btn_flash));
    EXPECT_EQ(app->model().package(), rec);  // still the choice; the flash itself re-reads it
}

// The real dialog (Tk's own on X11), answered through its widgets: Tk accepts the title and
// the filter, and the chosen path comes back as text. The name avoids glob characters, which
// the dialog's entry would take as a filter.
TEST_F(GuiPackages, RealFileDialogGivesThePath) {
    const fs::path chosen = box.add("本物 $e ;f.zip");
    start();
    std::string title, filters;
    // Should the dialog's widgets differ, its wait is released so that the test fails, not hangs.
    auto answer_dialog = [this](std::function<void(const std::string&)> act) {
        app::tk::after(20, [this, act] {
            try {
                act(".__tk_filedialog");
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                tcl().try_call({"set", "::tk::Priv(selectFilePath)", ""});
            }
        });
    };
    answer_dialog([&](const std::string& w) {
        title = tcl().call({"wm", "title", w});
        filters = tcl().call({w + ".contents.f2.menu", "cget", "-text"});
        tcl().call({w + ".contents.f2.ent", "delete", 0, "end"});
        tcl().call({w + ".contents.f2.ent", "insert", 0, u8(chosen)});
        tcl().call({w + ".contents.f2.ok", "invoke"});
    });
    EXPECT_EQ(app->ask_open_file({"DFU パッケージ (.zip) を選択", "DFU package", "*.zip"}),
              u8(chosen));
    EXPECT_EQ(title, "DFU パッケージ (.zip) を選択");
    EXPECT_EQ(filters, "DFU package (*.zip)");

    answer_dialog([&](const std::string& w) { tcl().call({w + ".contents.f2.cancel", "invoke"}); });
    EXPECT_EQ(app->ask_open_file({"t", "DFU package", "*.zip"}), "");
}

// A package with a SoftDevice and a bootloader names their versions on its line.
TEST_F(GuiPackages, SystemImagesNameTheirVersions) {
    const fs::path zip = box.dir() / "system.zip";
    const auto sys = dfu::testing::sd_bl_image(0x3000, 2048, 0x0123, 7002000, 5);
    const auto app_img = dfu::testing::demo_image("9.0.0", 4096);
    dfu::testing::write_sections(
        zip, {{"softdevice_bootloader", sys.init, sys.image, sys.sd_size},
              {"application", dfu::testing::init_packet_for(app_img, 900), app_img}});
    box.catalog(R"({"items": [{"file": "system.zip", "label": "sys", "recommended": true}]})");
    opts.prebuilt_dir = box.dir();
    start();
    const std::string line = var(app->zip_var);
    EXPECT_TRUE(line.ends_with("\n  (SoftDevice 0x0123・ブートローダ v5)")) << line;
    EXPECT_EQ(app::system_versions_text(nlohmann::json::object()), "");
}

}  // namespace packages_test
}  // namespace slm::test
