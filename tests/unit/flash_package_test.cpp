// Whole packages (a SoftDevice and bootloader, then the application) written by the DFU engine
// to the simulated band: the order, the restart between images, a resumed and a repeated run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "dfu_test_package.hpp"
#include "flash_test_support.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/dfu/flash_line.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/timing.hpp"

namespace slm::dfu {
namespace flash_package_test {

using namespace slm::ble::sim;
using testing::run_flash;

// S132 v7 on the band (FWID 0x0101, 7.2.0, bootloader 1); the package brings SoftDevice 0x0102
// of another major version, bootloader 2, and an application that needs the new SoftDevice.
class FlashPackage : public testing::OneBandFlashTest {
  protected:
    void SetUp() override {
        OneBandFlashTest::SetUp();
        system = testing::sd_bl_image(16384, 6000, 0x0102, 8000000, 2);
        app = testing::demo_image("3.0.0", 12000);
        app_init =
            dfu::encode_init_packet(dfu::make_application_init_command(app, 30000, 52, {0x0102}));
        package = dir / "sd_bl_app.zip";
        testing::write_sections(
            package, {{"softdevice_bootloader", system.init, system.image, system.sd_size},
                      {"application", app_init, app}});
    }
    // The band's system firmware once the update has settled.
    SystemFirmware settled_system() {
        for (int i = 0; i < 2000 && band->settle(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return band->system();
    }

    std::filesystem::path package;
    testing::SystemImage system;
    Bytes app, app_init;
};

TEST_F(FlashPackage, SoftDeviceAndBootloaderThenTheApplication) {
    make_world();
    const auto r = run_flash(worker, *central, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    ASSERT_EQ(r.reason(), "") << ::testing::PrintToString(r.logs);
    EXPECT_EQ(r.logs.front(),
              "パッケージ: SD+BL 22384 B (初期化パケット " + std::to_string(system.init.size()) +
                  " B) + アプリ 12000 B (初期化パケット " + std::to_string(app_init.size()) +
                  " B) — 2 イメージを順に書き込みます");
    EXPECT_EQ(testing::lines_starting(r, "=== イメージ"),
              (std::vector<std::string>{"=== イメージ 1/2: SD+BL 22384 B ===",
                                        "=== イメージ 2/2: アプリ 12000 B ==="}));
    // Between the images the band restarts into its bootloader (the new SoftDevice invalidated
    // the application) and is found again at the same address.
    const auto at = std::find(r.logs.begin(), r.logs.end(), "=== イメージ 2/2: アプリ 12000 B ===");
    ASSERT_NE(at, r.logs.end());
    EXPECT_NE(std::find(r.logs.begin(), at, "  候補: DfuTarg [C4:7A:1E:05:22:0B] (DFU)"), at);
    EXPECT_EQ(r.logs.back(), "✅ 書き込み完了。デバイスが再起動します。");
    // One bar over both images: it rises, passes through the first image's share and ends at 1.
    EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
    EXPECT_NE(std::find_if(r.progress.begin(), r.progress.end(),
                           [](double f) { return std::abs(f - 22384.0 / 34384.0) < 1e-9; }),
              r.progress.end());
    EXPECT_EQ(r.progress.back(), 1.0);
    EXPECT_TRUE(testing::band_runs(*band, app));
    const auto sys = settled_system();
    EXPECT_EQ(sys.softdevice_id, 0x0102u);
    EXPECT_EQ(sys.bootloader_version, 2u);
    EXPECT_EQ(band->successful_updates(), 2);
}

TEST_F(FlashPackage, ALinkCutInTheSoftDeviceIsResumed) {
    make_world();
    SimBandFaults f;
    f.drop_after_bytes = 12000;  // in the SD+BL image's third object
    band->set_faults(f);
    auto rec = std::make_shared<testing::FlashRecorder>();
    int resumes = 0;
    auto h = worker.submit(
        [&, rec]() -> asio::awaitable<void> {
            SecureDFU engine(*central, [rec](const std::string& l) {
                std::lock_guard lk(rec->mu);
                rec->r.logs.push_back(l);
            });
            // Named first: GCC 12 destroys a temporary sharing a co_await's expression twice.
            const ble::BleDevice device{"Q7K-05-M220", "C4:7A:1E:05:22:0A"};
            co_await flash_resuming(engine, package, device, 1, 30.0, resumes);
        },
        &flash_error_value);
    h.wait();
    ASSERT_FALSE(h.error()) << h.error()->reason();
    EXPECT_EQ(resumes, 1);
    std::lock_guard lk(rec->mu);
    const auto& logs = rec->r.logs;
    // The SD+BL image goes on from what the bootloader holds: its init packet is executed
    // again, not sent again, and the application follows.
    const std::string resumed = "  途中から再開: offset=" + std::to_string(system.init.size()) +
                                " (境界一致 → Execute を再発行)";
    EXPECT_EQ(std::count(logs.begin(), logs.end(), resumed), 1) << ::testing::PrintToString(logs);
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "=== イメージ 1/2: SD+BL 22384 B ==="), 2);
    EXPECT_TRUE(testing::band_runs(*band, app));
    EXPECT_EQ(settled_system().softdevice_updates, 1);
}

TEST_F(FlashPackage, ALinkCutInTheApplicationGoesOnWithTheApplication) {
    make_world();
    SimBandFaults f;
    f.drop_after_bytes = 22384 + 3 * 512 + 6000;  // in the application's second object
    band->set_faults(f);
    const auto first = run_flash(worker, *central, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    ASSERT_EQ(first.error.value_or(ErrorValue{}).kind, ErrorKind::ble) << first.reason();
    EXPECT_EQ(settled_system().softdevice_id, 0x0102u);
    const auto second = run_flash(worker, *central, package, testing::pick_band(*band));
    ASSERT_EQ(second.reason(), "") << ::testing::PrintToString(second.logs);
    EXPECT_EQ(testing::lines_starting(second, "=== イメージ"),
              std::vector<std::string>{"=== イメージ 2/2: アプリ 12000 B ==="});
    EXPECT_EQ(
        testing::lines_starting(second,
                                "  (ブートローダはイメージ 2/2 (アプリ) の初期化パケットを保持"
                                "しています → それより前のイメージは書き込み済みです")
            .size(),
        1u);
    EXPECT_TRUE(testing::band_runs(*band, app));
}

TEST_F(FlashPackage, AnUnansweredExecuteOfTheSoftDeviceIsCheckedByFindingTheBootloader) {
    for (const auto cut : {FinalResetCut::cut_before_answer, FinalResetCut::answer_then_cut}) {
        SCOPED_TRACE(static_cast<int>(cut));
        make_world();
        SimBandFaults f;
        f.final_reset_cut = cut;  // every final Execute: the SD+BL's and the application's
        band->set_faults(f);
        const auto r = run_flash(worker, *central, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
        ASSERT_EQ(r.reason(), "") << ::testing::PrintToString(r.logs);
        if (cut == FinalResetCut::cut_before_answer) {
            EXPECT_EQ(testing::lines_starting(
                          r, "  (イメージ 1/2 の最終 Execute の応答が届きませんでした")
                          .size(),
                      1u)
                << ::testing::PrintToString(r.logs);
        }
        // The bootloader found again holds nothing of the SD+BL: it was applied, and the
        // application is written next, once.
        EXPECT_EQ(testing::lines_starting(r, "=== イメージ 1/2").size(), 1u);
        EXPECT_EQ(testing::lines_starting(r, "=== イメージ 2/2").size(), 1u);
        EXPECT_TRUE(testing::band_runs(*band, app));
        EXPECT_EQ(settled_system().softdevice_updates, 1);
    }
}

TEST_F(FlashPackage, AnExecuteTheBandNeverSawIsSentAgainOnTheBootloaderFoundAgain) {
    make_world();
    SimBandFaults f;
    // The 7th Execute is the SD+BL image's last (one for the init packet, six data objects):
    // the link drops as it arrives, and the bootloader never sees it.
    f.drop_at_request = RequestFault{0x04, 7, 1};
    band->set_faults(f);
    const auto r = run_flash(worker, *central, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    ASSERT_EQ(r.reason(), "") << ::testing::PrintToString(r.logs);
    EXPECT_EQ(testing::lines_starting(
                  r,
                  "  (ブートローダはイメージ 1/2 (SD+BL) の初期化パケットを保持しています → "
                  "最終 Execute は届いていませんでした")
                  .size(),
              1u)
        << ::testing::PrintToString(r.logs);
    EXPECT_EQ(testing::lines_starting(r, "=== イメージ 1/2").size(), 2u);
    EXPECT_TRUE(testing::band_runs(*band, app));
    EXPECT_EQ(settled_system().softdevice_updates, 1);
}

// An SD+BL package alone: its last answer tells the result. Lost, the band coming back proves
// nothing (a refused image restarts it alike): the result is unknown, never written. A refusal
// answered fails at once, in words.
TEST_F(FlashPackage, TheLastAnswerOfAnSdBlPackageTellsItsResult) {
    const auto pkg = dir / "sd_bl_only.zip";
    testing::write_sections(pkg,
                            {{"softdevice_bootloader", system.init, system.image, system.sd_size}});
    enum class Outcome { unknown, lost, refused };
    struct Row {
        const char* what;
        SimBandFaults faults;
        std::uint32_t family;  // the band's SoftDevice variant (the image is an S132)
        Outcome outcome;
        std::uint32_t softdevice_after;
    };
    SimBandFaults none, cut, never;
    cut.final_reset_cut = FinalResetCut::cut_before_answer;
    never.drop_at_request = RequestFault{0x04, 7, 1};  // the image's last Execute never arrives
    const Row rows[] = {
        {"answer lost, image taken", cut, 132, Outcome::unknown, 0x0102},
        {"answer lost, image refused", cut, 140, Outcome::unknown, 0x0101},
        {"Execute lost", never, 132, Outcome::lost, 0x0101},
        {"refusal answered", none, 140, Outcome::refused, 0x0101},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SimBandOptions o;
        o.bootloader.softdevice_family = row.family;
        make_world(o);
        band->set_faults(row.faults);
        const auto r = run_flash(worker, *central, pkg, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
        ASSERT_TRUE(r.error) << ::testing::PrintToString(r.logs);
        EXPECT_TRUE(testing::lines_starting(r, "✅").empty()) << ::testing::PrintToString(r.logs);
        switch (row.outcome) {
            case Outcome::unknown:
                EXPECT_EQ(r.error->kind, ErrorKind::dfu) << r.reason();
                EXPECT_EQ(r.error->cause, ErrorCause::outcome_unknown) << r.reason();
                EXPECT_NE(r.error->message.find("書き込み結果は不明です"), std::string::npos);
                EXPECT_EQ(r.error->hint,
                          recovery_hint_for(ErrorKind::dfu, ErrorCause::outcome_unknown, {}));
                break;
            case Outcome::lost:
                EXPECT_EQ(r.error->kind, ErrorKind::ble) << r.reason();
                EXPECT_EQ(testing::lines_starting(r, "  (ブートローダは SD+BL をまだ保持しています")
                              .size(),
                          1u)
                    << ::testing::PrintToString(r.logs);
                break;
            case Outcome::refused:
                EXPECT_TRUE(r.error->package_rejected()) << r.reason();
                EXPECT_EQ(r.reason(),
                          "DfuError: DFU エラー op=0x04 result=INVALID_OBJECT: SoftDevice "
                          "の事後検証で拒否されました (別の種類の SoftDevice、または情報構造の"
                          "サイズ不正)");
                EXPECT_TRUE(testing::lines_starting(r, "  再送").empty());
                EXPECT_EQ(r.error->hint, package_hint() + refused_band_state());
                break;
        }
        EXPECT_EQ(settled_system().softdevice_id, row.softdevice_after);
    }
}

TEST_F(FlashPackage, ARepeatedRunSkipsTheBootloaderTheBandRuns) {
    make_world();
    ASSERT_EQ(run_flash(worker, *central, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"}).reason(),
              "");
    ASSERT_TRUE(testing::band_runs(*band, app));
    const auto again = run_flash(worker, *central, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    ASSERT_EQ(again.reason(), "") << ::testing::PrintToString(again.logs);
    EXPECT_EQ(testing::lines_starting(again, "  (SD+BL は受け付けられませんでした").size(), 1u)
        << ::testing::PrintToString(again.logs);
    EXPECT_TRUE(testing::band_runs(*band, app));
    const auto sys = settled_system();
    EXPECT_EQ(sys.softdevice_updates, 1);
    EXPECT_EQ(sys.bootloader_updates, 1);
    EXPECT_EQ(band->successful_updates(), 3);  // SD+BL, the application, the application again
}

TEST_F(FlashPackage, ABootloaderAloneLetsTheApplicationStartAndIsEnteredAgain) {
    make_world();
    const auto boot = testing::demo_image("bl", 6000, 11);
    const auto boot_init = dfu::encode_init_packet(
        dfu::make_system_init_command(boot, dfu::FwType::BOOTLOADER, 0, 2, 52, {0x0101}));
    const auto app2 = testing::demo_image("3.1.0", 9000);
    const auto app2_init =
        dfu::encode_init_packet(dfu::make_application_init_command(app2, 30100, 52, {0x0101}));
    const auto pkg = dir / "bl_app.zip";
    testing::write_sections(pkg,
                            {{"bootloader", boot_init, boot}, {"application", app2_init, app2}});
    const auto r = run_flash(worker, *central, pkg, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    ASSERT_EQ(r.reason(), "") << ::testing::PrintToString(r.logs);
    // The application still boots after a bootloader alone: it is asked into the bootloader
    // again, which advertises as "DfuTarg" (a new bootloader starts from its defaults).
    EXPECT_EQ(testing::lines_starting(r, "  候補: Q7K-05-M220 [C4:7A:1E:05:22:0A] (アプリ)").size(),
              1u);
    EXPECT_EQ(testing::lines_starting(r, "アプリモードを検出").size(), 2u);
    EXPECT_TRUE(testing::band_runs(*band, app2));
    EXPECT_EQ(settled_system().bootloader_version, 2u);
}

TEST_F(FlashPackage, AFailureNamesTheImageInItsReasonAndHint) {
    SimBandOptions o;
    o.bootloader.bank_size = 16384;  // no room for the SD+BL image
    make_world(o);
    const auto r = run_flash(worker, *central, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->package_rejected());
    EXPECT_TRUE(
        r.error->message.starts_with("[イメージ 1/2 SD+BL] DFU エラー op=0x04 "
                                     "result=EXTENDED_ERROR ext=0x0d"))
        << r.reason();
    EXPECT_EQ(r.error->hint,
              "SD+BL の書き込みで失敗しました。" +
                  recovery_hint_for(ErrorKind::dfu, ErrorCause::none, r.error->dfu_result));
    EXPECT_EQ(band->successful_updates(), 0);
}

TEST_F(FlashPackage, ABadSystemImageIsRefusedBeforeAnythingIsSent) {
    make_world();
    const auto pkg = dir / "sizes.zip";
    // An init packet whose sd_size + bl_size is not the image's size.
    const auto other = testing::sd_bl_image(16384, 5000, 0x0102, 8000000, 2);
    testing::write_sections(pkg,
                            {{"softdevice_bootloader", other.init, system.image, system.sd_size},
                             {"application", app_init, app}});
    const auto r = run_flash(worker, *central, pkg, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message,
              "softdevice_bootloader の初期化パケットのサイズ (21384 B) が bin_file "
              "'softdevice_bootloader.bin' のサイズ 22384 B と一致しません。");
    EXPECT_TRUE(r.logs.empty()) << ::testing::PrintToString(r.logs);
    EXPECT_EQ(band->mode(), BandMode::application);
}

TEST_F(FlashPackage, AnApplicationThatNeedsTheNewSoftDeviceIsRefusedWithoutIt) {
    make_world();
    const auto pkg = dir / "app_only.zip";
    testing::write_sections(pkg, {{"application", app_init, app}});
    const auto r = run_flash(worker, *central, pkg, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->package_rejected()) << r.reason();
    EXPECT_NE(r.error->message.find("ext=0x07"), std::string::npos) << r.reason();
}

// An SD+BL image refused as one the band may already run is passed over; when the application
// after it is refused too, the band did not hold it: the package fails with the SD+BL's refusal,
// in words, and nothing is reported as already on the band.
TEST_F(FlashPackage, AnImagePassedOverThatTheBandDoesNotHoldFailsThePackage) {
    struct Row {
        const char* what;
        std::uint32_t sd_req;           // the SD+BL's
        std::uint32_t band_bootloader;  // the band's bootloader version
        std::string reason;
    };
    const Row rows[] = {
        {"sd_req of another SoftDevice", 0x00CB, 1,
         "DfuError: [イメージ 1/2 SD+BL] DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x07 "
         "(SoftDevice のバージョンが対応していません)"},
        {"a bootloader not newer than the band's", 0x0101, 5,
         "DfuError: [イメージ 1/2 SD+BL] DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x05: "
         "ブートローダがバンドのものより新しくありません"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto sys = testing::sd_bl_image(16384, 6000, 0x0102, 8000000, 2, row.sd_req);
        const auto pkg = dir / "passed_over.zip";
        testing::write_sections(pkg, {{"softdevice_bootloader", sys.init, sys.image, sys.sd_size},
                                      {"application", app_init, app}});
        SimBandOptions o;
        o.bootloader.bootloader_version = row.band_bootloader;
        make_world(o);
        const auto r = run_flash(worker, *central, pkg, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.reason(), row.reason);
        EXPECT_TRUE(r.error->package_rejected());
        EXPECT_EQ(r.error->image, "SD+BL");
        EXPECT_EQ(testing::lines_starting(r, "  (イメージ 2/2 も受け付けられませんでした").size(),
                  1u)
            << ::testing::PrintToString(r.logs);
        EXPECT_EQ(settled_system().softdevice_id, 0x0101u);
    }
}

// A package of one SoftDevice and/or bootloader image: one the band provably holds (its version
// refused after its sd_req was met, which names only the image's own SoftDevice) is passed over
// with a log line and the flash ends written, nothing sent; one whose refusal proves nothing
// (an sd_req the band does not meet: it may run the image's SoftDevice, or another) fails.
TEST_F(FlashPackage, ALoneSystemImageTheBandHoldsIsPassedOver) {
    const auto bl = testing::demo_image("bl", 6000, 11);
    const auto bl_init = dfu::encode_init_packet(
        dfu::make_system_init_command(bl, dfu::FwType::BOOTLOADER, 0, 2, 52, {0x0102}));
    const auto own = testing::sd_bl_image(16384, 6000, 0x0102, 8000000, 2, 0x0102);
    const auto replaced = testing::sd_bl_image(16384, 6000, 0x0102, 8000000, 2, 0x0101);
    struct Row {
        const char* what;
        testing::SectionImage image;
        std::string held;  // the log line's start; empty: the package fails
    };
    const Row rows[] = {
        {"a bootloader not newer than the band's",
         {"bootloader", bl_init, bl},
         "  (BL は受け付けられませんでした (FW_VERSION_FAILURE: このブートローダ、またはより新しい"
         "ものが書き込み済み) → 書き込み済みとして送信しません。"},
        {"an SD+BL whose sd_req names its own SoftDevice",
         {"softdevice_bootloader", own.init, own.image, own.sd_size},
         "  (SD+BL は受け付けられませんでした (FW_VERSION_FAILURE: このブートローダ、またはより新"
         "しいものが書き込み済み) → 書き込み済みとして送信しません。"},
        {"an SD+BL whose sd_req names the SoftDevice it replaces",
         {"softdevice_bootloader", replaced.init, replaced.image, replaced.sd_size},
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto pkg = dir / "lone.zip";
        testing::write_sections(pkg, {row.image});
        SimBandOptions o;
        o.bootloader.softdevice_id = 0x0102;
        o.bootloader.bootloader_version = 2;
        make_world(o);
        const auto r = run_flash(worker, *central, pkg, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
        if (row.held.empty()) {
            ASSERT_TRUE(r.error);
            EXPECT_TRUE(r.error->package_rejected()) << r.reason();
            EXPECT_NE(r.error->message.find("ext=0x07"), std::string::npos) << r.reason();
        } else {
            EXPECT_EQ(r.reason(), "");
            ASSERT_EQ(testing::lines_starting(r, row.held).size(), 1u)
                << ::testing::PrintToString(r.logs);
            EXPECT_TRUE(
                testing::lines_starting(r, row.held)[0].ends_with(refused_band_state() + ")"));
            EXPECT_EQ(r.logs.back(), "✅ 書き込み完了。デバイスが再起動します。");
            EXPECT_EQ(r.progress.back(), 1.0);
        }
        // Nothing was sent: the band waits in its bootloader with what it had.
        EXPECT_EQ(band->successful_updates(), 0);
        EXPECT_EQ(band->mode(), BandMode::bootloader);
        EXPECT_EQ(band->system().softdevice_id, 0x0102u);
        EXPECT_EQ(band->system().bootloader_version, 2u);
    }
}

// The adapter switched off in the middle of either image: the flash ends as that adapter's
// failure, named with the image it cut, with the hint to switch it on; nothing is resumed through
// it, and the band keeps what it had.
TEST_F(FlashPackage, AnAdapterSwitchedOffMidFlashIsNamed) {
    struct Row {
        std::uint64_t after_bytes;
        const char* image;
        std::uint32_t softdevice;  // the band's once settled
    };
    for (const Row row : {Row{10000, "SD+BL", 0x0101}, Row{30000, "アプリ", 0x0102}}) {
        SCOPED_TRACE(row.image);
        make_world();
        world->set_faults({.off_after_bytes = row.after_bytes});
        const auto r = run_flash(worker, *central, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind, ErrorKind::ble);
        EXPECT_EQ(r.error->cause, ErrorCause::adapter_off);
        EXPECT_EQ(r.error->image, row.image);
        const std::string off = ble::adapter_off_message("hci0");
        EXPECT_TRUE(r.error->message.starts_with(
            image_failure_prefix(std::string(row.image) == "SD+BL" ? 1 : 2, 2, row.image) + off +
            ": "))
            << r.reason();
        EXPECT_EQ(r.error->hint, std::string(row.image) + " の書き込みで失敗しました。" +
                                     window_hint(Advice::adapter_off));
        EXPECT_NE(cli_hint(Advice::adapter_off).find("solmara-cli doctor"), std::string::npos);
        EXPECT_TRUE(testing::lines_starting(r, "⚠ 転送中に接続が切れました").empty());
        EXPECT_TRUE(central->powered_off());
        EXPECT_EQ(band->mode(), BandMode::bootloader);
        EXPECT_EQ(settled_system().softdevice_id, row.softdevice);
    }
}

}  // namespace flash_package_test
}  // namespace slm::dfu
