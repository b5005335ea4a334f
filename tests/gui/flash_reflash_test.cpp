// The re-flash scan's choice of a bootloader, the failure box's offer to re-flash (none for a
// package the bootloader refuses), and the boot check's outcomes, against scripted surroundings.
#include "flash_fixture.hpp"
#include "slm_updater/dfu/control_point.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"

namespace slm::test {
namespace flash_reflash_test {

using config::T;

struct Nearby {
    const char* name;  // advertised as the device name
    const char* address;
    int rssi;
    bool dfu_service;
};

struct ReflashCase {
    const char* what;
    std::vector<Nearby> nearby;
    int want_line;  // -1: no bootloader found
    const char* want_target;
};

class GuiReflashChoice : public GuiFlash, public ::testing::WithParamInterface<ReflashCase> {};

TEST_P(GuiReflashChoice, ChoosesTheStrongestBootloaderOrTellsNoneWasFound) {
    const ReflashCase& c = GetParam();
    for (const auto& n : c.nearby)
        world->add(std::make_shared<TestPeripheral>(
            n.name, "", n.address, n.rssi,
            n.dfu_service ? std::vector<std::string>{kDfuService} : std::vector<std::string>{}));
    start();
    script_boxes();
    answers["再書き込み確認"] = false;
    tcl().call({"pack", app->btn_reflash, "-after", app->btn_flash, "-side", "left"});
    tcl().call({app->btn_reflash, "invoke"});
    EXPECT_TRUE(app->model().busy());
    EXPECT_EQ(app->watched->kind, app::WatchKind::scan);
    EXPECT_EQ(app->watched->deadline, clock.load() + 30);
    EXPECT_EQ(var(app->flash_state_var), "DfuTarg を自動スキャン中 …");
    EXPECT_FALSE(reflash_shown());
    ASSERT_TRUE(wait_settled());

    ASSERT_EQ(app->boxes_shown.size(), 1u);
    const ShownBox& b = app->boxes_shown[0];
    EXPECT_EQ(list_lines().size(), c.nearby.size());
    EXPECT_FALSE(app->model().busy());
    EXPECT_EQ(var(app->flash_state_var), "");  // cleared by either outcome
    if (c.want_line < 0) {
        EXPECT_EQ(b.kind, BoxKind::warning);
        EXPECT_EQ(b.title, "DfuTarg が見つかりません");
        EXPECT_EQ(b.message,
                  "書き込みモード(DfuTarg)のデバイスが見つかりませんでした。\n"
                  "USB 給電した状態で数秒待ち、もう一度お試しください。\n"
                  "（『困ったときは』も参照してください）");
        EXPECT_EQ(log_count("\nDfuTarg が見つかりませんでした。\n"), 1u);
        EXPECT_EQ(selection(), "");
        EXPECT_EQ(var(app->sel_dev_var), "選択中: (なし)");
        EXPECT_TRUE(disabled(app->btn_flash));
        return;
    }
    // Cancel in the confirmation: the bootloader stays selected for the write button.
    EXPECT_EQ(b.kind, BoxKind::okcancel);
    EXPECT_EQ(b.title, "再書き込み確認");
    EXPECT_EQ(b.message, std::string("書き込みモードのデバイスが見つかりました。\n\n対象: "
                                     "[DFUモード] ") +
                             c.want_target +
                             "\nファイル: demo_2.5.0.zip\n\nこのデバイスへ再書き込みします。"
                             "よろしいですか？");
    EXPECT_EQ(selection(), std::to_string(c.want_line));
    EXPECT_FALSE(disabled(app->btn_flash));
    EXPECT_EQ(log_count(T("④ 書き込みを開始します")), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reflash, GuiReflashChoice,
    ::testing::Values(ReflashCase{"stronger of two bootloaders",
                                  {{"Pixel 8", "00:00:00:00:00:01", -40, false},
                                   {"DfuTarg", "00:00:00:00:00:02", -80, true},
                                   {"DfuTarg", "00:00:00:00:00:03", -60, true}},
                                  1,
                                  "DfuTarg (00:00:00:00:00:03)"},
                      ReflashCase{"named DfuTarg without the DFU service ranks alike",
                                  {{"Boot-X", "00:00:00:00:00:04", -70, true},
                                   {"DfuTarg", "00:00:00:00:00:05", -50, false}},
                                  0,
                                  "DfuTarg (00:00:00:00:00:05)"},
                      ReflashCase{"a DFU-service device not named DfuTarg",
                                  {{"Boot-X", "00:00:00:00:00:04", -70, true},
                                   {"Pixel 8", "00:00:00:00:00:01", -40, false}},
                                  1,
                                  "Boot-X (00:00:00:00:00:04)"},
                      ReflashCase{
                          "none in range", {{"Pixel 8", "00:00:00:00:00:01", -40, false}}, -1, ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

using GuiReflash = GuiFlash;

// After a failed flash of a band, the re-flash takes that band's own bootloader (address + 1)
// over a stronger one of another band.
TEST_F(GuiReflash, TakesTheFailedBandsOwnBootloaderOverAStrongerOne) {
    world->add(std::make_shared<TestPeripheral>("DfuTarg", "", "C0:11:22:33:44:71", -40,
                                                std::vector<std::string>{kDfuService}));
    world->add(std::make_shared<TestPeripheral>("DfuTarg", "", "C0:11:22:33:44:56", -70,
                                                std::vector<std::string>{kDfuService}));
    start();
    script_boxes();
    answers["再書き込み確認"] = false;
    app->set_written_addresses({"c0:11:22:33:44:55"});  // the band whose flash failed
    run_command(app->btn_reflash);
    ASSERT_TRUE(wait_settled());
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_NE(app->boxes_shown[0].message.find("対象: [DFUモード] DfuTarg (C0:11:22:33:44:56)"),
              std::string::npos)
        << app->boxes_shown[0].message;
    EXPECT_EQ(selection(), "1");
}

// A band another program holds: listed and named with what frees it on every scan, and the
// write button says so instead of starting a flash that cannot connect.
TEST_F(GuiReflash, ABandHeldByAnotherProgramIsNamedAndNotWritten) {
    ble::sim::SimBandOptions o;
    o.address = "C0:11:22:33:44:55";
    o.held_by_other = true;
    auto held = std::make_shared<ble::sim::SimBand>(o);
    world->add(held);
    world->add(std::make_shared<TestPeripheral>("Pixel 8", "", "00:00:00:00:00:01", -40));
    start();
    script_boxes();
    scan();
    EXPECT_EQ(list_lines(), (std::vector<std::string>{
                                "Pixel 8  (00:00:00:00:00:01)  RSSI -40",
                                "[他のプログラムが接続中] Q7K-05-M220  (C0:11:22:33:44:55)  RSSI ?",
                            }));
    const std::string named =
        "Q7K-05-M220 (C0:11:22:33:44:55) は別のプログラムが接続中です。そのプログラムを終了するか、"
        "ターミナルで bluetoothctl disconnect C0:11:22:33:44:55 を実行して切断してから、もう一度"
        "③『スキャン』してください。";
    EXPECT_EQ(log_count("\n" + T("⚠ " + named) + "\n"), 1u) << log_text();
    select_line(1);
    EXPECT_EQ(var(app->sel_dev_var),
              "選択中: [他のプログラムが接続中] Q7K-05-M220 (C0:11:22:33:44:55)");
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].kind, BoxKind::warning);
    EXPECT_EQ(app->boxes_shown[0].title, "デバイス接続中");
    EXPECT_EQ(app->boxes_shown[0].message, T(named));
    EXPECT_FALSE(app->model().busy());
    EXPECT_EQ(log_count(T("④ 書き込みを開始します")), 0u);

    // The other program lets go: the band is heard again, as any band.
    held->set_held_by_other(false);
    scan();
    EXPECT_EQ(list_lines()[1], "Q7K-05-M220  (C0:11:22:33:44:55)  RSSI -58");
}

TEST_F(GuiReflash, ScanErrorIsReportedAndKeepsTheList) {
    world->add(std::make_shared<TestPeripheral>("Pixel 8", "", "00:00:00:00:00:01", -40));
    start();
    script_boxes();
    scan();
    world->set_faults({.adapter_off = true});
    run_command(app->btn_reflash);
    ASSERT_TRUE(wait_settled());
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    const ShownBox& b = app->boxes_shown[0];
    EXPECT_EQ(b.kind, BoxKind::error);
    EXPECT_EQ(b.title, "再スキャン失敗");
    EXPECT_FALSE(b.message.empty());
    EXPECT_EQ(log_count("\n❌ 再スキャン失敗: " + b.message + "\n"), 1u);
    EXPECT_EQ(list_lines().size(), 1u);
    EXPECT_EQ(var(app->flash_state_var), "");
    EXPECT_FALSE(reflash_shown());
    EXPECT_FALSE(app->model().busy());
}

// ---- the failure box: a refused package, and a lost link -----------------------------------

struct FailureCase {
    const char* name;
    void (*setup)(ble::sim::SimBandOptions&);
    bool foreign_hash;  // the package's init packet describes another image
    int ext;            // the extended error the bootloader answers; -1: the link is lost instead
};

class GuiFlashFailure : public GuiFlash, public ::testing::WithParamInterface<FailureCase> {};

const std::string kFailureHead = "書き込みに失敗しました。\n\n【原因】\n";
const std::string kOffer = "\n\nDfuTarg を自動スキャンして再書き込みしますか？";

// The reason logged with the failure ("  原因: …"), or "" when none was.
std::string logged_reason(const std::string& log) {
    const std::string tag = "\n  原因: ";
    const size_t at = ("\n" + log).find(tag);
    if (at == std::string::npos) return "";
    const size_t from = at + tag.size() - 1;
    return log.substr(from, log.find('\n', from) - from);
}

// A package the bootloader refuses gets the reason, the hint to choose another package, no
// offer to write it again and no re-flash button until another package is chosen. A lost link
// keeps the offer and the button.
TEST_P(GuiFlashFailure, RefusedPackageIsNotOfferedAgainALostLinkIs) {
    const FailureCase& c = GetParam();
    ble::sim::SimBandOptions o;
    c.setup(o);
    if (c.foreign_hash)
        dfu::testing::write_package(
            package,
            dfu::testing::init_packet_for(dfu::testing::demo_image("2.5.0", 20000, 9), 20500),
            image);
    start_band(o);
    scan();
    select_line(1);
    answers["書き込み失敗"] = false;  // an offer, where one is made, is declined
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled());

    ASSERT_EQ(box_titles(), (std::vector<std::string>{"書き込み確認", "書き込み失敗"}));
    const ShownBox& b = app->boxes_shown[1];
    const std::string reason = logged_reason(log_text());
    std::string hint;
    if (c.ext >= 0) {
        const auto ext = static_cast<std::uint8_t>(c.ext);
        EXPECT_EQ(reason, "DfuError: DFU エラー op=0x04 result=EXTENDED_ERROR ext=" +
                              dfu::hex2(ext) + " (" + dfu::ext_error_meaning(ext).value() + ")");
        hint =
            T(dfu::recovery_hint_for(ErrorKind::dfu, ErrorCause::none, DfuResult{0x04, 0x0B, ext}));
        EXPECT_EQ(b.kind, BoxKind::error);
        EXPECT_EQ(b.message, kFailureHead + reason + "\n\n【推奨】\n" + hint);
    } else {
        ASSERT_EQ(reason.rfind("BleError: ", 0), 0u) << reason;
        hint = T(dfu::recovery_hint_for(ErrorKind::ble, ErrorCause::none));
        EXPECT_EQ(b.kind, BoxKind::yesno);
        EXPECT_EQ(b.message, kFailureHead + reason + "\n\n【推奨】\n" + hint + kOffer);
    }
    EXPECT_TRUE(log_in_order({"❌ 書き込み失敗:", "  原因: " + reason, "  推奨: " + hint}));
    EXPECT_EQ(log_count("DfuTarg を自動スキャンして再書き込みを試みます"), 0u);
    EXPECT_EQ(var(app->flash_state_var), "❌ 書き込みに失敗しました。");
    EXPECT_EQ(reflash_shown(), c.ext < 0);
    EXPECT_EQ(band->successful_updates(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Failure, GuiFlashFailure,
    ::testing::Values(
        FailureCase{"OlderVersion",
                    [](ble::sim::SimBandOptions& o) { o.installed_fw_version = 30000; }, false,
                    0x05},
        FailureCase{"NoSignature",
                    [](ble::sim::SimBandOptions& o) { o.bootloader.require_signature = true; },
                    false, 0x08},
        FailureCase{"OtherHardware",
                    [](ble::sim::SimBandOptions& o) { o.bootloader.hw_version = 51; }, false, 0x06},
        FailureCase{"OtherSoftDevice",
                    [](ble::sim::SimBandOptions& o) { o.bootloader.softdevice_id = 0x00CB; }, false,
                    0x07},
        FailureCase{"HashMismatch", [](ble::sim::SimBandOptions&) {}, true, 0x0C},
        FailureCase{"LinkLostInTheImage",
                    [](ble::sim::SimBandOptions& o) { o.faults.drop_after_bytes = 9000; }, false,
                    -1}),
    [](const auto& info) { return std::string(info.param.name); });

// After a refusal the operator chooses another package and uses the re-flash button: the band
// waiting in its bootloader is written with it.
using GuiRefusedPackage = GuiFlash;

TEST_F(GuiRefusedPackage, ReflashButtonWritesAnotherPackageAfterARefusal) {
    ble::sim::SimBandOptions o;
    o.installed_fw_version = 30000;  // refuses the demo package (20500) as older
    start_band(o);
    scan();
    select_line(1);
    answers["完了"] = false;
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled());
    ASSERT_EQ(box_titles(), (std::vector<std::string>{"書き込み確認", "書き込み失敗"}));
    // The refused package would be refused again: no button to write it once more.
    EXPECT_FALSE(reflash_shown());
    ASSERT_EQ(band->mode(), ble::sim::BandMode::bootloader);

    image = dfu::testing::demo_image("2.6.0", 20000);
    const auto newer = scratch.path() / "demo_2.6.0.zip";
    dfu::testing::write_package(newer, dfu::testing::init_packet_for(image, 40000), image);
    app->file_answer = [newer](const app::OpenFileRequest&) { return newer.string(); };
    tcl().call({app->btn_pkg_browse, "invoke"});
    ASSERT_EQ(app->model().package(), newer);
    ASSERT_TRUE(reflash_shown());

    tcl().call({app->btn_reflash, "invoke"});
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(box_titles(),
              (std::vector<std::string>{"書き込み確認", "書き込み失敗", "再書き込み確認", "完了"}));
    EXPECT_TRUE(band_runs_new_image());
    EXPECT_EQ(band->successful_updates(), 1);
    EXPECT_FALSE(reflash_shown());
}

// The band's last answer after a SoftDevice and bootloader is lost as it resets: the window tells
// an unknown outcome, neither the success with its boot check nor a failure with its offer.
TEST_F(GuiRefusedPackage, AnUnknownOutcomeIsNeitherWrittenNorFailed) {
    const auto sys = dfu::testing::sd_bl_image(16384, 6000, 0x0102, 8000000, 2);
    dfu::testing::write_sections(package,
                                 {{"softdevice_bootloader", sys.init, sys.image, sys.sd_size}});
    ble::sim::SimBandOptions o;
    o.faults.final_reset_cut = ble::sim::FinalResetCut::cut_before_answer;
    start_band(o);
    scan();
    select_line(1);
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(box_titles(), (std::vector<std::string>{"書き込み確認", "書き込み結果不明"}));
    EXPECT_EQ(var(app->flash_state_var), "⚠ 書き込み結果が不明です。");
    EXPECT_TRUE(log_in_order({"⚠ 書き込み結果不明:"}));
    EXPECT_EQ(log_count("🎉"), 0u);
    EXPECT_EQ(log_count("❌ 書き込み失敗"), 0u);
    EXPECT_EQ(log_count("起動確認: 再スキャンしています"), 0u);
}

using GuiBootCheck = GuiFlash;

TEST_F(GuiBootCheck, OnlyDfuTargFoundSelectsNothingAndStillStartsPendingMonitor) {
    world->add(std::make_shared<TestPeripheral>("DfuTarg", "", "00:00:00:00:00:02", -60,
                                                std::vector<std::string>{kDfuService}));
    start();
    tcl().call({app->btn_monitor, "state", "disabled"});
    app->model().set_boot_check(app->model().boot_check_due(), true);
    app->verify_boot_scan();
    EXPECT_TRUE(app->model().busy());
    EXPECT_EQ(var(app->flash_state_var), "起動確認のため再スキャン中 …");
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(var(app->flash_state_var), "起動確認: 通常デバイス未検出（DfuTargのみ）");
    EXPECT_EQ(selection(), "");
    EXPECT_EQ(var(app->sel_dev_var), "選択中: (なし)");
    EXPECT_FALSE(disabled(app->btn_monitor));
    EXPECT_FALSE(app->model().monitor_after_check());
    // The check itself shows no box; the monitor it then opens (10 ms later, which a loaded
    // machine may already have reached) asks for a selection.
    for (const auto& b : app->boxes_shown) EXPECT_EQ(b.title, "デバイス未選択");
    EXPECT_TRUE(log_in_order({
        "起動確認: 再スキャンしています …",
        T("起動確認: 通常デバイスは見つかりませんでした。数秒後に再度③スキャンしてください。"),
        "再スキャンが終わったので、データモニターを自動で開始します。",
    }));
}

TEST_F(GuiBootCheck, WaitsForARunningScanThenRuns) {
    world->add(std::make_shared<TestPeripheral>("Q7K-05-M220", "", "C4:00:00:00:00:01", -70));
    world->add(std::make_shared<TestPeripheral>("Pixel 8", "", "00:00:00:00:00:01", -50));
    auto blocking = std::make_shared<BlockingCentral>(sim);
    blockers.push_back(blocking);
    start(blocking);
    tcl().call({app->btn_scan, "invoke"});
    ASSERT_TRUE(pump_until([&] { return blocking->entered(); }));

    app->set_written_addresses({"c4:00:00:00:00:01"});
    app->verify_boot_scan();  // finds the operator's scan running: retries
    EXPECT_TRUE(app->model().boot_check_due());
    for (int i = 0; i < 5; ++i) flush_ui();
    EXPECT_EQ(log_count("起動確認: 再スキャンしています …"), 0u);

    blocking->release();
    ASSERT_TRUE(wait_settled());
    EXPECT_TRUE(log_in_order({"BLE スキャン中 …", "起動確認: 再スキャンしています …",
                              "✅ 起動確認: 通常デバイスを検出しました → Q7K-05-M220, Pixel 8"}));
    EXPECT_EQ(selection(), "1");  // the band, not the stronger phone
    EXPECT_EQ(var(app->flash_state_var), "✅ 起動確認OK: Q7K-05-M220, Pixel 8");
}

// The band is still silent after its reset: the phone and the others heard meanwhile are not
// the band that was written, and nothing is selected for the data monitor.
TEST_F(GuiBootCheck, OtherDevicesDoNotStandInForASilentBand) {
    ble::sim::SimBandOptions o;
    o.start_in_bootloader = true;  // written on its first link: no reset before the last one
    o.reset_time_s = 60;
    start_band(o);
    scan();
    select_line(1);
    hooks["完了"] = [](const ShownBox&) { return true; };
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled());
    EXPECT_EQ(var(app->flash_state_var), "起動確認: 通常デバイス未検出（DfuTargのみ）");
    EXPECT_EQ(log_count("✅ 起動確認"), 0u);
    EXPECT_EQ(log_count("\n  (書き込んだデバイスは聞こえず、検出したのは: Pixel 8, "), 1u);
    EXPECT_EQ(selection(), "");
    EXPECT_FALSE(app->model().monitor_after_check());
}

TEST_F(GuiBootCheck, ScanErrorDropsThePendingMonitorAndFreesTheButton) {
    world->set_faults({.adapter_off = true});
    start();
    tcl().call({app->btn_monitor, "state", "disabled"});
    app->model().set_boot_check(app->model().boot_check_due(), true);
    app->verify_boot_scan();
    ASSERT_TRUE(wait_settled());
    EXPECT_FALSE(app->model().monitor_after_check());
    EXPECT_FALSE(disabled(app->btn_monitor));
    EXPECT_EQ(var(app->flash_state_var), "");
    EXPECT_TRUE(app->boxes_shown.empty());
    EXPECT_EQ(log_count("\n(起動確認の再スキャン失敗: "), 1u);
    EXPECT_EQ(log_count("データモニターを自動で開始します。"), 0u);
}

TEST_F(GuiBootCheck, AbandonedCheckEndsLikeAFailedOne) {
    auto blocking = std::make_shared<BlockingCentral>(sim);
    blockers.push_back(blocking);
    start(blocking);
    tcl().call({app->btn_monitor, "state", "disabled"});
    app->model().set_boot_check(app->model().boot_check_due(), true);
    app->verify_boot_scan();
    ASSERT_TRUE(pump_until([&] { return blocking->entered(); }));
    clock = clock + 31;
    app->watchdog_tick();  // asks the scan to stop; it does not
    clock = clock + 5.5;
    app->watchdog_tick();  // gives it up
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].title, "BLE 無応答");
    EXPECT_FALSE(app->model().busy());
    EXPECT_FALSE(app->model().boot_check_due());
    EXPECT_FALSE(app->model().monitor_after_check());
    EXPECT_FALSE(disabled(app->btn_monitor));
}

// Yes given only after the check has ended (the box runs the event loop meanwhile): the data
// monitor starts then, through the same hook.
TEST_F(GuiBootCheck, LateYesStartsTheMonitorAtOnce) {
    start_band();
    scan();
    select_line(1);
    hooks["完了"] = [&](const ShownBox&) {
        EXPECT_TRUE(pump_until([&] { return !app->model().boot_check_due(); }));
        return true;
    };
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled());
    EXPECT_FALSE(app->model().monitor_after_check());
    EXPECT_TRUE(log_in_order({"🎉 ファームウェアの書き込みに成功しました。",
                              "✅ 起動確認: 通常デバイスを検出しました → Q7K-05-M220, Pixel 8, "
                              "(no name)",
                              "再スキャンが終わったので、データモニターを自動で開始します。"}));
    EXPECT_EQ(log_count("再スキャンが終わったら、データモニターを自動で開始します。"), 0u);
}

}  // namespace flash_reflash_test
}  // namespace slm::test
