// The device step: scan, list, selection, name cache, failures and outside input.
#include <filesystem>

#include "gui_fixture.hpp"
#include "slm_updater/ble/backend.hpp"
#include "slm_updater/text.hpp"

namespace slm::test {
namespace scan_test {

using GuiScan = GuiTest;
using ble::sim::SimBystander;

// The text starts after the number, so a test puts the expected count in front: "5" + kCountLine
// reads "5 台見つかりました…".
const std::string kCountLine =
    " 台見つかりました。リストから Q7K-05-M220 (Solmara 本体) を選択してください。\n";
const std::string kDfuLine =
    "[DFUモード] のデバイスがあります。復旧書き込みの場合はそれを選択してください\n";

// The expected order is by falling RSSI, with ties left in discovery order: -40 first, then the
// two at -70 as they were added, then the two that rank as -999. So the device added last comes
// out on top.
TEST_F(GuiScan, ListsStrongestFirstWithDfuMarks) {
    // Added in discovery order.
    world->add(std::make_shared<TestPeripheral>("", "Tag-A", "00:00:00:00:00:0A", -70));
    // When both names are present the first one is shown, so this line reads Band-B and not Other.
    // With an empty first name the second is used, as for Tag-A.
    world->add(std::make_shared<TestPeripheral>("Band-B", "Other", "00:00:00:00:00:0B", -70));
    world->add(std::make_shared<TestPeripheral>("", "", "00:00:00:00:00:0C", std::nullopt));
    // The service UUID is in upper case here, and in lower case and second in its list for the
    // next device. Both devices also bear the name DfuTarg, and both lines carry the mark.
    world->add(std::make_shared<TestPeripheral>(
        "DfuTarg", "", "00:00:00:00:00:0D", -999,
        std::vector<std::string>{"0000FE59-0000-1000-8000-00805F9B34FB"}));
    world->add(std::make_shared<TestPeripheral>(
        "", "DfuTarg", "00:00:00:00:00:0E", -40,
        std::vector<std::string>{"6e400001-b5a3-f393-e0a9-e50e24dcca9e",
                                 "0000fe59-0000-1000-8000-00805f9b34fb"}));
    start();
    flush_ui();
    scan();
    EXPECT_EQ(list_lines(),
              (std::vector<std::string>{
                  "[DFUモード] DfuTarg  (00:00:00:00:00:0E)  RSSI -40  ★DFU",
                  "Tag-A  (00:00:00:00:00:0A)  RSSI -70",
                  "Band-B  (00:00:00:00:00:0B)  RSSI -70",
                  // An absent RSSI counts as -999: discovery order decides between the two.
                  "(no name)  (00:00:00:00:00:0C)  RSSI ?",
                  "[DFUモード] DfuTarg  (00:00:00:00:00:0D)  RSSI -999  ★DFU",
              }));
    // The whole log is compared, so extra lines would fail too. Two DFU devices were found, yet
    // kDfuLine is expected once: it is written per scan, not per device.
    EXPECT_EQ(log_text(), "Solmara アップデータ Public v1.14\n" + no_prebuilts_line() +
                              "BLE スキャン中 …\n5" + kCountLine + kDfuLine);
    // A finished scan selects nothing by itself, which also keeps the write button off. The scan
    // button is free again.
    EXPECT_EQ(tcl().call({app->dev_list, "curselection"}), "");
    EXPECT_EQ(var(app->sel_dev_var), "選択中: (なし)");
    EXPECT_TRUE(disabled(app->btn_flash));
    EXPECT_FALSE(disabled(app->btn_scan));
    EXPECT_TRUE(app->boxes_shown.empty());

    // Indexes are rows of the sorted list, not the order of adding: row 0 is the fifth device
    // added, row 2 the second. The label keeps the DFU prefix but drops the RSSI and the star.
    select_line(0);
    EXPECT_EQ(var(app->sel_dev_var), "選択中: [DFUモード] DfuTarg (00:00:00:00:00:0E)");
    select_line(2);
    EXPECT_EQ(var(app->sel_dev_var), "選択中: Band-B (00:00:00:00:00:0B)");
}

TEST_F(GuiScan, EmptyScanListsNothing) {
    start();
    scan();
    EXPECT_TRUE(list_lines().empty());
    // The newline in front pins the whole number: without it a count such as 10 would match as
    // well.
    EXPECT_EQ(log_count("\n0" + kCountLine), 1u);
    EXPECT_EQ(log_count(kDfuLine), 0u);
    EXPECT_EQ(var(app->sel_dev_var), "選択中: (なし)");
}

TEST_F(GuiScan, NameCacheKeepsLastProperName) {
    auto band = std::make_shared<TestPeripheral>("", "Q7K-05-M220", "C4:00:00:00:00:01", -50);
    auto mute = std::make_shared<TestPeripheral>("", "", "C4:00:00:00:00:02", -60);
    world->add(band);
    world->add(mute);
    start();
    scan();
    // The band at -50 sorts above this one at -60, so the nameless device is row 1.
    EXPECT_EQ(list_lines()[1], "(no name)  (C4:00:00:00:00:02)  RSSI -60");
    // "(no name)" is only a display text. A device that never gave a name gets no cache entry, so
    // the placeholder cannot come back later as if it were a name.
    EXPECT_EQ(app->name_cache().count("C4:00:00:00:00:02"), 0u);

    band->set_names("", "");  // re-advertises without a name after a restart
    scan();
    EXPECT_EQ(list_lines()[0], "Q7K-05-M220  (C4:00:00:00:00:01)  RSSI -50");
    select_line(0);
    EXPECT_EQ(var(app->sel_dev_var), "選択中: Q7K-05-M220 (C4:00:00:00:00:01)");

    // The scan between the two set_names calls is what stores the new name. Without it the last
    // scan would still find M220 in the cache. The first name came in as the second argument and
    // this one as the first, so either kind feeds the cache.
    band->set_names("Q7K-05-M221", "");  // a later name replaces the cached one
    scan();
    band->set_names("", "");
    scan();
    EXPECT_EQ(list_lines()[0], "Q7K-05-M221  (C4:00:00:00:00:01)  RSSI -50");
}

TEST_F(GuiScan, PressWhileBusyDoesNothing) {
    // A discovery that never ends keeps the window busy for the rest of the test, so each later
    // press meets a running scan.
    world->set_faults({.discovery_hangs = true});
    start();
    tcl().call({app->btn_scan, "invoke"});
    // This has to stop the test on failure: with no task running, the next line could dereference
    // an empty optional.
    ASSERT_TRUE(app->model().busy());
    const TaskHandle first = app->watched->fut;
    run_command(app->btn_scan);  // the handler refuses on its own
    flush_ui();
    // Tk ignores invoke on a disabled button, so this press never reaches the handler. That is why
    // the handler's own check needs the direct call above.
    tcl().call({app->btn_scan, "invoke"});  // and the button is disabled by now
    EXPECT_TRUE(disabled(app->btn_scan));
    EXPECT_TRUE(disabled(app->btn_flash));
    EXPECT_EQ(log_count("BLE スキャン中 …"), 1u);
    // The same handle shows that the refused presses did not start a second task in place of the
    // first.
    EXPECT_TRUE(app->watched->fut == first);
    EXPECT_TRUE(app->boxes_shown.empty());
}

TEST_F(GuiScan, ListStaysSelectableWhileScanning) {
    world->add(std::make_shared<SimBystander>("Phone", "00:00:00:00:00:01", -40));
    start();
    scan();
    // The fault is set only after a normal scan, so there is a line to select while the second
    // scan hangs.
    world->set_faults({.discovery_hangs = true});
    tcl().call({app->btn_scan, "invoke"});
    select_line(0);
    EXPECT_EQ(var(app->sel_dev_var), "選択中: Phone (00:00:00:00:00:01)");
    flush_ui();
    EXPECT_TRUE(disabled(app->btn_flash));
}

struct FailureCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char* label;
    bool unavailable;  // no Bluetooth backend at all, else the adapter is off
};

class GuiScanFailure : public GuiTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(GuiScanFailure, ShowsMessageAndHintAndKeepsList) {
    world->add(std::make_shared<SimBystander>("Phone", "00:00:00:00:00:01", -40));
    world->add(std::make_shared<SimBystander>("Band", "00:00:00:00:00:02", -50));
    // Lets one running window scan well first and fail later: discover picks its backend by `fail`
    // at each scan, while the window keeps the same central.
    struct Switchable : ble::Central {
        std::shared_ptr<ble::Central> ok, broken;
        bool fail = false;
        asio::awaitable<std::vector<ble::Advertisement>> discover(double s) override {
            co_return co_await (fail ? broken : ok)->discover(s);
        }
        asio::awaitable<std::unique_ptr<ble::GattLink>> connect(const ble::BleDevice& d,
                                                                double t) override {
            co_return co_await ok->connect(d, t);
        }
        std::string describe() const override { return "switchable"; }
    };
    auto sw = std::make_shared<Switchable>();
    sw->ok = sim;
    // For the adapter case both pointers are the same simulation and `fail` stays false; the
    // failure then comes from the world's fault instead.
    sw->broken = GetParam().unavailable
                     ? std::shared_ptr<ble::Central>(ble::make_unavailable_central())
                     : sim;
    start(sw);
    scan();
    select_line(1);
    // Taken after a good scan and a selection, so the failing scan has something it could wrongly
    // clear.
    const auto before = list_lines();

    if (GetParam().unavailable)
        sw->fail = true;
    else
        world->set_faults({.adapter_off = true});
    scan();

    const std::string message =
        GetParam().unavailable ? ble::no_backend_note()  // this build's text, with or without Qt
                               : "Bluetooth アダプタがオフです (adapter is powered off)";
    // Exactly one box also means that the first scan raised none. The assertion guards the
    // indexing below.
    ASSERT_EQ(app->boxes_shown.size(), 1u);
    EXPECT_EQ(app->boxes_shown[0].kind, BoxKind::error);
    EXPECT_EQ(app->boxes_shown[0].title, "スキャン失敗");
    EXPECT_EQ(app->boxes_shown[0].message,
              message +
                  "\n\nBluetooth がオンになっているか確認してください (bluetoothd "
                  "が動作しているか、rfkill でブロックされていないか)。");
    // The log gets the bare message; the hint about Bluetooth being on appears only in the box.
    EXPECT_EQ(log_count("❌ スキャン失敗: " + message + "\n"), 1u);
    EXPECT_EQ(list_lines(), before);
    EXPECT_EQ(tcl().call({app->dev_list, "curselection"}), "1");
    EXPECT_EQ(var(app->sel_dev_var), "選択中: Band (00:00:00:00:00:02)");
    // A failed scan must release the busy state, or the user could not try again.
    EXPECT_FALSE(app->model().busy());
    EXPECT_FALSE(disabled(app->btn_scan));
}

// The label completes the name, as in
// Failures/GuiScanFailure.ShowsMessageAndHintAndKeepsList/no_backend.
INSTANTIATE_TEST_SUITE_P(Failures, GuiScanFailure,
                         ::testing::Values(FailureCase{"adapter_off", false},
                                           FailureCase{"no_backend", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(GuiScan, OutsideNamesStayText) {
    // The process id keeps test runs going on side by side from sharing a marker. A leftover file
    // is removed first, because the last check is that it does not exist.
    const auto marker =
        std::filesystem::temp_directory_path() / ("slm_gui_marker_" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    // The first five names hold characters that mean something to Tcl; evaluating the first would
    // create the marker. The sixth is invalid UTF-8, split after \xfe because the B and a of Band
    // would be read as further hex digits. The last needs its explicit length of 8, or it would
    // end at the NUL.
    const std::vector<std::string> names = {
        "[exec touch " + marker.string() + "]",
        "$env(HOME)",
        "{",
        "\\",
        "a}b{c\"d;e",
        std::string("\xff\xfe"
                    "Band\xc3",
                    7),
        std::string("nul\0byte", 8),
    };
    // Each device is one weaker than the one before, so the sorted list keeps the order of `names`
    // and row i belongs to names[i]: index 5 gets -35.
    int rssi = -30;
    std::vector<std::string> want;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string addr = "00:00:00:00:01:0" + std::to_string(i);
        world->add(std::make_shared<SimBystander>(names[i], addr, rssi));
        want.push_back(sanitize_utf8(names[i]) + "  (" + addr + ")  RSSI " + std::to_string(rssi));
        rssi -= 1;
    }
    start();
    scan();
    EXPECT_EQ(list_lines(), want);
    // The other expectations are built with sanitize_utf8 itself, so this one is spelled out: each
    // of the three bad bytes becomes one U+FFFD and Band stays whole.
    EXPECT_EQ(want[5],
              "\xEF\xBF\xBD\xEF\xBF\xBD"
              "Band\xEF\xBF\xBD"
              "  (00:00:00:00:01:05)  RSSI -35");

    for (size_t i = 0; i < names.size(); ++i) {
        select_line(static_cast<int>(i));
        std::string shown = "選択中: ";
        shown += sanitize_utf8(names[i]);
        shown += " (00:00:00:00:01:0";
        shown += std::to_string(i);
        shown += ")";
        EXPECT_EQ(var(app->sel_dev_var), shown);
        app->log(names[i]);
    }
    flush_ui();
    for (const auto& n : names) {
        std::string line = "\n";
        line += sanitize_utf8(n);
        line += '\n';
        // The newlines on both sides demand that the name fills a log line of its own, with
        // nothing cut off or added.
        EXPECT_EQ(log_count(line), 1u) << n;
    }
    app->show_error(names[0], names[1]);
    EXPECT_EQ(app->boxes_shown.back().title, names[0]);
    // Checked last, after the names have gone through the list, the selection label, the log and a
    // box.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace scan_test
}  // namespace slm::test
