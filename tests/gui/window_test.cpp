// The window at start, the log, the UI queue, message boxes and the side panel.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "gui_fixture.hpp"
#include "slm_updater/config.hpp"

namespace slm::test {
namespace window_test {

using GuiWindow = GuiTest;

TEST_F(GuiWindow, StartsWithTitleStepsAndDisabledWriteButton) {
    start_default_world();
    EXPECT_EQ(tcl().call({"wm", "title", "."}), "Solmara ファームウェア アップデータ Public v1.14");
    // What the desktop entry's StartupWMClass names.
    EXPECT_EQ(tcl().call({"winfo", "class", "."}), "Solmara-updater");

    std::vector<std::string> titles;
    for (const auto& f : app->step_frames) titles.push_back(tcl().call({f, "cget", "-text"}));
    EXPECT_EQ(
        titles,
        (std::vector<std::string>{
            "① 書き込むファームウェアを用意", "② Bluetooth デバイス (Q7K-05-M220 = Solmara を選択)",
            "③ Bluetooth で書き込み (Secure DFU)", "④ 受信データモニター (FPS・センサ値)"}));

    EXPECT_EQ(var(app->zip_var), "使用するDFU: 未選択");
    EXPECT_EQ(var(app->sel_dev_var), "選択中: (なし)");
    EXPECT_EQ(var(app->flash_state_var), "");
    EXPECT_EQ(var(app->flash_warn_var), "");
    EXPECT_TRUE(disabled(app->btn_flash));
    EXPECT_FALSE(disabled(app->btn_scan));
    // The re-flash button exists but is not placed.
    EXPECT_EQ(tcl().call({"winfo", "exists", app->btn_reflash}), "1");
    EXPECT_EQ(tcl().call({"winfo", "manager", app->btn_reflash}), "");
    EXPECT_EQ(tcl().call({app->btn_scan, "cget", "-text"}), "スキャン");
    EXPECT_EQ(tcl().call({app->btn_flash, "cget", "-text"}), "Bluetooth で書き込み");
    EXPECT_EQ(tcl().call({app->btn_monitor + "", "cget", "-text"}), "データモニターを開始");
    // The step hint goes through the display filter, button texts do not.
    const std::string mon_row = app->step_frames[3] + ".row";
    EXPECT_EQ(tcl().call({mon_row + ".hint", "cget", "-text"}),
              "(②で Solmara を選んでから / 表示は右のパネル)");
    EXPECT_EQ(tcl().call({app->btn_power_off, "cget", "-text"}), "Solmara を終了(電源OFF)");

    // Side panel: three tabs, log in front.
    std::vector<std::string> tabs;
    for (const auto& t : {app->tab_log, app->tab_mon, app->tab_cmd})
        tabs.push_back(tcl().call({app->side_nb, "tab", t, "-text"}));
    EXPECT_EQ(tabs, (std::vector<std::string>{" ログ ", " データモニター ", " コマンド "}));
    EXPECT_EQ(tcl().call({app->side_nb, "select"}), app->tab_log);
    EXPECT_EQ(tcl().call({app->log_txt, "cget", "-state"}), "disabled");

    // The banner reaches the log at the first drain.
    flush_ui();
    EXPECT_EQ(log_text(), "Solmara アップデータ Public v1.14\n" + no_prebuilts_line());
}

// A real question box labels its buttons in Japanese, whatever the locale the tests run in.
TEST_F(GuiWindow, MessageBoxButtonsAreJapanese) {
    start_default_world();
    app->box_answer = nullptr;  // the box is real
    std::vector<std::string> buttons;
    const std::string box = ".__tk__messagebox";
    std::function<void()> look = [&] {
        if (tcl().call({"winfo", "exists", box + ".cancel"}) != "1") {
            app::tk::after(20, look);
            return;
        }
        for (const char* b : {".ok", ".cancel"})
            buttons.push_back(tcl().call({box + b, "cget", "-text"}));
        tcl().call({box + ".cancel", "invoke"});
    };
    app::tk::after(20, look);
    EXPECT_FALSE(app->ask_okcancel("確認", "続けますか？"));
    EXPECT_EQ(buttons, (std::vector<std::string>{"OK", "キャンセル"}));
    EXPECT_EQ(tcl().call({"namespace", "eval", "::tk", app::tk::list({"::msgcat::mc", "&Yes"})}),
              "はい");
    EXPECT_EQ(tcl().call({"namespace", "eval", "::tk", app::tk::list({"::msgcat::mc", "&No"})}),
              "いいえ");
}

TEST_F(GuiWindow, StartNoteFollowsBanner) {
    opts.start_note = "(シミュレーションのバンドを使用中: 実機には接続しません)";
    start_default_world();
    flush_ui();
    EXPECT_EQ(log_text(),
              "Solmara アップデータ Public v1.14\n(シミュレーションのバンドを使用中: "
              "実機には接続しません)\n" +
                  no_prebuilts_line());
}

TEST(GuiWindowSize, FollowsScreenAndScale) {
    struct Case {
        double scale;
        int sw, sh;
        app::WindowSizes want;
    };
    for (const Case& c :
         {Case{1.0, 1024, 768, {984, 688, 984, 640}}, Case{1.0, 1920, 1080, {1280, 800, 1024, 640}},
          Case{1.5, 4000, 3000, {1920, 1200, 1536, 960}}}) {
        const auto got = app::window_sizes(c.scale, c.sw, c.sh);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
        EXPECT_EQ(got.min_width, c.want.min_width);
        EXPECT_EQ(got.min_height, c.want.min_height);
    }
}

TEST_F(GuiWindow, LogAppliesDisplayFilterAndStaysReadOnly) {
    start();
    flush_ui();
    app->log("③スキャン→④書き込み");
    std::thread([log = app->log_fn()] { log("⑤ from the worker"); }).join();
    flush_ui();
    EXPECT_EQ(log_count("\n④ from the worker\n"), 1u);
    EXPECT_EQ(log_count("②スキャン→③書き込み\n"), 1u);
    EXPECT_EQ(tcl().call({app->log_txt, "cget", "-state"}), "disabled");
}

TEST_F(GuiWindow, MessageBoxesPassThroughDisplayFilter) {
    start();
    answer = false;
    EXPECT_FALSE(app->ask_okcancel("③ 確認", "③ と ⑤ と ⑥"));
    app->show_error("④", "①②");
    ASSERT_EQ(app->boxes_shown.size(), 2u);
    EXPECT_EQ(app->boxes_shown[0].kind, BoxKind::okcancel);
    EXPECT_EQ(app->boxes_shown[0].title, "② 確認");
    EXPECT_EQ(app->boxes_shown[0].message, "② と ④ と ⑥");
    EXPECT_EQ(app->boxes_shown[1].kind, BoxKind::error);
    EXPECT_EQ(app->boxes_shown[1].title, "③");
    EXPECT_EQ(app->boxes_shown[1].message, "①①");
}

TEST_F(GuiWindow, FailingQueueFunctionIsReportedAndTheRestStillRuns) {
    start();
    flush_ui();
    bool second = false, posted_inside = false;
    app->ui([] { throw std::runtime_error("boom"); });
    app->ui([&] {
        second = true;
        app->ui([&] { posted_inside = true; });
    });
    ::testing::internal::CaptureStderr();
    app->drain_once();  // one drain runs all three, including the one posted meanwhile
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(second);
    EXPECT_TRUE(posted_inside);
    EXPECT_EQ(log_count("[内部エラー] UI更新処理で例外:\nRuntimeError: boom\n\n"), 1u);
    EXPECT_NE(err.find("boom"), std::string::npos);
    // A Tcl failure inside a posted function takes the same road.
    app->ui([&] { tcl().call({".no.such.widget", "configure"}); });
    ::testing::internal::CaptureStderr();
    flush_ui();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(".no.such.widget"), std::string::npos);
    EXPECT_EQ(log_count("[内部エラー] UI更新処理で例外:\n"), 2u);
}

TEST_F(GuiWindow, FlashProgressIsClampedAndCountsAsActivity) {
    start();
    for (auto [in, shown] : {std::pair{1.7, 1.0}, {-0.2, 0.0}, {0.25, 0.25}}) {
        clock = clock + 10;
        std::thread([&, report = bar_progress(), in = in] { report(in); }).join();
        EXPECT_EQ(app->flash_activity->load(), clock.load());
        flush_ui();
        EXPECT_DOUBLE_EQ(std::stod(var(app->flash_prog_var)), shown);
        EXPECT_DOUBLE_EQ(std::stod(tcl().call({app->flash_prog, "cget", "-value"})), shown);
    }
}

TEST_F(GuiWindow, SideTabsByKey) {
    start();
    app->show_side_tab("mon");
    EXPECT_EQ(tcl().call({app->side_nb, "select"}), app->tab_mon);
    app->show_side_tab("nope");
    EXPECT_EQ(tcl().call({app->side_nb, "select"}), app->tab_mon);
    app->show_side_tab("cmd");
    EXPECT_EQ(tcl().call({app->side_nb, "select"}), app->tab_cmd);
    app->show_side_tab("log");
    EXPECT_EQ(tcl().call({app->side_nb, "select"}), app->tab_log);
}

TEST_F(GuiWindow, SideTabsAreBuiltWhenFirstShown) {
    start();
    // Chosen in the notebook, as a click does: the tab's widgets come with its showing.
    for (const auto& [tab, widget] : {std::pair{app->tab_mon, std::string(".chart.c")},
                                      std::pair{app->tab_cmd, std::string(".intro")}}) {
        EXPECT_EQ(tcl().call({"winfo", "children", tab}), "") << tab;
        tcl().call({app->side_nb, "select", tab});
        EXPECT_TRUE(pump_until([&] {
            return tcl().call({"winfo", "exists", tab + widget}) == "1";
        })) << tab;
    }
}

TEST_F(GuiWindow, WriteButtonNeedsExistingPackageSelectionAndIdle) {
    world->add(std::make_shared<TestPeripheral>("Band", "", "AA:00:00:00:00:01", -50));
    start();
    const auto pkg = std::filesystem::temp_directory_path() /
                     ("slm_gui_pkg_" + std::to_string(::getpid()) + ".zip");
    std::ofstream(pkg) << "x";
    app->model().set_package(pkg);
    EXPECT_TRUE(disabled(app->btn_flash));  // no line selected

    scan();
    EXPECT_TRUE(disabled(app->btn_flash));  // a scan leaves nothing selected
    select_line(0);
    EXPECT_FALSE(disabled(app->btn_flash));

    app->model().set_busy(true);
    flush_ui();
    EXPECT_TRUE(disabled(app->btn_flash));
    EXPECT_TRUE(disabled(app->btn_scan));
    app->model().set_busy(false);
    flush_ui();
    EXPECT_FALSE(disabled(app->btn_flash));
    EXPECT_FALSE(disabled(app->btn_scan));

    std::filesystem::remove(pkg);  // deleted since it was chosen
    select_line(0);                // the button is looked at again
    EXPECT_TRUE(disabled(app->btn_flash));
}

}  // namespace window_test
}  // namespace slm::test
