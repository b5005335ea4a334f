// The window's run record: every write from the window, written or failed, appends the command
// line's record to the chosen file; the choice is made in the log's menu and kept in the
// settings.
#include <fstream>

#include "app/run_record.hpp"
#include "cli/run_report.hpp"
#include "flash_fixture.hpp"
#include "slm_updater/dfu/init_command.hpp"
#include "slm_updater/text.hpp"

namespace slm::test {
namespace run_record_test {

using GuiRunRecord = GuiFlash;

TEST_F(GuiRunRecord, EveryWriteAppendsTheLinesRecord) {
    const auto file = scratch.path() / "records.csv";
    opts.report_file = file;
    ble::sim::SimBandOptions o;
    o.faults.drop_after_bytes = 9000;  // the write fails; the re-flash of DfuTarg goes through
    start_band(o);
    flush_ui();
    EXPECT_EQ(log_count("(書き込み記録: 書き込みのたびに " + file.string() + " へ追記します)"), 1u);
    scan();
    select_line(1);
    answers["完了"] = false;
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled());
    ASSERT_TRUE(band_runs_new_image());

    const cli::ReadRecords read = cli::read_records(file);
    EXPECT_EQ(read.skipped, 0);
    ASSERT_EQ(read.records.size(), 2u);
    const auto& failed = read.records[0];
    const auto& written = read.records[1];
    EXPECT_EQ(failed.result, "failed");
    EXPECT_FALSE(failed.reason.empty());
    EXPECT_FALSE(failed.hint.empty());
    EXPECT_EQ(written.result, "written");
    EXPECT_EQ(written.reason, "");
    // The re-flash went through the band's bootloader; both records name the band.
    for (const auto& r : read.records) {
        EXPECT_EQ(r.address, "C4:7A:1E:05:22:0A");
        EXPECT_EQ(r.name, "Q7K-05-M220");
    }
    for (const auto& r : read.records) {
        EXPECT_EQ(r.package, "demo_2.5.0.zip");
        EXPECT_EQ(r.image_sha256, slm::hex(dfu::sha256(image)));
        EXPECT_EQ(r.adapter, sim->describe());
        EXPECT_GT(r.seconds, 0);
        EXPECT_EQ(r.time.size(), std::string("2026-12-15T21:04:05Z").size());
    }
}

TEST_F(GuiRunRecord, TheLogsMenuChoosesAndStopsItAndTheSettingsKeepIt) {
    opts.settings_file = scratch.path() / "config" / "settings.json";
    start_band();
    const auto file = scratch.path() / "記録.jsonl";
    const auto u8 = file.u8string();
    app->save_answer = [&](const app::SaveFileRequest&) {
        return std::string(u8.begin(), u8.end());
    };
    const int entries = std::stoi(tcl().call({app->log_menu, "index", "end"}));
    tcl().call({app->log_menu, "invoke", entries - 1});  // "書き込み記録ファイルを指定…"
    EXPECT_EQ(app->model().report_file(), file);
    EXPECT_EQ(app::load_settings(opts.settings_file).report, file);
    tcl().call({app->log_menu, "invoke", entries});  // "書き込み記録を止める"
    EXPECT_FALSE(app->model().report_file());
    EXPECT_FALSE(app::load_settings(opts.settings_file).report);
    flush_ui();
    EXPECT_EQ(log_count("書き込み記録を止めました。"), 1u);

    // A damaged settings file gives the defaults.
    std::ofstream(opts.settings_file) << "{not json";
    EXPECT_FALSE(app::load_settings(opts.settings_file).report);
}

}  // namespace run_record_test
}  // namespace slm::test
