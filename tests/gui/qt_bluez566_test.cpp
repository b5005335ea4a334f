// The writing step end to end through the qt backend, against slm-bluez-peer with bluetoothd
// 5.66's habits (device records that expire, service lists merged with the resolved GATT
// services, RSSI invalidated when a discovery stops, Discovering that falls late). Runs only on
// the private bus that stands in for the system bus (ctest: gui_qt_bluez566); elsewhere each
// test is skipped. The Qt road runs in real time: the waits below are generous caps on states,
// never measured durations.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "flash_fixture.hpp"
#include "slm_updater/ble/backend.hpp"
#include "slm_updater/dfu/transfer.hpp"

extern char** environ;

namespace slm::test {
namespace qt_bluez566_test {

const std::string kBandAddr = "C4:7A:1E:05:22:0A";
const std::string kBootAddr = "C4:7A:1E:05:22:0B";
// The look-alike's record expiry (bluetoothd: 30 s): shorter than the operator's wait below,
// longer than a flash of the small demo image, so that the band's record, with the services of
// its last link merged in, is still there when the band is heard again.
constexpr double kExpiryS = 12;

#if defined(SLM_WITH_QT) && defined(SLM_BLUEZ_PEER)
bool on_private_bus() {
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && session && std::string(bus) == session;
}

// slm-bluez-peer started by the test's thread (it ends with that thread at the latest); its
// stdout goes to a file, read for "ready" and, after `stop`, for its report.
class Peer {
  public:
    Peer(const std::filesystem::path& dir, std::vector<std::string> extra)
        : out_(dir / "peer.out") {
        std::vector<std::string> args = {SLM_BLUEZ_PEER, "--bluez566", "--record-expiry",
                                         std::to_string(kExpiryS)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&pid_, SLM_BLUEZ_PEER, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
    }
    ~Peer() { stop(); }

    bool ready() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            if (output().find("ready\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Ends the look-alike; its stdout then holds one line per band ("band ADDRESS firmware
    // VERSION updates N") and "connect calls N".
    std::string stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
        return output();
    }

  private:
    std::string output() const {
        std::ifstream f(out_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

class GuiQtBluez566 : public GuiFlash {
  protected:
    void SetUp() override {
        if (!on_private_bus()) {
            skipped = true;
            GTEST_SKIP() << "needs the private bus (ctest gui_qt_bluez566)";
        }
        GuiFlash::SetUp();
        set_time_scale(1.0);  // Qt and the look-alike run in real time
        opts.verify_delay_ms = 500;
        opts.verify_retry_ms = 500;
    }

    // The look-alike serving the default world (with `sim_config` when given), and the window
    // on the qt backend in front of it.
    void start_qt(const std::string& sim_config = "") {
        std::vector<std::string> extra;
        if (!sim_config.empty()) {
            const auto file = scratch.path() / "world.json";
            std::ofstream(file) << sim_config;
            extra = {"--sim-config", file.string()};
        }
        peer = std::make_unique<Peer>(scratch.path(), extra);
        ASSERT_TRUE(peer->ready()) << peer->stop();
        start(std::shared_ptr<ble::Central>(ble::make_system_central()));
        script_boxes();
    }

    // The window's scan, through Qt (6 s of discovery).
    void scan_qt() {
        tcl().call({app->btn_scan, "invoke"});
        ASSERT_TRUE(pump_until([&] { return !app->model().busy(); }, 60));
        flush_ui();
    }

    int line_of(const std::string& address) {
        for (size_t i = 0; i < app->model().devices().size(); ++i)
            if (app->model().devices()[i].address == address) return static_cast<int>(i);
        return -1;
    }

    // The boot check confirmed the band, listed in its application and selected.
    void expect_band_back_and_selected() {
        EXPECT_EQ(var(app->flash_state_var).rfind("✅ 起動確認OK: ", 0), 0u)
            << var(app->flash_state_var) << "\n"
            << log_text();
        const int after = line_of(kBandAddr);
        ASSERT_GE(after, 0) << ::testing::PrintToString(list_lines());
        EXPECT_EQ(selection(), std::to_string(after));
        EXPECT_EQ(var(app->sel_dev_var), "選択中: Q7K-05-M220 (" + kBandAddr + ")");
    }

    // Until the flash, its scans and its boot check have all ended.
    bool wait_settled_qt() {
        const bool ok =
            pump_until([&] { return !app->model().busy() && !app->model().boot_check_due(); }, 300);
        flush_ui();
        return ok;
    }

    // Closes the window and the qt backend, then the look-alike: its report.
    std::string end_and_report() {
        app->worker->shutdown(2.0);
        close_window();
        central.reset();
        return peer->stop();
    }

    void TearDown() override {
        if (skipped) return;
        GuiFlash::TearDown();
        central.reset();
        peer.reset();
    }

    void final_answer_taken_by_the_reset(const std::string& cut);

    bool skipped = false;
    std::unique_ptr<Peer> peer;
};

// The operator reads the confirmation for longer than BlueZ keeps the band's record: the write
// finds the band again and flashes it; the boot check then selects the written band, listed
// as running although BlueZ now lists its DFU service with it.
TEST_F(GuiQtBluez566, WriteLongAfterTheScanThenTheBootCheckSelectsTheBand) {
    start_qt();
    scan_qt();
    const int band_line = line_of(kBandAddr);
    ASSERT_GE(band_line, 0) << ::testing::PrintToString(list_lines());
    ASSERT_FALSE(app->model().devices()[band_line].is_dfu);
    select_line(band_line);
    ASSERT_FALSE(disabled(app->btn_flash));

    // Longer than the record expiry: BlueZ has forgotten the band when the write starts.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kExpiryS + 1.5);
    pump_until([&] { return std::chrono::steady_clock::now() > until; }, 10);

    answers["完了"] = false;
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled_qt());
    EXPECT_EQ(box_titles(), (std::vector<std::string>{"書き込み確認", "完了"})) << log_text();
    EXPECT_TRUE(log_in_order({
        "ブートローダに接続: " + boot_name() + " [" + kBootAddr + "]",
        "🎉 ファームウェアの書き込みに成功しました。",
        "起動確認: 再スキャンしています …",
    }));
    ASSERT_NO_FATAL_FAILURE(expect_band_back_and_selected());
    EXPECT_FALSE(app->model().devices()[line_of(kBandAddr)].is_dfu);
    EXPECT_EQ(line_of(kBootAddr), -1);  // silent since the band left it, though remembered

    const std::string report = end_and_report();
    EXPECT_NE(report.find("band " + kBandAddr + " firmware 2.5.0 updates 1\n"), std::string::npos)
        << report;
}

// The link drops inside the image and leaves the band waiting in its bootloader. The offered
// re-flash finds "DfuTarg" (not the band's own remembered record, whose services BlueZ merged
// with the DFU service), writes it, and the band runs the new image, selected by the check.
TEST_F(GuiQtBluez566, ReflashAfterALostLinkEndsWithTheBandOnTheNewImage) {
    start_qt(R"({"faults": {"drop_after_bytes": 9000}})");
    scan_qt();
    const int band_line = line_of(kBandAddr);
    ASSERT_GE(band_line, 0) << ::testing::PrintToString(list_lines());
    select_line(band_line);

    std::string offered;
    hooks["再書き込み確認"] = [&](const ShownBox& b) {
        offered = b.message;
        return true;
    };
    answers["完了"] = false;
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled_qt());

    EXPECT_EQ(box_titles(),
              (std::vector<std::string>{"書き込み確認", "書き込み失敗", "再書き込み確認", "完了"}))
        << log_text();
    EXPECT_NE(offered.find("\n対象: [DFUモード] " + boot_name() + " (" + kBootAddr + ")\n"),
              std::string::npos)
        << offered;
    EXPECT_TRUE(log_in_order({
        "❌ 書き込み失敗:",
        "DfuTarg を自動スキャンして再書き込みを試みます …",
        "接続: " + boot_name() + " [" + kBootAddr + "]",
        "DFU(ブートローダ)モードを検出 → そのまま書き込みます",
        "🎉 ファームウェアの書き込みに成功しました。",
        "起動確認: 再スキャンしています …",
    }));
    ASSERT_NO_FATAL_FAILURE(expect_band_back_and_selected());

    const std::string report = end_and_report();
    EXPECT_NE(report.find("band " + kBandAddr + " firmware 2.5.0 updates 1\n"), std::string::npos)
        << report;
}
// The band's reset takes the link with its final answer (`cut`: answer_then_cut, or
// cut_before_answer): the window listens for the band, hears it back in its application and
// reports the write as done; the boot check then selects it, and it runs the new image.
void GuiQtBluez566::final_answer_taken_by_the_reset(const std::string& cut) {
    start_qt(R"({"faults": {"final_reset_cut": ")" + cut + R"("}})");
    scan_qt();
    const int band_line = line_of(kBandAddr);
    ASSERT_GE(band_line, 0) << ::testing::PrintToString(list_lines());
    select_line(band_line);
    answers["完了"] = false;
    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled_qt());
    EXPECT_EQ(box_titles(), (std::vector<std::string>{"書き込み確認", "完了"})) << log_text();
    EXPECT_TRUE(log_in_order({
        "  (最終 Execute の応答が届く前に接続が切れました → デバイスの起動を確認します)",
        dfu::final_execute_unanswered_line() + " → Q7K-05-M220 [" + kBandAddr + "]",
        "🎉 ファームウェアの書き込みに成功しました。",
    }));
    ASSERT_NO_FATAL_FAILURE(expect_band_back_and_selected());
    const std::string report = end_and_report();
    EXPECT_NE(report.find("band " + kBandAddr + " firmware 2.5.0 updates 1\n"), std::string::npos)
        << report;
}

TEST_F(GuiQtBluez566, FinalAnswerThenACutLinkIsAWrite) {
    final_answer_taken_by_the_reset("answer_then_cut");
}

TEST_F(GuiQtBluez566, LinkCutBeforeTheFinalAnswerIsAWrite) {
    final_answer_taken_by_the_reset("cut_before_answer");
}
#endif

}  // namespace qt_bluez566_test
}  // namespace slm::test
