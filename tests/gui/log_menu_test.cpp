// The log's context menu: its entries, copy to the clipboard, select all (menu and keys), and
// save to a file through the save dialog's seam, with an error box when the file cannot be
// written.
//
// With SLM_SHOTS_DIR set (and ImageMagick's `import` on the PATH) the open menu is also saved
// there as log-menu.png (the whole screen), and the saved log as saved-log.txt.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "../unit/temp_dir.hpp"
#include "app/log_menu.hpp"
#include "gui_fixture.hpp"

extern char** environ;

namespace slm::test {
namespace log_menu_test {

class GuiLogMenu : public GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        start();
        // Lines as the log shows them: markers, Japanese, an indented sub-step, outside text.
        // (Characters beyond the BMP, such as 🎉, reach the X clipboard from Tk 8.6 as CESU-8:
        // the clipboard's tests keep to the BMP; the saved file keeps every byte.)
        for (const char* line : {"✅ 書き込み完了", "  原因: [exec rm -rf ~] {brace} $var",
                                 "⚠ Q7K-05-M220 (C4:7A:1E:05:22:0A)"})
            app->log(line);
        flush_ui();
    }

    std::string entry_label(int i) { return tcl().call({app->log_menu, "entrycget", i, "-label"}); }
    std::string selection() {
        if (tcl().call({app->log_txt, "tag", "ranges", "sel"}).empty()) return {};
        return tcl().call({app->log_txt, "get", "sel.first", "sel.last"});
    }
    std::string clipboard() { return tcl().call({"clipboard", "get", "-displayof", app->log_txt}); }
    static std::string file_text(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void shot(const std::string& name) {
        const char* dir = std::getenv("SLM_SHOTS_DIR");
        if (!dir || !*dir) return;
        tcl().call({"update"});
        const std::string path = std::string(dir) + "/" + name;
        const char* argv[] = {"import", "-window", "root", path.c_str(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawnp(&pid, "import", nullptr, nullptr, const_cast<char**>(argv), environ),
                  0);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0) << name;
    }
};

TEST_F(GuiLogMenu, RightClickOpensTheMenuWithItsEntries) {
    EXPECT_EQ(entry_label(0), "コピー");
    EXPECT_EQ(entry_label(1), "すべて選択");
    EXPECT_EQ(tcl().call({app->log_menu, "type", 2}), "separator");
    EXPECT_EQ(entry_label(3), "ログを保存…");
    // The layout is untouched: the menu is no child packed into the log's tab.
    EXPECT_EQ(tcl().call({"winfo", "class", app->log_menu}), "Menu");
    EXPECT_EQ(tcl().call({"winfo", "manager", app->log_menu}), "wm");
    EXPECT_EQ(tcl().call({"pack", "slaves", app->tab_log}), app->tab_log + ".sb " + app->log_txt);

    // Nothing selected: "コピー" waits.
    tcl().call({"event", "generate", app->log_txt, "<Button-3>", "-x", 40, "-y", 20});
    ASSERT_TRUE(pump_until([&] {
        return tcl().call({"winfo", "ismapped", app->log_menu}) == "1";
    }));
    EXPECT_EQ(tcl().call({app->log_menu, "entrycget", 0, "-state"}), "disabled");
    tcl().call({"tk::MenuUnpost", app->log_menu});
    ASSERT_TRUE(pump_until([&] {
        return tcl().call({"winfo", "ismapped", app->log_menu}) == "0";
    }));

    // With a selection it can copy; the right click keeps the selection.
    tcl().call({app->log_txt, "tag", "add", "sel", "1.0", "1.7"});
    tcl().call({"event", "generate", app->log_txt, "<Button-3>", "-x", 40, "-y", 20});
    ASSERT_TRUE(pump_until([&] {
        return tcl().call({"winfo", "ismapped", app->log_menu}) == "1";
    }));
    EXPECT_EQ(tcl().call({app->log_menu, "entrycget", 0, "-state"}), "normal");
    EXPECT_EQ(selection(), "Solmara");
    shot("log-menu.png");
    tcl().call({"tk::MenuUnpost", app->log_menu});
}

TEST_F(GuiLogMenu, CopyAndSelectAllFromTheMenuAndTheKeys) {
    // Menu: select all, then copy: the whole log as shown, outside text as text.
    tcl().call({app->log_menu, "invoke", 1});
    EXPECT_EQ(selection(), log_text());
    tcl().call({app->log_menu, "invoke", 0});
    EXPECT_EQ(clipboard(), log_text());
    EXPECT_NE(clipboard().find("[exec rm -rf ~] {brace} $var"), std::string::npos);

    // Keys: Ctrl+A selects all (not line start), Ctrl+C copies a part.
    tcl().call({app->log_txt, "tag", "remove", "sel", "1.0", "end"});
    tcl().call({"focus", "-force", app->log_txt});
    tcl().call({"event", "generate", app->log_txt, "<Control-Key-a>"});
    EXPECT_EQ(selection(), log_text());
    tcl().call({app->log_txt, "tag", "remove", "sel", "1.0", "end"});
    tcl().call({app->log_txt, "tag", "add", "sel", "end-2l linestart", "end-2l lineend"});
    tcl().call({"event", "generate", app->log_txt, "<Control-Key-c>"});
    EXPECT_EQ(clipboard(), "⚠ Q7K-05-M220 (C4:7A:1E:05:22:0A)");

    // Copy without a selection leaves the clipboard as it was.
    tcl().call({app->log_txt, "tag", "remove", "sel", "1.0", "end"});
    tcl().call({app->log_menu, "invoke", 0});
    EXPECT_EQ(clipboard(), "⚠ Q7K-05-M220 (C4:7A:1E:05:22:0A)");
}

// Each saved line is the shown line behind the time it was logged.
std::string without_times(const std::string& saved) {
    static const std::regex lead(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
    std::string out;
    std::istringstream in(saved);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_search(line, lead)) << line;
        out += std::regex_replace(line, lead, "") + "\n";
    }
    return out;
}

TEST_F(GuiLogMenu, SaveWritesTheLogWithItsTimesAndAFailureSaysWhy) {
    slm::testing::TempDir dir;
    const auto file = dir.path() / "ログ 1.txt";
    const auto u8 = file.u8string();
    std::string answer(u8.begin(), u8.end());
    app->save_answer = [&](const app::SaveFileRequest&) { return answer; };
    app->log("🎉 書き込みが完了しました");
    flush_ui();

    const std::string shown = log_text();
    tcl().call({app->log_menu, "invoke", 3});
    ASSERT_EQ(app->save_dialogs_shown.size(), 1u);
    EXPECT_EQ(app->save_dialogs_shown[0].title, "ログを保存");
    // A name of its own for every save: the date and time.
    EXPECT_TRUE(std::regex_match(app->save_dialogs_shown[0].initial_file,
                                 std::regex(R"(solmara-log-\d{8}-\d{6}\.txt)")))
        << app->save_dialogs_shown[0].initial_file;
    EXPECT_EQ(app::log_file_name(0).size(), app->save_dialogs_shown[0].initial_file.size());
    EXPECT_EQ(without_times(file_text(file)), shown);
    EXPECT_NE(file_text(file).find("  原因: [exec rm -rf ~]"), std::string::npos);
    EXPECT_NE(file_text(file).find("] 🎉 書き込みが完了しました\n"), std::string::npos);
    EXPECT_TRUE(app->boxes_shown.empty());
    // The log says where it went; what it showed before stays as it was.
    flush_ui();
    EXPECT_EQ(log_text(), shown + "ログを保存しました: " + answer + "\n");
    if (const char* shots = std::getenv("SLM_SHOTS_DIR"); shots && *shots)
        std::filesystem::copy_file(file, std::filesystem::path(shots) / "saved-log.txt",
                                   std::filesystem::copy_options::overwrite_existing);

    // Cancelled: nothing is written, no box.
    answer.clear();
    tcl().call({app->log_menu, "invoke", 3});
    EXPECT_TRUE(app->boxes_shown.empty());

    // A folder that is not there: an error box names the file and the system's reason, and
    // the log stays as it was.
    const std::string before = log_text();
    const auto bad = (dir.path() / "missing" / "log.txt").u8string();
    answer.assign(bad.begin(), bad.end());
    tcl().call({app->log_menu, "invoke", 3});
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].kind, BoxKind::error);
    EXPECT_EQ(app->boxes_shown[0].title, "ログを保存");
    EXPECT_NE(app->boxes_shown[0].message.find(answer), std::string::npos);
    EXPECT_NE(app->boxes_shown[0].message.find("No such file or directory"), std::string::npos)
        << app->boxes_shown[0].message;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
    EXPECT_EQ(log_text(), before);
}

}  // namespace log_menu_test
}  // namespace slm::test
