// The writing step: the write button and its confirmation, a whole flash with its boot check,
// a failed flash and its recovery through "DfuTarg", the watchdog on a stalled flash, the help.
#include "flash_fixture.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/dfu/transfer.hpp"

namespace slm::test {
namespace flash_flow_test {

using config::T;

const std::string kBand = "Q7K-05-M220";
const std::string kBandAddr = "C4:7A:1E:05:22:0A";
const std::string kBootAddr = "C4:7A:1E:05:22:0B";
// The written band first, then the other devices in their application.
const std::string kNames = "Q7K-05-M220, Pixel 8, (no name)";

// Builds the whole expected confirmation so that tests can compare it with equality. The file name
// is fixed to the fixture's demo package. A package with several images needs its own check,
// because its text has extra lines between size and mode.
std::string confirm_text(const std::string& target, const std::string& size,
                         const std::string& mode) {
    return "次のデバイスにファームウェアを書き込みます。\n\n対象: " + target +
           "\nファイル: demo_2.5.0.zip\nサイズ: " + size + "\nモード: " + mode +
           "\n\n⚠ 書き込み中は電源を切らず、ケーブルや本体に触れないでください。\n"
           "⚠ 書き込み中は Solmara の電源LEDが消灯しますが故障ではありません。\n"
           "   消えたままでも書き込みは進んでいます（進捗は下のバーで確認）。";
}

TEST(GuiFlashText, PackageSizeText) {
    // The size is bytes / 1024 with one decimal and grouped thousands: 200000 / 1024 = 195.31
    // gives "195.3 KB". 1023 rounds up to 1.0 while 1075 (1.0498) rounds down to it. An absent
    // size is kept apart from zero, which prints "0.0 KB".
    const std::pair<std::optional<std::uintmax_t>, const char*> cases[] = {
        {200000, "195.3 KB"}, {2097152, "2,048.0 KB"}, {0, "0.0 KB"},
        {1023, "1.0 KB"},     {98304, "96.0 KB"},      {1024000000, "1,000,000.0 KB"},
        {1075, "1.0 KB"},     {std::nullopt, "不明"},
    };
    for (const auto& [bytes, want] : cases)
        EXPECT_EQ(app::package_size_text(bytes), want) << (bytes ? *bytes : 0);
}

using GuiFlashFlow = GuiFlash;

TEST_F(GuiFlashFlow, WholeFlashFromApplicationModeSelectsTheBandAfterItsBootCheck) {
    start_band({}, /*gate_first_connect=*/true);  // holds the flash while its start is checked
    scan();
    ASSERT_EQ(list_lines()[0].substr(0, 7), "Pixel 8");  // the phone is heard more strongly
    select_line(1);
    ASSERT_FALSE(disabled(app->btn_flash));

    bool asked = false;
    hooks["完了"] = [&](const ShownBox& b) {
        // The boot check is pending: the data monitor waits for it.
        EXPECT_EQ(b.kind, BoxKind::yesno);
        EXPECT_EQ(b.message,
                  "ファームウェアの書き込みに成功しました。\n\n"
                  "続けてデータモニターで受信データ(センサ値)を見ますか？\n"
                  "（再スキャンが終わり次第、自動で開始します）");
        EXPECT_TRUE(app->model().boot_check_due());
        EXPECT_TRUE(disabled(app->btn_monitor));
        EXPECT_FALSE(app->model().busy());
        EXPECT_EQ(var(app->flash_warn_var), "");
        asked = true;
        return false;
    };
    tcl().call({app->btn_flash, "invoke"});

    // Started at once: busy, watched as a flash, warning and state lines.
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].kind, BoxKind::okcancel);
    EXPECT_EQ(app->boxes_shown[0].title, "書き込み確認");
    EXPECT_EQ(app->boxes_shown[0].message,
              confirm_text(kBand + " (" + kBandAddr + ")",
                           app::package_size_text(std::filesystem::file_size(package)),
                           "アプリモードのデバイスを一度ブートローダへ移行してから書き込みます。\n"
                           "（途中で DfuTarg として再接続します）"));
    EXPECT_TRUE(app->model().busy());
    ASSERT_TRUE(app->watched);
    EXPECT_EQ(app->watched->kind, app::WatchKind::flash);
    EXPECT_FALSE(app->watched->deadline);
    EXPECT_EQ(app->flash_activity->load(), clock.load());
    EXPECT_EQ(var(app->flash_state_var), "書き込み開始: Q7K-05-M220 …");
    EXPECT_EQ(var(app->flash_warn_var),
              "⚠ 書き込み中です。電源を切らない／ケーブルや本体に触れないでください。\n"
              "⚠ 本体の電源LEDは書き込み中消えますが、正常に書き込めています。");
    flush_ui();
    EXPECT_TRUE(disabled(app->btn_flash));
    EXPECT_TRUE(disabled(app->btn_scan));

    // Closing meanwhile asks; Cancel leaves the flash running.
    answers["終了確認"] = false;
    tcl().call({"::slm_app_on_close"});
    ASSERT_TRUE(tcl().root_exists());
    EXPECT_TRUE(app->model().busy());

    gate->release();
    ASSERT_TRUE(wait_settled());
    EXPECT_TRUE(asked);
    EXPECT_EQ(box_titles(), (std::vector<std::string>{"書き込み確認", "終了確認", "完了"}));
    EXPECT_TRUE(band_runs_new_image());
    EXPECT_EQ(band->successful_updates(), 1);
    EXPECT_EQ(progress(), 1.0);
    EXPECT_FALSE(disabled(app->btn_monitor));
    EXPECT_FALSE(app->model().monitor_after_check());
    EXPECT_EQ(var(app->flash_state_var), "✅ 起動確認OK: " + kNames);
    EXPECT_EQ(var(app->flash_warn_var), "");
    // The band is selected although the phone is listed first.
    EXPECT_EQ(list_lines()[0].substr(0, 7), "Pixel 8");
    EXPECT_EQ(selection(), "1");
    EXPECT_EQ(var(app->sel_dev_var), "選択中: Q7K-05-M220 (" + kBandAddr + ")");
    EXPECT_FALSE(disabled(app->btn_flash));
    EXPECT_FALSE(reflash_shown());
    EXPECT_TRUE(log_in_order({
        T("④ 書き込みを開始します: Q7K-05-M220"),
        "接続: Q7K-05-M220 [" + kBandAddr + "]",
        "アプリモードを検出 → Buttonless でブートローダへ移行します",
        "ブートローダに接続: " + boot_name() + " [" + kBootAddr + "]",
        "--- 初期化パケット転送 ---",
        "--- ファームウェア転送 ---",
        "  20000/20000 bytes (100%)",
        "✅ 書き込み完了。デバイスが再起動します。",
        "🎉 ファームウェアの書き込みに成功しました。",
        "数秒後に自動で再スキャンして起動を確認します …",
        "起動確認: 再スキャンしています …",
        "✅ 起動確認: 通常デバイスを検出しました → " + kNames,
    }));
    EXPECT_EQ(log_count("データモニターを自動で開始します。"), 0u);  // answered No
}

// Another band waits in its bootloader, heard far more strongly than the band picked: the
// picked band's own bootloader is written, the other stays as it was, and the boot check is
// satisfied by the picked band alone.
TEST_F(GuiFlashFlow, ALouderBandWaitingInItsBootloaderIsNeverWrittenInstead) {
    start_band();
    ble::sim::SimBandOptions other;
    other.name = "Q7K-05-M221";
    other.address = "C4:7A:1E:05:22:20";
    other.rssi = -40;
    other.start_in_bootloader = true;
    other.dfu_inactivity_timeout_s = 1e6;
    auto waiting = std::make_shared<ble::sim::SimBand>(other);
    world->add(waiting);
    scan();
    const auto lines = list_lines();
    const auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Q7K-05-M220") != std::string::npos;
    });
    ASSERT_NE(at, lines.end());
    select_line(static_cast<int>(at - lines.begin()));
    answers["完了"] = false;
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled());

    EXPECT_EQ(box_titles(), (std::vector<std::string>{"書き込み確認", "完了"}));
    EXPECT_TRUE(band_runs_new_image());
    EXPECT_EQ(waiting->successful_updates(), 0);
    EXPECT_EQ(waiting->mode(), ble::sim::BandMode::bootloader);
    EXPECT_NE(boot_name(), "DfuTarg");
    EXPECT_TRUE(log_in_order({"  候補: " + boot_name() + " [" + kBootAddr + "] (DFU)",
                              "✅ 書き込み完了。デバイスが再起動します。"}));
    EXPECT_EQ(log_count("C4:7A:1E:05:22:21"), 0u);
    EXPECT_EQ(var(app->flash_state_var).rfind("✅ 起動確認OK: Q7K-05-M220", 0), 0u);
}

TEST_F(GuiFlashFlow, TheFunctionTestChosenFollowsTheBootCheckAndAFailureIsShown) {
    ble::sim::SimBandOptions o;
    o.faults.stuck_channel = "p3";  // a dead muscle sensor: no rate or loss needed to see it
    start_band(o);
    scan();
    select_line(1);
    tcl().call({app->chk_test, "invoke"});
    ASSERT_EQ(var("slm_flash_test_var"), "1");
    answers["完了"] = false;
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(box_titles(), (std::vector<std::string>{"書き込み確認", "完了", "機能テスト不合格"}));
    EXPECT_NE(app->boxes_shown.back().message.find("channels not moving: p3"), std::string::npos)
        << app->boxes_shown.back().message;
    EXPECT_EQ(var(app->flash_state_var), "❌ 機能テスト不合格");
    EXPECT_TRUE(log_in_order({"✅ 起動確認: 通常デバイスを検出しました → " + kNames,
                              "機能テスト: データストリームを確認しています …"}));
    EXPECT_NE(log_text().find("❌ 機能テスト不合格: "), std::string::npos);
    EXPECT_NE(log_text().find("channels not moving: p3"), std::string::npos);
    EXPECT_FALSE(app->model().busy());
    EXPECT_FALSE(disabled(app->btn_monitor));
}

TEST_F(GuiFlashFlow, AWholePackageNamesEveryImageAndWritesThemInOrder) {
    // The recommended package holds a new SoftDevice and bootloader before the application.
    const auto sys = dfu::testing::sd_bl_image(16384, 6000, 0x0102, 8000000, 2);
    // The sizes give the figures expected below: 16384 + 6000 = 22384 bytes, or 21.9 KB, and 12000
    // bytes, or 11.7 KB. The SoftDevice id 0x0102 is the one the application's init packet asks
    // for, so the first image has to be in place before the second.
    image = dfu::testing::demo_image("3.0.0", 12000);
    const auto app_init =
        dfu::encode_init_packet(dfu::make_application_init_command(image, 30000, 52, {0x0102}));
    // Overwrites the fixture's package under the same name, before the window starts, so the
    // catalog entry leads to the new content. `image` was replaced as well, because
    // band_runs_new_image compares the band's application with it.
    dfu::testing::write_sections(package,
                                 {{"softdevice_bootloader", sys.init, sys.image, sys.sd_size},
                                  {"application", app_init, image}});
    start_band();
    scan();
    select_line(1);
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_FALSE(app->boxes_shown.empty());
    EXPECT_EQ(app->boxes_shown[0].title, "書き込み確認");
    const std::string& text = app->boxes_shown[0].message;
    EXPECT_NE(text.find("\nサイズ: " + app::package_size_text(std::filesystem::file_size(package)) +
                        "\nイメージ: 2 個 (この順に書き込みます)\n  1. SD+BL 21.9 KB\n"
                        "  2. アプリ 11.7 KB\nモード: "),
              std::string::npos)
        << text;
    // The success box has no scripted answer here and so gets Yes. wait_settled covers both
    // images, including the restart between them, and the boot check.
    ASSERT_TRUE(wait_settled());
    EXPECT_TRUE(band_runs_new_image());
    EXPECT_EQ(band->system().softdevice_id, 0x0102u);
    EXPECT_TRUE(log_in_order(
        {"=== イメージ 1/2: SD+BL 22384 B ===",
         "  ✅ イメージ 1/2 (SD+BL) を書き込みました。デバイスが再起動して"
         "適用します …",
         "=== イメージ 2/2: アプリ 12000 B ===", "✅ 書き込み完了。デバイスが再起動します。",
         "🎉 ファームウェアの書き込みに成功しました。"}));
}

TEST_F(GuiFlashFlow, WriteButtonChecksAndCancelChangeNothing) {
    start_band();
    scan();
    // Boxes are counted from this base, so each step below can show that it added exactly one box
    // or none.
    const size_t boxes = app->boxes_shown.size();

    // No selection.
    run_command(app->btn_flash);
    ASSERT_EQ(app->boxes_shown.size(), boxes + 1);
    EXPECT_EQ(app->boxes_shown.back().kind, BoxKind::warning);
    EXPECT_EQ(app->boxes_shown.back().title, "デバイス未選択");
    EXPECT_EQ(app->boxes_shown.back().message, T("③でスキャンして Solmara を選択してください。"));

    // Cancel in the confirmation: no log line, no state change, no flash.
    select_line(1);
    // Pending log lines of the scan and the selection must be written before the log is copied.
    // Otherwise they would appear later and look like output of the cancelled flash.
    flush_ui();
    answers["書き込み確認"] = false;
    const std::string log_before = log_text();
    tcl().call({app->btn_flash, "invoke"});
    flush_ui();
    ASSERT_EQ(app->boxes_shown.size(), boxes + 2);
    EXPECT_EQ(app->boxes_shown.back().title, "書き込み確認");
    EXPECT_EQ(log_text(), log_before);
    EXPECT_FALSE(app->model().busy());
    EXPECT_FALSE(app->watched);
    EXPECT_EQ(var(app->flash_state_var), "");
    EXPECT_EQ(var(app->flash_warn_var), "");
    EXPECT_FALSE(disabled(app->btn_flash));
    EXPECT_EQ(band->mode(), ble::sim::BandMode::application);

    // Busy: both buttons' handlers refuse silently.
    app->model().set_busy(true);
    // Tk ignores invoke on a disabled button, so the handlers are run directly. They have to check
    // busy() themselves, and the unchanged box count shows that they refuse without a message.
    run_command(app->btn_flash);
    run_command(app->btn_reflash);
    EXPECT_EQ(app->boxes_shown.size(), boxes + 2);
    // Busy must be cleared again, or the handlers below would return silently before they reach
    // the package check.
    app->model().set_busy(false);

    // The package file is deleted after it was chosen.
    std::filesystem::remove(package);
    // The band is still selected and nothing is busy, so the missing file alone stops the write.
    // The handler has to look at the disk when pressed, not just at the earlier choice.
    run_command(app->btn_flash);
    ASSERT_EQ(app->boxes_shown.size(), boxes + 3);
    EXPECT_EQ(app->boxes_shown.back().kind, BoxKind::warning);
    EXPECT_EQ(app->boxes_shown.back().title, "パッケージ未準備");
    EXPECT_EQ(app->boxes_shown.back().message,
              T("先に②で書き込むファームウェアを選択してください。"));
    // The re-flash button is normally packed by a failed flash, so the test places it by hand. A
    // re-flash that starts its scan hides the button; a refused one must leave it, as checked
    // below.
    tcl().call({"pack", app->btn_reflash, "-after", app->btn_flash, "-side", "left"});
    tcl().call({app->btn_reflash, "invoke"});
    ASSERT_EQ(app->boxes_shown.size(), boxes + 4);
    EXPECT_EQ(app->boxes_shown.back().title, "パッケージ未準備");
    EXPECT_EQ(app->boxes_shown.back().message, T("先に②でファームウェアを用意してください。"));
    EXPECT_TRUE(reflash_shown());
    flush_ui();
    // Still the log from before the first Cancel: none of the refusals since then may write a
    // line.
    EXPECT_EQ(log_text(), log_before);
    EXPECT_FALSE(app->model().busy());
    EXPECT_FALSE(app->watched);
}

TEST_F(GuiFlashFlow, BandWaitingInItsBootloaderIsWrittenDirectly) {
    ble::sim::SimBandOptions o;
    o.start_in_bootloader = true;
    start_band(o);
    scan();
    select_line(1);
    // Cancelling is enough, since this test is about the text: the target is named by its
    // bootloader address, and the mode line speaks of direct writing with no switch and reconnect.
    answers["書き込み確認"] = false;
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_FALSE(app->boxes_shown.empty());
    EXPECT_EQ(app->boxes_shown.back().message,
              confirm_text("DfuTarg (" + kBootAddr + ")",
                           app::package_size_text(std::filesystem::file_size(package)),
                           "DFU(ブートローダ)モードのデバイスへ直接書き込みます。"));
    EXPECT_FALSE(app->model().busy());
}

// A flash fails on a dropped link and leaves the band in its bootloader; the accepted offer
// finds it as "DfuTarg" and writes it; the band then runs the new image.
TEST_F(GuiFlashFlow, FailedFlashIsRecoveredThroughDfuTarg) {
    ble::sim::SimBandOptions o;
    o.faults.drop_after_bytes = 9000;  // inside the image's third object
    start_band(o);
    scan();
    select_line(1);

    double progress_at_failure = -1;
    hooks["書き込み失敗"] = [&](const ShownBox& b) {
        EXPECT_EQ(b.kind, BoxKind::yesno);
        EXPECT_FALSE(app->model().busy());
        EXPECT_TRUE(reflash_shown());
        EXPECT_EQ(band->mode(), ble::sim::BandMode::bootloader);
        progress_at_failure = progress();
        return true;
    };
    hooks["再書き込み確認"] = [&](const ShownBox& b) {
        EXPECT_EQ(b.kind, BoxKind::okcancel);
        EXPECT_EQ(b.message, "書き込みモードのデバイスが見つかりました。\n\n対象: [DFUモード] " +
                                 boot_name() + " (" + kBootAddr +
                                 ")\nファイル: demo_2.5.0.zip\n\nこのデバイスへ再書き込みします。"
                                 "よろしいですか？");
        EXPECT_FALSE(reflash_shown());
        EXPECT_FALSE(app->model().busy());
        EXPECT_EQ(var(app->sel_dev_var),
                  "選択中: [DFUモード] " + boot_name() + " (" + kBootAddr + ")");
        return true;
    };
    // Answered in time: the data monitor follows the boot check.
    answers["完了"] = true;
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled());

    EXPECT_EQ(box_titles(),
              (std::vector<std::string>{"書き込み確認", "書き込み失敗", "再書き込み確認", "完了"}));
    // Reason and hint: the same in the box and in the log.
    const std::string& failure = app->boxes_shown[1].message;
    const std::string head = "書き込みに失敗しました。\n\n【原因】\n";
    const std::string mid = "\n\n【推奨】\n";
    const std::string tail = "\n\nDfuTarg を自動スキャンして再書き込みしますか？";
    ASSERT_EQ(failure.rfind(head, 0), 0u) << failure;
    ASSERT_NE(failure.find(mid), std::string::npos) << failure;
    const std::string reason = failure.substr(head.size(), failure.find(mid) - head.size());
    const std::string hint =
        failure.substr(failure.find(mid) + mid.size(),
                       failure.size() - tail.size() - failure.find(mid) - mid.size());
    EXPECT_EQ(failure.substr(failure.size() - tail.size()), tail);
    ASSERT_EQ(reason.rfind("BleError: ", 0), 0u) << reason;
    EXPECT_EQ(hint, T(dfu::recovery_hint_for(ErrorKind::ble, ErrorCause::none)));
    EXPECT_GT(progress_at_failure, 0.0);
    EXPECT_LT(progress_at_failure, 1.0);

    EXPECT_TRUE(band_runs_new_image());
    EXPECT_EQ(band->successful_updates(), 1);
    EXPECT_TRUE(log_in_order({
        T("④ 書き込みを開始します: Q7K-05-M220"),
        "❌ 書き込み失敗:",
        "  原因: " + reason,
        "  推奨: " + hint,
        "DfuTarg を自動スキャンして再書き込みを試みます …",
        T("④ 書き込みを開始します: " + boot_name()),
        "接続: " + boot_name() + " [" + kBootAddr + "]",
        "DFU(ブートローダ)モードを検出 → そのまま書き込みます",
        "🎉 ファームウェアの書き込みに成功しました。",
        "再スキャンが終わったら、データモニターを自動で開始します。",
        "起動確認: 再スキャンしています …",
        "✅ 起動確認: 通常デバイスを検出しました → " + kNames,
        "再スキャンが終わったので、データモニターを自動で開始します。",
    }));
    EXPECT_FALSE(reflash_shown());
    EXPECT_EQ(selection(), "1");
    EXPECT_EQ(progress(), 1.0);
    EXPECT_FALSE(app->model().monitor_after_check());
}

// The final Execute's answer goes with the link: a band whose reset took it (before or after
// the answer) is heard back and the write succeeds; a band that never saw the Execute waits in
// its bootloader, and the window says the write failed and offers the re-flash.
class GuiFinalExecute : public GuiFlash,
                        public ::testing::WithParamInterface<ble::sim::SimBandFaults> {};

TEST_P(GuiFinalExecute, UnansweredFinalExecuteIsCheckedOnTheBand) {
    ble::sim::SimBandOptions o;
    o.faults = GetParam();
    // Only the lost-Execute case sets drop_at_request, so its presence tells which of the two
    // outcomes to expect.
    const bool execute_lost = o.faults.drop_at_request.has_value();
    start_band(o);
    scan();
    select_line(1);
    answers["完了"] = false;
    answers["書き込み失敗"] = false;
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled());
    // The leading newline lets a search for "\n" plus a line also match the first log line. The
    // expected line goes on after " → " with text not fixed here, so the whole-line comparison of
    // log_in_order cannot be used.
    const auto seen = std::string("\n") + log_text();
    if (!execute_lost) {
        EXPECT_EQ(box_titles(), (std::vector<std::string>{"書き込み確認", "完了"}));
        EXPECT_NE(seen.find("\n" + dfu::final_execute_unanswered_line() + " → "), std::string::npos)
            << seen;
        EXPECT_TRUE(band_runs_new_image());
        EXPECT_EQ(var(app->flash_state_var), "✅ 起動確認OK: " + kNames);
        return;
    }
    EXPECT_EQ(box_titles(), (std::vector<std::string>{"書き込み確認", "書き込み失敗"}));
    EXPECT_NE(app->boxes_shown[1].message.find("DfuTarg を自動スキャンして再書き込み"),
              std::string::npos)
        << app->boxes_shown[1].message;
    EXPECT_EQ(seen.find("🎉"), std::string::npos) << seen;
    // The image was transferred but never executed, so the band must not count an update. The
    // window may not report success on the strength of the sent bytes.
    EXPECT_EQ(band->mode(), ble::sim::BandMode::bootloader);
    EXPECT_EQ(band->successful_updates(), 0);
}

// Leaves drop_at_request unset, which sends these cases down the success branch of the test.
ble::sim::SimBandFaults final_cut(ble::sim::FinalResetCut cut) {
    ble::sim::SimBandFaults f;
    f.final_reset_cut = cut;
    return f;
}

// With 4096-byte objects, 20000 bytes make four full objects and one of 3616. Together with the
// init packet that is six Executes. A different image size would move the final one, and the
// number below would have to follow.
ble::sim::SimBandFaults final_execute_lost() {
    ble::sim::SimBandFaults f;
    // Executes: the init packet's, then five data objects; the 6th is the final one.
    f.drop_at_request = ble::sim::RequestFault{0x04, 6, 1};
    return f;
}

INSTANTIATE_TEST_SUITE_P(Cuts, GuiFinalExecute,
                         ::testing::Values(final_cut(ble::sim::FinalResetCut::answer_then_cut),
                                           final_cut(ble::sim::FinalResetCut::cut_before_answer),
                                           final_execute_lost()));

TEST_F(GuiFlashFlow, WatchdogCancelsStalledFlashAndReflashButtonOutlivesLaterSuccess) {
    start_band({}, /*gate_first_connect=*/true);  // never opened: the flash stalls
    scan();
    select_line(1);
    answers["書き込み失敗"] = false;  // the offer is declined: the button stays for later
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(pump_until([&] { return gate->entered(); }));

    clock = clock + 120;  // exactly 120 s without progress: not yet
    app->watchdog_tick();
    EXPECT_FALSE(app->watched->cancelled_at);
    clock = clock + 0.5;
    ASSERT_TRUE(pump_until([&] { return !app->model().busy(); }));
    flush_ui();
    const std::string hint = T(dfu::recovery_hint_for(ErrorKind::cancelled, ErrorCause::none));
    EXPECT_TRUE(log_in_order({
        "⚠ BLE 処理の応答がないため中止を試みています …",
        "❌ 書き込み失敗:",
        "  原因: CancelledError",
        "  推奨: " + hint,
    }));
    ASSERT_EQ(box_titles(), (std::vector<std::string>{"書き込み確認", "書き込み失敗"}));
    EXPECT_NE(app->boxes_shown[1].message.find("【原因】\nCancelledError\n\n【推奨】\n" + hint),
              std::string::npos);
    EXPECT_EQ(var(app->flash_state_var), "❌ 書き込みに失敗しました。");
    EXPECT_EQ(var(app->flash_warn_var), "");
    EXPECT_TRUE(reflash_shown());
    EXPECT_EQ(tcl().call({"pack", "slaves", tcl().call({"winfo", "parent", app->btn_flash})}),
              app->btn_flash + " " + app->btn_reflash + " " + app->btn_help + " " + app->chk_test);
    EXPECT_EQ(tcl().call({"dict", "get", tcl().call({"pack", "info", app->btn_reflash}), "-padx"}),
              "8");

    // A later flash from the write button succeeds; the re-flash button stays shown, and the
    // boot check still selects the band after a No.
    answers["完了"] = false;
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled());
    EXPECT_TRUE(band_runs_new_image());
    EXPECT_TRUE(reflash_shown());
    EXPECT_EQ(selection(), "1");
    EXPECT_EQ(var(app->flash_state_var), "✅ 起動確認OK: " + kNames);
}

TEST_F(GuiFlashFlow, HelpBoxHasTheStepsAndThisSystemsTail) {
    start();
    tcl().call({app->btn_help, "invoke"});
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    const ShownBox& b = app->boxes_shown[0];
    EXPECT_EQ(b.kind, BoxKind::info);
    EXPECT_EQ(b.title, "困ったときは（ブリック復旧手順）");
    // Equality covers the full text; the searches below pin down single passages, so a wrong step
    // number in the source text is caught too.
    EXPECT_EQ(b.message, T(app::flash_help_text()));
    EXPECT_EQ(
        b.message.rfind("書き込みに失敗した／電源が入らないように見えるときの手順です。\n\n1. ", 0),
        0u);
    // The steps follow the window's renumbered step frames.
    for (const char* step : {"2. ②『スキャン』を押します。\n", "4. ①で書き込むファームウェア",
                             "   ③『Bluetooth で書き込み』を押します。\n",
                             "6. 必要なら④『データモニターを開始』でセンサ値を見ます。\n"})
        EXPECT_NE(b.message.find(step), std::string::npos) << step;
    // The blank line and the rule mark where the common steps end and the system's own tail
    // begins.
    EXPECT_NE(b.message.find("   消えたままでも書き込みは正常に進んでいます。\n\n──"),
              std::string::npos);
    // The joined text must not end in a newline, whichever tail was appended.
    EXPECT_NE(b.message.back(), '\n');
#if !defined(_WIN32) && !defined(__APPLE__)
    // This section is expected only where the system is neither Windows nor macOS.
    EXPECT_NE(b.message.find("\n── Bluetooth が見つからないとき ──\n"), std::string::npos);
#endif
}

}  // namespace flash_flow_test
}  // namespace slm::test
