// Several bands written at once against the simulated world: each band's own bootloader, a
// failing band beside written ones, resuming after lost links, the boot check, and the
// adapter's shared radio and connection limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>

#include "dfu_test_package.hpp"
#include "flash_test_support.hpp"
#include "slm_updater/ble/adapters.hpp"
#include "slm_updater/ble/backend.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/dfu/flash_line.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/timing.hpp"
#include "temp_dir.hpp"

namespace slm::dfu {
namespace flash_line_test {

using namespace slm::ble::sim;

SimBandOptions band_at(const std::string& name, const std::string& address, int rssi) {
    SimBandOptions o;
    o.name = name;
    o.address = address;
    o.rssi = rssi;
    return o;
}

dfu::DeviceEntry entry_of(const SimBand& band) {
    dfu::DeviceEntry e;
    e.device = testing::pick_band(band);
    e.name = e.device.name;
    e.address = e.device.address;
    e.rssi = band.options().rssi;
    e.is_dfu = band.mode() == BandMode::bootloader;
    return e;
}

// One event of a line's observer, for the moment a test interrupts it.
struct LineEvent {
    std::string address;
    std::optional<BandPhase> phase;
    std::string line;
    double fraction = -1;
};

class FlashLine : public ::testing::Test {
  protected:
    void SetUp() override {
        set_time_scale(0.01);
        image = testing::demo_image("2.5.0", 20000);
        package = dir / "app.zip";
        testing::write_package(package, testing::init_packet_for(image, 20500), image);
    }
    void TearDown() override {
        worker.shutdown();
        set_time_scale(1.0);
    }

    void make(std::vector<SimBandOptions> bands) {
        w = make_world(std::move(bands));
        central = std::make_unique<SimCentral>(w.world);
    }

    // The same world heard through both adapters, band k at the RSSIs reach[k] gives (one per
    // adapter; nullopt: out of its range). The bands' entries come from the group's scan.
    std::vector<dfu::DeviceEntry> make_two(std::vector<SimBandOptions> bands,
                                           std::vector<std::vector<std::optional<int>>> reach) {
        w = make_world(std::move(bands));
        for (std::size_t k = 0; k < reach.size(); ++k)
            w.world->set_reach(w.bands[k].get(), reach[k]);
        std::vector<std::unique_ptr<ble::Central>> members;
        for (int a = 0; a < kSimAdapters; ++a)
            members.push_back(std::make_unique<SimCentral>(w.world, a));
        central = std::make_unique<ble::AdapterGroup>(std::move(members));
        auto h = worker.submit([&]() { return dfu::scan_devices(*central, 1.0); });
        testing::wait_done(h);
        std::vector<dfu::DeviceEntry> entries;
        for (const auto& e : h.result<std::vector<dfu::DeviceEntry>>())
            if (e.name.starts_with("Q7K")) entries.push_back(e);
        std::sort(entries.begin(), entries.end(),
                  [](auto& a, auto& b) { return a.address < b.address; });
        return entries;
    }

    std::vector<BandOutcome> run(LineOptions o, std::vector<dfu::DeviceEntry> bands = {}) {
        if (bands.empty())
            for (auto& b : w.bands) bands.push_back(entry_of(*b));
        auto h = worker.submit([&, o, bands]() -> asio::awaitable<std::vector<BandOutcome>> {
            LineObserver obs;
            obs.on_log = [this](const std::string& address, const std::string& line) {
                std::lock_guard lk(mu);
                logs[address].push_back(line);
            };
            obs.on_phase = [this](const std::string& address, BandPhase p) {
                std::lock_guard lk(mu);
                phases[address].push_back(p);
                sequence.emplace_back(address, p);
            };
            obs.on_progress = [this](const std::string& address, double f) {
                if (on_progress) on_progress(address, f);
            };
            co_return co_await flash_bands(*central, package, bands, o, obs);
        });
        testing::wait_done(h);
        return h.result<std::vector<BandOutcome>>();
    }

    // Runs the line over every band of the world and cancels it at the first event for which
    // `stop` holds; the outcomes the line reported (its on_done) by address.
    std::map<std::string, BandOutcome> run_until(LineOptions o,
                                                 std::function<bool(const LineEvent&)> stop) {
        std::vector<dfu::DeviceEntry> bands;
        for (auto& b : w.bands) bands.push_back(entry_of(*b));
        std::promise<TaskHandle> handle_p;
        auto handle_f = handle_p.get_future().share();
        auto outcomes = std::make_shared<std::map<std::string, BandOutcome>>();
        auto fired = std::make_shared<bool>(false);  // worker thread
        auto check = [handle_f, stop, fired](const LineEvent& e) {
            if (*fired || !stop(e)) return;
            *fired = true;
            handle_f.get().cancel();
        };
        auto h = worker.submit([this, bands, o, check, outcomes]() -> asio::awaitable<void> {
            LineObserver obs;
            obs.on_log = [check](const std::string& a, const std::string& l) { check({a, {}, l}); };
            obs.on_phase = [check](const std::string& a, BandPhase p) { check({a, p, {}}); };
            obs.on_progress = [check](const std::string& a, double f) { check({a, {}, {}, f}); };
            obs.on_done = [outcomes](const BandOutcome& b) { (*outcomes)[b.band.address] = b; };
            co_await flash_bands(*central, package, bands, o, obs);
        });
        handle_p.set_value(h);
        testing::wait_done(h);
        EXPECT_EQ(h.error().value_or(ErrorValue{}).kind, ErrorKind::cancelled);
        return *outcomes;
    }

    // Two bands at once whose bootloaders are asked for the names "DFUT-1" and "DFUT-2";
    // both must end written.
    static LineOptions named_pair_options() {
        LineOptions o;
        o.parallel = 2;
        o.quick_search = true;
        o.bootloader_tag = "DFUT";
        return o;
    }
    void run_named_pair() {
        const auto out = run(named_pair_options());
        ASSERT_EQ(out.size(), 2u);
        for (const auto& r : out) EXPECT_TRUE(r.ok) << r.error.value_or(ErrorValue{}).reason();
    }

    std::vector<std::string> lines_of(const std::string& address, const std::string& prefix) {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& l : logs[address])
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }

    slm::testing::TempDir scratch;
    std::filesystem::path dir = scratch.path(), package;
    Bytes image;
    DefaultWorld w;
    std::unique_ptr<ble::Central> central;
    AsyncWorker worker;
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> logs;
    std::map<std::string, std::vector<BandPhase>> phases;
    std::vector<std::pair<std::string, BandPhase>> sequence;
    std::function<void(const std::string&, double)> on_progress;  // worker thread
};

TEST_F(FlashLine, WholePackagesOnBandsAtConsecutiveAddresses) {
    // The first band's bootloader advertises at the second band's address; each bootloader is
    // asked for a name of the run, and comes back as "DfuTarg" after its bootloader update.
    const auto sys = testing::sd_bl_image(16384, 6000, 0x0102, 8000000, 2);
    const auto app = testing::demo_image("3.0.0", 12000);
    package = dir / "sd_bl_app.zip";
    testing::write_sections(
        package,
        {{"softdevice_bootloader", sys.init, sys.image, sys.sd_size},
         {"application",
          dfu::encode_init_packet(dfu::make_application_init_command(app, 30000, 52, {0x0102})),
          app}});
    make({band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -55),
          band_at("Q7K-05-M222", "C4:7A:1E:05:22:11", -60)});
    const auto out = run(named_pair_options());
    ASSERT_EQ(out.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(out[k].ok) << out[k].error.value_or(ErrorValue{}).reason();
        ASSERT_EQ(out[k].images.size(), 2u);
        EXPECT_EQ(out[k].images[0].kind, dfu::ImageKind::softdevice_bootloader);
        EXPECT_EQ(out[k].softdevice, 0x0102u);
        EXPECT_EQ(out[k].bootloader, 2u);
        EXPECT_TRUE(testing::band_runs(*w.bands[k], app));
        EXPECT_EQ(w.bands[k]->system().softdevice_id, 0x0102u);
    }
    // Each band found its own bootloader again, at the address it had written through.
    EXPECT_EQ(lines_of("C4:7A:1E:05:22:10", "  候補: DfuTarg"),
              std::vector<std::string>{"  候補: DfuTarg [C4:7A:1E:05:22:11] (DFU)"});
    EXPECT_EQ(lines_of("C4:7A:1E:05:22:11", "  候補: DfuTarg"),
              std::vector<std::string>{"  候補: DfuTarg [C4:7A:1E:05:22:12] (DFU)"});
}

TEST_F(FlashLine, OneFailingBandLeavesTheOthersWritten) {
    auto failing = band_at("Q7K-05-M222", "C4:7A:1E:05:22:20", -60);
    // Every packet carrying image byte 5000 is lost: that object fails its three attempts.
    failing.faults.lose_packet = PacketFault{0x02, 5000, 100};
    make({band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -55), failing,
          band_at("Q7K-05-M223", "C4:7A:1E:05:22:30", -65)});
    LineOptions o;
    o.parallel = 3;
    const auto out = run(o);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].ok) << out[0].error.value_or(ErrorValue{}).reason();
    EXPECT_TRUE(out[2].ok) << out[2].error.value_or(ErrorValue{}).reason();
    ASSERT_FALSE(out[1].ok);
    EXPECT_EQ(out[1].error.value_or(ErrorValue{}).kind, ErrorKind::dfu);
    EXPECT_TRUE(std::string(out[1].error.value_or(ErrorValue{}).message)
                    .starts_with("オブジェクト転送に失敗しました"));
    EXPECT_FALSE(out[1].error.value_or(ErrorValue{}).hint.empty());
    EXPECT_TRUE(testing::band_runs(*w.bands[0], image));
    EXPECT_TRUE(testing::band_runs(*w.bands[2], image));
    EXPECT_EQ(w.bands[1]->installed().image, default_installed_image());
    std::lock_guard lk(mu);
    EXPECT_EQ(phases["C4:7A:1E:05:22:10"].back(), BandPhase::written);
    EXPECT_EQ(phases["C4:7A:1E:05:22:20"].back(), BandPhase::failed);
}

TEST_F(FlashLine, TwoBootloadersBothNamedDfuTargEachBandTakesItsOwn) {
    // The second band is heard far more strongly: one band's search of the single-band road
    // would take its bootloader.
    make({band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -80),
          band_at("Q7K-05-M222", "C4:7A:1E:05:22:20", -40)});
    LineOptions o;
    o.parallel = 2;
    const auto out = run(o);
    for (const auto& b : out) EXPECT_TRUE(b.ok) << b.error.value_or(ErrorValue{}).reason();
    EXPECT_EQ(lines_of("C4:7A:1E:05:22:10", "  候補: "),
              std::vector<std::string>{"  候補: DfuTarg [C4:7A:1E:05:22:11] (DFU)"});
    EXPECT_EQ(lines_of("C4:7A:1E:05:22:20", "  候補: "),
              std::vector<std::string>{"  候補: DfuTarg [C4:7A:1E:05:22:21] (DFU)"});
    for (auto& b : w.bands) EXPECT_TRUE(testing::band_runs(*b, image));
}

// One band asked for, another waiting in its bootloader and heard far more strongly: the band
// asked for is written through its own bootloader, named or not; the other is left alone.
TEST_F(FlashLine, ALouderBandWaitingInItsBootloaderIsNeverWrittenInstead) {
    for (const std::string tag : {"", "DFUT"}) {
        SCOPED_TRACE(tag);
        auto waiting = band_at("Q7K-05-M221", "C4:7A:1E:05:22:20", -40);
        waiting.start_in_bootloader = true;
        make({band_at("Q7K-05-M220", "C4:7A:1E:05:22:0A", -70), waiting});
        logs.clear();
        LineOptions o;
        o.quick_search = true;
        o.bootloader_tag = tag;
        const auto out = run(o, {entry_of(*w.bands[0])});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].ok) << out[0].error.value_or(ErrorValue{}).reason();
        EXPECT_EQ(lines_of("C4:7A:1E:05:22:0A", "  候補: "),
                  std::vector<std::string>{"  候補: " + (tag.empty() ? "DfuTarg" : tag + "-1") +
                                           " [C4:7A:1E:05:22:0B] (DFU)"});
        EXPECT_TRUE(testing::band_runs(*w.bands[0], image));
        EXPECT_EQ(w.bands[1]->mode(), BandMode::bootloader);
        EXPECT_EQ(w.bands[1]->successful_updates(), 0);
    }
}

// A script's road: no pause after the buttonless answer, and the search pass ends at the
// band's own bootloader; it is the bootloader's record that is taken, never the band still
// heard in its application.
TEST_F(FlashLine, AQuickSearchTakesTheBandsOwnBootloader) {
    make({band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -60)});
    LineOptions o;
    o.quick_search = true;
    const auto out = run(o);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].ok) << out[0].error.value_or(ErrorValue{}).reason();
    EXPECT_EQ(lines_of("C4:7A:1E:05:22:10", "  候補: "),
              std::vector<std::string>{"  候補: DfuTarg [C4:7A:1E:05:22:11] (DFU)"});
    EXPECT_TRUE(testing::band_runs(*w.bands[0], image));

    // A bootloader that never shows: the band, still heard in its application under its name
    // right after its answer, is not mistaken for it.
    auto silent = band_at("Q7K-05-M222", "C4:7A:1E:05:22:20", -60);
    silent.faults.bootloader_never_advertises = true;
    make({silent});
    o.reconnect_timeout = 10;
    const auto lost = run(o);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].error.value_or(ErrorValue{}).kind, ErrorKind::dfu);
    EXPECT_EQ(lines_of("C4:7A:1E:05:22:20", "  候補: "), std::vector<std::string>{});
}

// The nRF5 bootloader advertises at the last byte + 1 modulo 256: a band at …:FF waits at
// …:00 of the same upper bytes, and the boot check of a band picked there finds it at …:FF.
TEST_F(FlashLine, ABandWhoseAddressEndsInFfIsPairedWithItsBootloader) {
    auto waiting = band_at("Q7K-05-M222", "C4:7A:1E:05:24:FF", -60);
    waiting.start_in_bootloader = true;
    make({band_at("Q7K-05-M221", "C4:7A:1E:05:22:FF", -55), waiting});
    EXPECT_EQ(w.bands[0]->bootloader_address(), "C4:7A:1E:05:22:00");
    LineOptions o;
    o.parallel = 2;
    o.verify = true;
    const auto out = run(o);
    ASSERT_EQ(out.size(), 2u);
    for (const auto& b : out) {
        ASSERT_TRUE(b.ok) << b.error.value_or(ErrorValue{}).reason();
        ASSERT_TRUE(b.back);
    }
    EXPECT_EQ(lines_of("C4:7A:1E:05:22:FF", "  候補: "),
              std::vector<std::string>{"  候補: DfuTarg [C4:7A:1E:05:22:00] (DFU)"});
    EXPECT_EQ(out[0].back->address, "C4:7A:1E:05:22:FF");
    EXPECT_EQ(out[1].band.address, "C4:7A:1E:05:24:00");
    EXPECT_EQ(out[1].back->address, "C4:7A:1E:05:24:FF");
    for (auto& b : w.bands) EXPECT_TRUE(testing::band_runs(*b, image));
}

// Each band's bootloader takes a name of the run and is found by it, where the address rule
// cannot tell: a bootloader at the address another band's takes, and addresses the host does
// not relate (hidden). Each band ends written by its own bootloader.
TEST_F(FlashLine, NamedBootloadersPairWhereAddressesCannot) {
    struct Case {
        const char* what;
        std::string boot_a, boot_b;  // where each band's bootloader advertises
    };
    const Case cases[] = {
        {"both bootloaders at one address", "C4:7A:1E:05:22:11", "C4:7A:1E:05:22:11"},
        {"addresses hidden", "5F:00:00:00:00:01", "5F:00:00:00:00:02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        auto a = band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -60);
        auto b = band_at("Q7K-05-M222", "C4:7A:1E:05:22:40", -50);
        a.bootloader_address = c.boot_a;
        b.bootloader_address = c.boot_b;
        make({a, b});
        run_named_pair();
        EXPECT_EQ(lines_of("C4:7A:1E:05:22:10", "  候補: "),
                  std::vector<std::string>{"  候補: DFUT-1 [" + c.boot_a + "] (DFU)"});
        EXPECT_EQ(lines_of("C4:7A:1E:05:22:40", "  候補: "),
                  std::vector<std::string>{"  候補: DFUT-2 [" + c.boot_b + "] (DFU)"});
        for (auto& band : w.bands) {
            EXPECT_TRUE(testing::band_runs(*band, image));
            EXPECT_EQ(band->successful_updates(), 1);
            EXPECT_EQ(band->bootloader_name(), "DfuTarg");  // forgotten once the band runs
        }
    }
}

// Firmware that refuses set-name (op code not supported) leaves its band to the address rule;
// the band beside it that took its name is found by the name. The addresses are consecutive:
// the named bootloader advertises at the refusing band's own address, where the address rule
// would also take a bootloader (the road with bonds).
TEST_F(FlashLine, ABandThatRefusesANameIsFoundByAddress) {
    auto refusing = band_at("Q7K-05-M222", "C4:7A:1E:05:22:11", -50);
    refusing.refuses_set_name = true;
    refusing.reset_time_s = 3;  // the named bootloader is up well before its own
    make({band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -60), refusing});
    run_named_pair();
    EXPECT_EQ(lines_of("C4:7A:1E:05:22:10", "  候補: "),
              std::vector<std::string>{"  候補: DFUT-1 [C4:7A:1E:05:22:11] (DFU)"});
    EXPECT_EQ(
        lines_of("C4:7A:1E:05:22:11", "(ブートローダ名"),
        std::vector<std::string>{
            "(ブートローダ名は設定されませんでした: OP_CODE_NOT_SUPPORTED → アドレスで探します)"});
    EXPECT_EQ(lines_of("C4:7A:1E:05:22:11", "  候補: "),
              std::vector<std::string>{"  候補: DfuTarg [C4:7A:1E:05:22:12] (DFU)"});
    for (auto& band : w.bands) EXPECT_TRUE(testing::band_runs(*band, image));
}

TEST_F(FlashLine, ResumeThroughTwoLostLinksEndsWithTheNewImage) {
    for (int resume : {1, 2}) {
        SCOPED_TRACE(resume);
        logs.clear();
        auto o = band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -55);
        o.bootloader.save_progress_in_flash = resume == 2;
        o.faults.drop_after_bytes = 6000;  // in the image's second object
        // And once more later: the link drops at the 4th Calculate CRC after that.
        o.faults.drop_at_request = RequestFault{0x03, 6, 1};
        make({o});
        LineOptions lo;
        lo.resume = resume;
        const auto out = run(lo);
        ASSERT_EQ(out.size(), 1u);
        const auto resumed = lines_of("C4:7A:1E:05:22:10", "⚠ 転送中に接続が切れました");
        if (resume == 1) {
            EXPECT_FALSE(out[0].ok);
            EXPECT_EQ(out[0].error.value_or(ErrorValue{}).kind, ErrorKind::ble);
            EXPECT_EQ(resumed.size(), 1u);
            continue;
        }
        ASSERT_TRUE(out[0].ok) << out[0].error.value_or(ErrorValue{}).reason();
        EXPECT_EQ(out[0].resumes, 2);
        ASSERT_EQ(resumed.size(), 2u);
        EXPECT_TRUE(resumed[1].ends_with(
            "→ ブートローダ DfuTarg [C4:7A:1E:05:22:11] に再接続して続行します (再開 2/2)"))
            << resumed[1];
        // The bootloader kept its progress: the last connection did not start the image over.
        EXPECT_FALSE(lines_of("C4:7A:1E:05:22:10", "  (受信済みの ").empty());
        EXPECT_TRUE(testing::band_runs(*w.band, image));
    }
}

TEST_F(FlashLine, VerifyCountsABandThatNeverComesBackAsAFailure) {
    auto gone = band_at("Q7K-05-M222", "C4:7A:1E:05:22:20", -60);
    gone.start_in_bootloader = true;  // picked as "DfuTarg": its application is at address - 1
    gone.reset_time_s = 60;           // silent for longer than the boot check waits
    make({band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -55), gone});
    LineOptions o;
    o.parallel = 2;
    o.verify = true;
    const auto out = run(o);
    ASSERT_TRUE(out[0].ok) << out[0].error.value_or(ErrorValue{}).reason();
    ASSERT_TRUE(out[0].back);
    EXPECT_EQ(out[0].back->name, "Q7K-05-M221");
    EXPECT_EQ(out[0].back->rssi, -55);
    EXPECT_FALSE(lines_of("C4:7A:1E:05:22:10", "✅ 起動確認: ").empty());
    ASSERT_FALSE(out[1].ok);
    EXPECT_EQ(out[1].band.address, "C4:7A:1E:05:22:21");
    EXPECT_EQ(out[1].error.value_or(ErrorValue{}).reason(),
              "DfuError: 起動確認: 書き込み後 30 秒以内にアプリモードのデバイスが見つかりませんでし"
              "た (C4:7A:1E:05:22:21)");
    EXPECT_NE(out[1].error.value_or(ErrorValue{}).hint, "");
    // It was written all the same; it just did not come back in time.
    EXPECT_EQ(w.bands[1]->installed().image, image);
}

// A program that takes a band each time it restarts: the band whose bootloader it took fails at
// once, naming that bootloader and what frees it (no 30 s search); the band taken as it came
// back in its application was written, and its boot check names the program's hold.
TEST_F(FlashLine, ABandTakenByAnotherProgramIsNamedNotWaitedFor) {
    auto grabbed = band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -55);
    grabbed.held_after_reset = true;
    auto back_held = band_at("Q7K-05-M222", "C4:7A:1E:05:22:20", -60);
    back_held.start_in_bootloader = true;
    back_held.held_after_reset = true;
    make({grabbed, back_held});
    LineOptions o;
    o.parallel = 2;
    o.verify = true;
    o.quick_search = true;
    const auto out = run(o);
    ASSERT_FALSE(out[0].ok);
    const ErrorValue taken = out[0].error.value_or(ErrorValue{});
    EXPECT_EQ(taken.reason(),
              "BleError: バンド C4:7A:1E:05:22:10 のブートローダ DfuTarg (C4:7A:1E:05:22:11) は"
              "別のプログラムが接続中です: そのプログラムを終了するか、bluetoothctl disconnect "
              "C4:7A:1E:05:22:11 で切断してください (held connected by another program)");
    EXPECT_EQ(taken.hint, error_recovery_hint(taken));
    EXPECT_NE(taken.hint.find("bluetoothctl disconnect"), std::string::npos);
    // One search pass at most, not the search's 30 s.
    EXPECT_LE(lines_of("C4:7A:1E:05:22:10", "  …まだ見つかりません").size(), 1u);

    ASSERT_FALSE(out[1].ok);
    EXPECT_EQ(w.bands[1]->installed().image, image);
    EXPECT_EQ(out[1].error.value_or(ErrorValue{}).message,
              "起動確認: Q7K-05-M222 (C4:7A:1E:05:22:20) は別のプログラムが接続中です: "
              "そのプログラムを終了するか、bluetoothctl disconnect "
              "C4:7A:1E:05:22:20 で切断してください (held connected by another program)");
}

TEST_F(FlashLine, ParallelBoundsTheBandsInProgress) {
    make({band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -55),
          band_at("Q7K-05-M222", "C4:7A:1E:05:22:20", -60),
          band_at("Q7K-05-M223", "C4:7A:1E:05:22:30", -65)});
    w.world->air().set_settings({.max_connections = 1});
    EXPECT_EQ(default_parallel(*central), 1);
    LineOptions o;
    o.parallel = default_parallel(*central);
    const auto out = run(o);
    for (const auto& b : out) EXPECT_TRUE(b.ok) << b.error.value_or(ErrorValue{}).reason();
    // One after another: each band starts when the one before it has ended.
    std::lock_guard lk(mu);
    std::vector<std::string> order;
    for (const auto& [address, p] : sequence) {
        if (p == BandPhase::waiting) continue;
        if (order.empty() || order.back() != address) order.push_back(address);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"C4:7A:1E:05:22:10", "C4:7A:1E:05:22:20",
                                               "C4:7A:1E:05:22:30"}));
}

// ---- where an interrupted line leaves its bands ----------------------------------------------

// Each moment of a band's write, interrupted: the band's outcome says where it was left, and a
// band left in its bootloader is written by the next run.
TEST_F(FlashLine, AnInterruptedBandIsLeftWhereTheRunKnowsItIs) {
    struct Case {
        const char* moment;
        bool start_in_bootloader = false;
        FinalResetCut cut = FinalResetCut::none;
        bool verify = false;
        std::function<bool(const LineEvent&)> stop;
        BandLeft left;
    };
    auto at_phase = [](BandPhase p) { return [p](const LineEvent& e) { return e.phase == p; }; };
    auto at_line = [](std::string prefix) {
        return [prefix](const LineEvent& e) { return e.line.starts_with(prefix); };
    };
    const Case cases[] = {
        {"its first connection", false, FinalResetCut::none, false, at_phase(BandPhase::connecting),
         BandLeft::untouched},
        {"the bootloader search", false, FinalResetCut::none, false, at_phase(BandPhase::searching),
         BandLeft::in_bootloader},
        {"the image transfer", false, FinalResetCut::none, false,
         [](const LineEvent& e) { return e.fraction > 0 && e.fraction < 1; },
         BandLeft::in_bootloader},
        {"the first connection to a band picked in its bootloader", true, FinalResetCut::none,
         false, at_phase(BandPhase::connecting), BandLeft::in_bootloader},
        {"the check after an unanswered final Execute", false, FinalResetCut::cut_before_answer,
         false, at_line("  (最終 Execute の応答が届く前に接続が切れました"), BandLeft::unconfirmed},
        {"the boot check", false, FinalResetCut::none, true, at_phase(BandPhase::verifying),
         BandLeft::written},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        auto band = band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -55);
        band.start_in_bootloader = c.start_in_bootloader;
        make({band});
        SimBandFaults f;
        f.final_reset_cut = c.cut;
        w.bands[0]->set_faults(f);
        LineOptions o;
        o.verify = c.verify;
        const auto out = run_until(o, c.stop);
        ASSERT_EQ(out.size(), 1u);
        const BandOutcome& b = out.begin()->second;
        EXPECT_FALSE(b.ok);
        EXPECT_EQ(b.error.value_or(ErrorValue{}).kind, ErrorKind::cancelled);
        EXPECT_EQ(b.left, c.left) << band_left_key(b.left);
        if (c.left == BandLeft::untouched) {
            EXPECT_EQ(w.bands[0]->installed().image, default_installed_image());
        }
        if (c.left != BandLeft::in_bootloader) continue;
        // What the operator is told: the same run again finishes the write.
        for (int i = 0; i < 2000 && !w.bands[0]->advertisement(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(w.bands[0]->mode(), BandMode::bootloader);
        const auto again = run(LineOptions{});
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(again[0].ok) << again[0].error.value_or(ErrorValue{}).reason();
        EXPECT_EQ(again[0].left, BandLeft::written);
        EXPECT_TRUE(testing::band_runs(*w.bands[0], image));
    }
}

// A line interrupted while its first band is written: that band is reported, the band that
// never started is not (it is as it was).
TEST_F(FlashLine, AnInterruptedLineReportsOnlyTheBandsItStarted) {
    make({band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -55),
          band_at("Q7K-05-M222", "C4:7A:1E:05:22:20", -60)});
    LineOptions o;
    o.parallel = 1;
    const auto out =
        run_until(o, [](const LineEvent& e) { return e.fraction > 0 && e.fraction < 1; });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, "C4:7A:1E:05:22:10");
    EXPECT_EQ(out.begin()->second.left, BandLeft::in_bootloader);
    EXPECT_EQ(w.bands[1]->installed().image, default_installed_image());
    EXPECT_EQ(w.bands[1]->mode(), BandMode::application);
}

// ---- several adapters ------------------------------------------------------------------------

TEST(Adapters, EachDeviceOnceOnTheAdapterThatHeardItStrongest) {
    auto rec = [](std::string name, std::string address, std::optional<int> rssi) {
        ble::Advertisement a;
        a.device = {name, address};
        a.local_name = name;
        a.rssi = rssi;
        return a;
    };
    const auto merged = ble::strongest_of(
        {{rec("Q7K-A", "C4:7A:1E:05:22:10", -70), rec("", "C4:7A:1E:05:22:20", -50),
          rec("Q7K-C", "C4:7A:1E:05:22:30", std::nullopt)},
         {rec("Q7K-A", "c4:7a:1e:05:22:10", -40), rec("Q7K-B", "C4:7A:1E:05:22:20", -60),
          rec("Q7K-C", "C4:7A:1E:05:22:30", -90), rec("Q7K-D", "C4:7A:1E:05:22:40", -80)}},
        {"hci0", "hci1"});
    struct Want {
        const char* name;
        const char* adapter;
        int rssi;
    };
    const std::vector<Want> want = {{"Q7K-A", "hci1", -40},  // the stronger of two
                                    {"Q7K-B", "hci0", -50},  // named by the weaker one
                                    {"Q7K-C", "hci1", -90},  // an RSSI beats none
                                    {"Q7K-D", "hci1", -80}};
    ASSERT_EQ(merged.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(merged[i].device.name, want[i].name);
        EXPECT_EQ(merged[i].adapter, want[i].adapter);
        EXPECT_EQ(merged[i].rssi, want[i].rssi);
    }
}

TEST(Adapters, PickedByNameOrAll) {
    const std::vector<std::string> here = {"hci0", "hci1"};
    using V = std::vector<std::string>;
    EXPECT_EQ(ble::pick_adapters({}, here), V{});
    EXPECT_EQ(ble::pick_adapters({"all"}, here), here);
    EXPECT_EQ(ble::pick_adapters({"hci1", "all", "hci1"}, here), (V{"hci1", "hci0"}));
    try {
        ble::pick_adapters({"hci0", "hci7"}, here);
        ADD_FAILURE() << "hci7 is not here";
    } catch (const BleError& e) {
        EXPECT_NE(std::string(e.what()).find("no adapter hci7; adapters here: hci0, hci1"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_THROW(ble::pick_adapters({"all"}, {}), BleError);
}

// Four bands over two adapters, two at once on each: every band goes through the adapter that
// heard it best, and its bootloader is found there (two bands are out of hci0's range).
TEST_F(FlashLine, BandsAreSpreadOverTheAdaptersThatHeardThemBest) {
    const auto entries =
        make_two({band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -55),
                  band_at("Q7K-05-M222", "C4:7A:1E:05:22:20", -55),
                  band_at("Q7K-05-M223", "C4:7A:1E:05:22:30", -55),
                  band_at("Q7K-05-M224", "C4:7A:1E:05:22:40", -55)},
                 {{-50, -70}, {-60, -75}, {std::nullopt, -60}, {std::nullopt, -45}});
    ASSERT_EQ(entries.size(), 4u);
    LineOptions o;
    o.parallel = 2;
    const auto out = run(o, entries);
    const std::vector<std::string> adapters = {"hci0", "hci0", "hci1", "hci1"};
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_TRUE(out[i].ok) << out[i].error.value_or(ErrorValue{}).reason();
        EXPECT_EQ(out[i].adapter, adapters[i]);
        EXPECT_TRUE(testing::band_runs(*w.bands[i], image));
    }
    EXPECT_GT(w.world->air(0).busy_seconds(), 0);
    EXPECT_GT(w.world->air(1).busy_seconds(), 0);
}

// hci1 is unplugged while its first band is in the middle of its image: that band and the one
// waiting behind it fail, each naming the adapter with the hint to plug it back; hci0's bands
// are written.
TEST_F(FlashLine, AnAdapterUnpluggedMidRunFailsOnlyItsOwnBands) {
    const auto entries = make_two({band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -55),
                                   band_at("Q7K-05-M222", "C4:7A:1E:05:22:20", -55),
                                   band_at("Q7K-05-M223", "C4:7A:1E:05:22:30", -55),
                                   band_at("Q7K-05-M224", "C4:7A:1E:05:22:40", -55)},
                                  {{-50, -70}, {-50, -70}, {-70, -50}, {-70, -50}});
    on_progress = [this](const std::string& address, double f) {
        if (address == "C4:7A:1E:05:22:30" && f > 0.3) w.world->remove_adapter(1);
    };
    LineOptions o;
    o.parallel = 1;
    o.resume = 1;  // the resume meets the missing adapter too
    const auto out = run(o, entries);
    ASSERT_EQ(out.size(), 4u);
    for (std::size_t i : {0u, 1u}) {
        EXPECT_TRUE(out[i].ok) << out[i].error.value_or(ErrorValue{}).reason();
        EXPECT_TRUE(testing::band_runs(*w.bands[i], image));
    }
    for (std::size_t i : {2u, 3u}) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(out[i].ok);
        const auto e = out[i].error.value_or(ErrorValue{});
        EXPECT_EQ(e.kind, ErrorKind::ble);
        const std::string gone = ble::adapter_removed_message("hci1");
        EXPECT_TRUE(e.message.starts_with(gone)) << e.message;
        EXPECT_EQ(e.message.find(gone, 1), std::string::npos) << e.message;  // said once
        EXPECT_EQ(e.cause, ErrorCause::adapter_removed);
        EXPECT_EQ(e.hint, recovery_hint_for(e.kind, e.cause));
        EXPECT_NE(e.hint.find("アダプタを挿し直して"), std::string::npos) << e.hint;
    }
}

// ---- the adapter's radio ------------------------------------------------------------------

TEST(SimSharedAir, LinksTakeTurnsAndIdleLinksCostTheirEmptyEvents) {
    auto air = std::make_shared<SharedAir>(AirSettings{.max_connections = 3});
    auto a = air->open_slot(), b = air->open_slot(), c = air->open_slot();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(air->open_slot(), nullptr);  // the controller's limit
    EXPECT_EQ(air->connected(), 3);
    // b and c have sent nothing: their empty connection events take a share of the air.
    const LinkTiming t;
    const double idle = 2 * t.empty_event_air_s() / t.conn_interval_s;
    const double end_a = air->reserve(a.get(), 100.0, 0.002);
    EXPECT_NEAR(end_a, 100.0 + 0.002 / (1 - idle), 1e-12);
    // b wants the air at the same moment: it waits for a's turn to end.
    const double end_b = air->reserve(b.get(), 100.0, 0.002);
    EXPECT_GT(end_b, end_a + 0.002);
    // A released slot is free again.
    c.reset();
    EXPECT_EQ(air->connected(), 2);
    EXPECT_NE(air->open_slot(), nullptr);
    // One link's PDU of 244 bytes of data on LE 1M: about 2.47 ms with its acknowledgement.
    EXPECT_NEAR(t.pdu_air_s(3 + 244), 2.468e-3, 1e-6);
}

TEST(SimLinkTiming, PacketsPerEventFollowDataLengthPhyAndIntervalUpToTheController) {
    struct Case {
        int data_length, phy_mbps;
        double interval_s;
        std::size_t bytes;
        int limit, expected;
    };
    for (const auto& c : std::vector<Case>{
             {251, 1, 0.015, 244, 8, 6},  // 2.47 ms a packet
             {251, 1, 0.0075, 244, 8, 3},
             {251, 2, 0.015, 244, 8, 8},  // LE 2M fits 10: the controller's limit
             {251, 2, 0.015, 244, 20, 10},
             {27, 1, 0.015, 244, 8, 2},   // 10 link-layer PDUs a packet
             {27, 1, 0.015, 20, 30, 22},  // short packets
             {251, 1, 0.0075, 244, 1, 1},
         }) {
        LinkTiming t;
        t.data_length = c.data_length;
        t.phy_mbps = c.phy_mbps;
        t.conn_interval_s = c.interval_s;
        t.packets_per_interval = c.limit;
        EXPECT_EQ(t.packets_per_event(c.bytes), c.expected)
            << c.data_length << " " << c.phy_mbps << " " << c.interval_s << " " << c.bytes;
    }
    // A packet longer than the data length is cut into several link-layer PDUs.
    LinkTiming one, cut;
    cut.data_length = 27;
    EXPECT_GT(cut.pdu_air_s(3 + 244), 1.5 * one.pdu_air_s(3 + 244));
}

TEST_F(FlashLine, TheAdapterRefusesALinkBeyondItsLimit) {
    make({band_at("Q7K-05-M221", "C4:7A:1E:05:22:10", -55),
          band_at("Q7K-05-M222", "C4:7A:1E:05:22:20", -60)});
    w.world->air().set_settings({.max_connections = 1});
    auto h = worker.submit([&]() -> asio::awaitable<void> {
        // Named first: GCC 12 destroys a temporary twice when it shares a co_await's
        // full-expression.
        const ble::BleDevice a{"", "C4:7A:1E:05:22:10"}, b{"", "C4:7A:1E:05:22:20"};
        auto first = co_await central->connect(a, 5);
        auto second = co_await central->connect(b, 5);
    });
    testing::wait_done(h);
    const auto t = h.error().value_or(ErrorValue{});
    EXPECT_EQ(t.kind, ErrorKind::ble);
    EXPECT_NE(t.message.find("connection limit"), std::string::npos) << t.message;
}

}  // namespace flash_line_test
}  // namespace slm::dfu
