// Whole flashes of the DFU engine against the simulated band and its Secure DFU bootloader.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "dfu_test_package.hpp"
#include "flash_test_support.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/dfu/control_point.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/dfu/transfer.hpp"
#include "slm_updater/timing.hpp"

namespace slm::dfu {
namespace flash_sim_test {

using namespace slm::ble::sim;
using testing::run_flash;

// What the engine wrote through a RecordingCentral's links (worker thread; read after the
// flash): every control point request, and the longest packet.
struct Written {
    std::vector<Bytes> requests;
    // Taken from writes to the packet characteristic alone; control point requests do not count
    // towards it.
    std::size_t longest_packet = 0;
};

// Passes every call on to the link it owns and notes what goes by in write(). The engine cannot
// tell it from the plain link, so a recorded flash runs as an unrecorded one would.
class RecordingLink : public ble::GattLink {
  public:
    // The inner link is owned here, while the record is shared with the central: what was written
    // can still be read once the engine has let go of the link.
    RecordingLink(std::unique_ptr<ble::GattLink> inner, std::shared_ptr<Written> w)
        : inner_(std::move(inner)), w_(std::move(w)) {}
    std::optional<ble::Characteristic> characteristic(std::string_view uuid) const override {
        return inner_->characteristic(uuid);
    }
    asio::awaitable<void> write(const ble::Characteristic& c, std::span<const std::uint8_t> data,
                                bool with_response) override {
        // Noted before the write is passed on, so a request counts even when the link drops while
        // it is sent. The bytes are copied, because the span only borrows the caller's buffer.
        if (c.uuid == config::CP_UUID) w_->requests.emplace_back(data.begin(), data.end());
        if (c.uuid == config::PKT_UUID)
            w_->longest_packet = std::max(w_->longest_packet, data.size());
        co_await inner_->write(c, data, with_response);
    }
    asio::awaitable<void> subscribe(const ble::Characteristic& c, ble::NotifyFn fn) override {
        co_await inner_->subscribe(c, std::move(fn));
    }
    asio::awaitable<void> unsubscribe(const ble::Characteristic& c) override {
        co_await inner_->unsubscribe(c);
    }
    // Handed on unchanged, so a packet shorter than this MTU allows was cut by the engine and not
    // by the recorder.
    std::optional<int> mtu() const override { return inner_->mtu(); }
    bool connected() const override { return inner_->connected(); }
    asio::awaitable<void> disconnect() override { co_await inner_->disconnect(); }
    const ble::BleDevice& device() const override { return inner_->device(); }

  private:
    std::unique_ptr<ble::GattLink> inner_;
    std::shared_ptr<Written> w_;
};

// Stands in front of the simulated central and wraps each link it connects in a RecordingLink. All
// those links share one record, so a flash that connects twice leaves its requests in one list, in
// the order they were written.
class RecordingCentral : public ble::Central {
  public:
    // Held by reference: the wrapped central must outlive this one. The looping tests below build
    // a new recorder for each case, so the requests of one case are not counted in the next.
    explicit RecordingCentral(ble::Central& inner) : inner_(inner) {}
    asio::awaitable<std::vector<ble::Advertisement>> discover(double seconds) override {
        co_return co_await inner_.discover(seconds);
    }
    asio::awaitable<std::vector<ble::Advertisement>> discover_until(
        double seconds, ble::EnoughHeard enough) override {
        co_return co_await inner_.discover_until(seconds, std::move(enough));
    }
    asio::awaitable<std::unique_ptr<ble::GattLink>> connect(const ble::BleDevice& device,
                                                            double timeout_s) override {
        // A failed connect throws from here and passes through as it is; only a link that was made
        // gets wrapped.
        auto link = co_await inner_.connect(device, timeout_s);
        co_return std::make_unique<RecordingLink>(std::move(link), written);
    }
    asio::awaitable<bool> remembers(const ble::BleDevice& device) override {
        co_return co_await inner_.remembers(device);
    }
    std::string describe() const override { return inner_.describe(); }

    // No lock guards it: the engine fills it on the worker thread, and a test may look at it only
    // once run_flash has returned.
    std::shared_ptr<Written> written = std::make_shared<Written>();

  private:
    ble::Central& inner_;
};

// The Set PRN requests among `requests`, as the interval each asked for.
std::vector<int> set_prn_requests(const std::vector<Bytes>& requests) {
    std::vector<int> out;
    // The interval is two bytes, low byte first: 08 00 reads as 8, and 00 01 as 256. The length is
    // checked first, so r[0] to r[2] exist whatever was written.
    for (const auto& r : requests)
        if (r.size() == 3 && r[0] == OP_SET_PRN) out.push_back(r[1] | r[2] << 8);
    return out;
}

// Holds one application package that most tests write to the band. Several expected numbers below
// follow from its size, so changing the image means working them out again.
class FlashSim : public testing::OneBandFlashTest {
  protected:
    void SetUp() override {
        OneBandFlashTest::SetUp();
        // 20000 bytes in objects of at most 4096 make four full ones and a last one of 3616: five
        // data objects. With the init packet's own that gives six Executes, the count the fault
        // positions below rely on.
        image = testing::demo_image("2.5.0", 20000);
        init = testing::init_packet_for(image, 20500);
        package = dir / "app.zip";
        testing::write_package(package, init, image);
    }

    // What a flash logs from the MTU line on when nothing is resumed, with a link MTU of 247 and
    // the receipt interval of 8. A packet is the MTU less 3 bytes, hence 244. Progress is logged
    // after the fourth object (16384 of 20000 is 81.92 %, cut to 81) and at the end. A new vector
    // is returned each time, so a caller may change its copy.
    std::vector<std::string> dfu_lines() const {
        return {"MTU=247 → パケット 244 bytes/回 / PRN=8",
                "--- 初期化パケット転送 ---",
                "select: max_size=512 offset=0 crc=0x00000000",
                "  初期化パケット OK",
                "--- ファームウェア転送 ---",
                "select: max_size=4096 offset=0 crc=0x00000000",
                "  16384/20000 bytes (81%)",
                "  20000/20000 bytes (100%)",
                "✅ 書き込み完了。デバイスが再起動します。"};
    }

    // Compares the whole line, where a search by beginning would also accept a line with another
    // offset or CRC after the same words.
    static bool has_line(const testing::FlashResult& r, const std::string& line) {
        return std::find(r.logs.begin(), r.logs.end(), line) != r.logs.end();
    }

    std::filesystem::path package;
    Bytes image, init;
};

// The road from the running application: the band is asked into its bootloader, which advertises
// at an address one higher (0A becomes 0B), and the engine connects a second time. The log is
// compared whole and in order, so an extra or missing line fails the test.
TEST_F(FlashSim, RoadBFromTheApplication) {
    make_world();
    const auto r = run_flash(worker, *central, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    ASSERT_EQ(r.reason(), "");
    std::vector<std::string> want = {
        "初期化パケット " + std::to_string(init.size()) + " B / ファームウェア 20000 B",
        "接続: Q7K-05-M220 [C4:7A:1E:05:22:0A]",
        "アプリモードを検出 → Buttonless でブートローダへ移行します",
        "buttonless 応答: 200101",
        "ブートローダの再アドバタイズを待機中 ...",
        "  候補: DfuTarg [C4:7A:1E:05:22:0B] (DFU)",
        "ブートローダに接続: DfuTarg [C4:7A:1E:05:22:0B]"};
    for (auto& l : dfu_lines()) want.push_back(l);
    EXPECT_EQ(r.logs, want);
    EXPECT_EQ(r.progress.front(), 0.0);
    EXPECT_EQ(r.progress.back(), 1.0);
    EXPECT_EQ(r.progress.size(), 2u + 5u);  // start, five data objects, end
    EXPECT_TRUE(testing::band_runs(*band, image));
    EXPECT_EQ(band->running_firmware().version, "2.5.0");
    EXPECT_EQ(band->successful_updates(), 1);
}

// The road for a band already in its bootloader: it is picked at the bootloader's address, so
// there is no buttonless request, no wait and one connection only. From the MTU line on the log is
// the same as on the other road.
TEST_F(FlashSim, RoadAOnABandWaitingInItsBootloader) {
    SimBandOptions o;
    o.start_in_bootloader = true;
    make_world(o);
    const auto r = run_flash(worker, *central, package, {"DfuTarg", band->bootloader_address()});
    ASSERT_EQ(r.reason(), "");
    std::vector<std::string> want = {
        "初期化パケット " + std::to_string(init.size()) + " B / ファームウェア 20000 B",
        "接続: DfuTarg [C4:7A:1E:05:22:0B]",
        "DFU(ブートローダ)モードを検出 → そのまま書き込みます"};
    for (auto& l : dfu_lines()) want.push_back(l);
    EXPECT_EQ(r.logs, want);
    EXPECT_TRUE(testing::band_runs(*band, image));
}

TEST_F(FlashSim, BondedButtonlessCharacteristic) {
    SimBandOptions o;
    // Only the outcome is compared here, not the log: the other kind of buttonless characteristic
    // must lead to the same written image.
    o.bonded_buttonless = true;
    make_world(o);
    const auto r = run_flash(worker, *central, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    ASSERT_EQ(r.reason(), "");
    EXPECT_TRUE(testing::band_runs(*band, image));
}

TEST_F(FlashSim, ReflashResumesWhatTheBootloaderHolds) {
    make_world();
    SimBandFaults f;
    f.drop_after_bytes = 9000;  // in the middle of the image's third object
    band->set_faults(f);
    const auto first = run_flash(worker, *central, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    // value_or keeps this from reading an empty optional should the first run succeed against
    // expectation; the reason is then printed with the failure.
    EXPECT_EQ(first.error.value_or(ErrorValue{}).kind, ErrorKind::ble) << first.reason();
    EXPECT_NE(first.error.value_or(ErrorValue{}).message, "");
    ASSERT_EQ(band->mode(), BandMode::bootloader);
    EXPECT_EQ(band->successful_updates(), 0);

    // The band now waits in its bootloader, at another address than the one the first run was
    // given, so it is picked as it stands.
    const auto second = run_flash(worker, *central, package, testing::pick_band(*band));
    ASSERT_EQ(second.reason(), "");
    // The executed init packet is kept: it is executed again, not sent again.
    const std::string resumed =
        "  途中から再開: offset=" + std::to_string(init.size()) + " (境界一致 → Execute を再発行)";
    // The offset equals the init packet's full length, which is why it counts as a boundary and
    // needs only its Execute. Exactly one such line is wanted: a second would mean the init packet
    // was gone through again.
    EXPECT_EQ(std::count(second.logs.begin(), second.logs.end(), resumed), 1)
        << ::testing::PrintToString(second.logs);
    EXPECT_TRUE(testing::band_runs(*band, image));
}

// A lost receipt makes the engine ask the band, which holds every packet: the stream goes on
// without a retry. A corrupt packet retries its object.
TEST_F(FlashSim, ALostReceiptGoesOnAndACorruptPacketRetriesItsObject) {
    SimBandOptions o;
    o.start_in_bootloader = true;
    make_world(o);
    SimBandFaults f;
    // The two faults fall in different objects, so their effects can be told apart: the lost
    // receipt is due at byte 3904 of the first object, while byte 15000 lies in the fourth (12288
    // to 16383).
    f.lose_receipt = ReceiptFault{2, 1};
    f.corrupt_byte = PacketFault{0x02, 15000, 1};
    band->set_faults(f);
    const auto r = run_flash(worker, *central, package, testing::pick_band(*band));
    ASSERT_EQ(r.reason(), "");
    const auto retries = testing::lines_starting(r, "  再送");
    // One retry for two faults: the corrupt packet's. A second line here would mean the lost
    // receipt had cost a retry as well.
    ASSERT_EQ(retries.size(), 1u) << ::testing::PrintToString(r.logs);
    // The corrupt byte shows at the first CRC compared after it, which may be a receipt's or the
    // one at the end of the object; either beginning is accepted.
    EXPECT_TRUE(retries[0].starts_with("  再送(試行1): 受信通知 CRC 不一致") ||
                retries[0].starts_with("  再送(試行1): 最終CRC/offset不一致"))
        << retries[0];
    // The second receipt is the one after the 16th packet of the first data object.
    EXPECT_EQ(testing::lines_starting(r, "  (受信通知を確認"),
              std::vector<std::string>{receipt_lost_line(16 * 244)});
    EXPECT_TRUE(testing::band_runs(*band, image));
    // The object was put right before the image was complete, so the band had nothing to refuse at
    // the end.
    EXPECT_EQ(band->failed_updates(), 0);
}

// Receipts off: a clean flash asks for none, and the band is written.
TEST_F(FlashSim, ReceiptsOffWriteTheBand) {
    SimBandOptions o;
    o.start_in_bootloader = true;
    make_world(o);
    RecordingCentral rc(*central);
    // The last argument sets up the engine before the flash starts; the interval has to be in
    // place by then, as it is sent to the band ahead of the data.
    const auto r = run_flash(worker, rc, package, testing::pick_band(*band),
                             [](SecureDFU& e) { e.set_receipt_interval(0); });
    ASSERT_EQ(r.reason(), "");
    // The lines before the MTU line depend on how the band was reached, so only the tail of the
    // log is compared, with its first line changed to the interval of 0.
    auto want = dfu_lines();
    want[0] = "MTU=247 → パケット 244 bytes/回 / PRN=0";
    std::vector<std::string> got(r.logs.end() - static_cast<long>(want.size()), r.logs.end());
    EXPECT_EQ(got, want);
    // An interval of 0 is still sent to the band, not just left out. No second request follows,
    // since nothing was lost that would turn receipts on.
    EXPECT_EQ(set_prn_requests(rc.written->requests), std::vector<int>{0});
    EXPECT_TRUE(testing::band_runs(*band, image));
}

// A lost or corrupt packet is retried, and the rest of the flash takes receipts twice as often
// (one line, one Set PRN that the band receives), at every interval but 1.
TEST_F(FlashSim, ALostPacketTakesReceiptsMoreOften) {
    // A band whose flash writes take longer than the packets come in fills its buffers in a
    // stream without receipts and loses the next packet.
    LinkTiming slow_writes;
    // With page erases costing nothing, the word writes alone hold the band up. Eight buffers are
    // enough once receipts come after every 4 packets, because the engine then waits for the band
    // before all of them are filled.
    slow_writes.rx_buffers = 8;
    slow_writes.page_erase_s = 0;
    slow_writes.word_write_s = 100e-6;
    // Each case sets at most one fault or a slow band. An empty `lose` or `corrupt` injects
    // nothing, and a default `link` keeps the usual timing.
    struct Case {
        const char* what;
        int prn;
        std::optional<PacketFault> lose, corrupt;
        LinkTiming link;
        std::string retry;  // how the first retry line begins
        int slowed_to;      // the interval after the retry (the same when none is set)
    };
    // Without receipts nothing is compared while an object is streamed, so a loss is found only by
    // the check at its end.
    const std::string crc = "  再送(試行1): 最終CRC/offset不一致";
    // The band counts the packets it got: the receipt due after the lost one never comes.
    const std::string no_receipt = "  再送(試行1): 受信通知(PRN)がタイムアウトしました。";
    // Halving takes 16 to 8 and 8 to 4; 0 has no half and goes to 4, and 1 cannot go lower. Byte
    // 9000 is byte 808 of the third object, in its fourth packet. A corrupt packet is still
    // counted, so its receipt comes, with a CRC that does not match; a lost one leaves the count
    // short.
    const Case cases[] = {
        {"lost packet, no receipts", 0, PacketFault{0x02, 9000, 1}, {}, {}, crc, 4},
        {"corrupt byte, no receipts", 0, {}, PacketFault{0x02, 9000, 1}, {}, crc, 4},
        {"the band's buffers full, no receipts", 0, {}, {}, slow_writes, crc, 4},
        {"corrupt byte, PRN 8",
         8,
         {},
         PacketFault{0x02, 9000, 1},
         {},
         "  再送(試行1): 受信通知 CRC 不一致",
         4},
        {"lost packet, PRN 16", 16, PacketFault{0x02, 9000, 1}, {}, {}, no_receipt, 8},
        {"lost packet, PRN 1 already", 1, PacketFault{0x02, 9000, 1}, {}, {}, no_receipt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimBandOptions o;
        o.start_in_bootloader = true;
        o.link = c.link;
        make_world(o);
        SimBandFaults f;
        f.lose_packet = c.lose;
        f.corrupt_byte = c.corrupt;
        band->set_faults(f);
        // Made anew for each case, after its world, so the Set PRN list read below starts empty.
        RecordingCentral rc(*central);
        const auto r = run_flash(worker, rc, package, testing::pick_band(*band),
                                 [&](SecureDFU& e) { e.set_receipt_interval(c.prn); });
        ASSERT_EQ(r.reason(), "");
        const auto retries = testing::lines_starting(r, "  再送");
        // Exactly one retry: the interval taken after it has to carry the rest of the image
        // without another loss, which for the slow band is the point of the case.
        ASSERT_EQ(retries.size(), 1u) << ::testing::PrintToString(r.logs);
        EXPECT_TRUE(retries[0].starts_with(c.retry)) << retries[0];
        const auto fallback = testing::lines_starting(r, "  パケットの欠落");
        const auto prns = set_prn_requests(rc.written->requests);
        // The whole list of requests is compared, so it also shows that the interval is lowered
        // once and not raised again later in the flash. At interval 1 there is neither a log line
        // nor a second request.
        if (c.slowed_to != c.prn) {
            EXPECT_EQ(fallback, std::vector<std::string>{fewer_packets_line(c.slowed_to)});
            EXPECT_EQ(prns, (std::vector<int>{c.prn, c.slowed_to}));
        } else {
            EXPECT_TRUE(fallback.empty());
            EXPECT_EQ(prns, std::vector<int>{c.prn});
        }
        EXPECT_TRUE(testing::band_runs(*band, image));
        EXPECT_EQ(band->failed_updates(), 0);
    }
}

// The largest MTU cuts the packets whatever the link offers, and never raises the link's.
TEST_F(FlashSim, LargestMtuCutsThePackets) {
    struct Case {
        std::optional<int> link_mtu;
        int max_mtu;
        std::string line;
        std::size_t longest;
    };
    // The smaller of the two MTUs counts, less 3 bytes: 23 gives 20 and 43 gives 40. A link that
    // reports no MTU is taken at 23, the least that ATT allows, even where the engine would accept
    // 247.
    const Case cases[] = {
        {247, 23, "MTU=23 → パケット 20 bytes/回 / PRN=8", 20},
        {247, 43, "MTU=43 → パケット 40 bytes/回 / PRN=8", 40},
        {std::nullopt, 247, "MTU=23 → パケット 20 bytes/回 / PRN=8", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        SimBandOptions o;
        o.start_in_bootloader = true;
        o.link.mtu = c.link_mtu;
        make_world(o);
        RecordingCentral rc(*central);
        const auto r = run_flash(worker, rc, package, testing::pick_band(*band),
                                 [&](SecureDFU& e) { e.set_max_mtu(c.max_mtu); });
        ASSERT_EQ(r.reason(), "");
        EXPECT_EQ(testing::lines_starting(r, "MTU="), std::vector<std::string>{c.line});
        // Equality, not just an upper limit: packets shorter than the MTU allows would pass a
        // limit and slow the flash unnoticed.
        EXPECT_EQ(rc.written->longest_packet, c.longest);
        EXPECT_TRUE(testing::band_runs(*band, image));
    }
}

TEST_F(FlashSim, PackagesTheBandRefusesFailAtOnceWithTheirReason) {
    Bytes other = image;
    // One flipped bit keeps the size, so the init packet is accepted and the whole image is
    // received; only the hash check at the final Execute can find the difference.
    other[12345] ^= 0x01;
    struct Case {
        const char* what;
        Bytes init, image;
        std::string reason;
        SimBandFaults faults;
    };
    // The answer of the final Execute lost as the band resets: the engine knows the bootloader
    // refused the image and says so as the answer would have.
    SimBandFaults cut;
    // The same refusal, but its answer is lost with the link. The expected reason is the very
    // string of the answered case, so the user reads the same words either way.
    cut.final_reset_cut = FinalResetCut::cut_before_answer;
    const std::string hash_refused =
        "DfuError: DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x0c (検証に失敗しました "
        "(イメージが初期化パケットのハッシュと一致しません))";
    // The first two are refused after the image has been received; the wrong key and the other
    // hardware are grounds found in the init packet. Reason, hint and the state of the band are
    // checked alike for all of them.
    const Case cases[] = {
        {"image not matching its hash", init, other, hash_refused, {}},
        {"image not matching its hash, answer lost", init, other, hash_refused, cut},
        {"signed with another key than the band's",
         ble::sim::encode_signed_init_packet(ble::sim::init_command_for(image, 20500),
                                             std::vector<std::uint8_t>{'o', 't', 'h'}),
         image,
         "DfuError: DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x0c: "
         "署名がこのバンドの鍵で検証できません (別の鍵で署名されたパッケージです)",
         {}},
        {"other hardware",
         dfu::encode_init_packet(dfu::make_application_init_command(image, 20500, 53, {0x0101})),
         image,
         "DfuError: DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x06 "
         "(ハードウェアが対応していません)",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimBandOptions o;
        o.start_in_bootloader = true;
        // A key of the band's own, so that a package signed with other bytes does not verify. It
        // is set for every case, not only for that one.
        o.bootloader.signing_key = {'b', 'a', 'n', 'd'};
        make_world(o);
        const auto pkg = dir / "refused.zip";
        testing::write_package(pkg, c.init, c.image);
        band->set_faults(c.faults);
        const auto r = run_flash(worker, *central, pkg, testing::pick_band(*band));
        EXPECT_EQ(r.reason(), c.reason);
        EXPECT_EQ(r.error.value_or(ErrorValue{}).hint,
                  "このパッケージはこのデバイスには書き込めません。②で別のパッケージを選んでから、"
                  "再度書き込んでください。バンドはブートローダで待機しており、約 2 "
                  "分以内に自動で再起動します。");
        // A refusal is no transfer error: the same bytes would be refused again, so the engine
        // must not spend its retries on them.
        EXPECT_TRUE(testing::lines_starting(r, "  再送").empty())
            << ::testing::PrintToString(r.logs);
        EXPECT_TRUE(testing::lines_starting(r, "✅").empty());
        EXPECT_EQ(band->successful_updates(), 0);
        // The refused image must not have touched the installed one: the band still holds what it
        // started with.
        EXPECT_EQ(band->installed().image, default_installed_image());
    }
}

TEST_F(FlashSim, LostExecuteResponseInTheMiddleAndAtTheEnd) {
    // Executes: the init packet's, then one per data object (five); the 3rd closes the image's
    // second object, the 6th is the final one.
    for (int nth : {3, 6}) {
        SCOPED_TRACE(nth);
        SimBandOptions o;
        o.start_in_bootloader = true;
        make_world(o);
        SimBandFaults f;
        // The band carries out the nth Execute and only its answer goes missing, once. The engine
        // cannot tell this from an Execute that was not received, so it has to look at what the
        // band does next.
        f.no_response = RequestFault{0x04, nth, 1};
        band->set_faults(f);
        const auto r = run_flash(worker, *central, package, testing::pick_band(*band));
        ASSERT_EQ(r.reason(), "") << ::testing::PrintToString(r.logs);
        // The 3rd Execute is the init packet's and two data objects' worth, so the band stands at
        // 2 * 4096 = 8192. The retry asks for the offset, finds it on an object boundary and
        // repeats the Execute without sending the object again.
        if (nth == 3) {
            EXPECT_EQ(testing::lines_starting(r, "  再送"),
                      (std::vector<std::string>{"  再送(試行1): DFU 応答タイムアウト (op=0x04)"}));
            EXPECT_TRUE(has_line(r, "  途中から再開: offset=8192 (境界一致 → Execute を再発行)"));
        } else {
            // The band restarts without the answer: it is heard back, not retried.
            EXPECT_TRUE(testing::lines_starting(r, "  再送").empty());
            EXPECT_EQ(testing::lines_starting(r, final_execute_unanswered_line()).size(), 1u);
        }
        EXPECT_EQ(r.logs.back(), "✅ 書き込み完了。デバイスが再起動します。");
        EXPECT_TRUE(testing::band_runs(*band, image));
        // One update, not two: the lost answer did not make the engine write the image a second
        // time.
        EXPECT_EQ(band->successful_updates(), 1);
    }
}

TEST_F(FlashSim, FinalExecuteWhoseAnswerTheLinkTook) {
    // The band's reset takes the link with (or before) the final answer: the band is listened
    // for and heard back in its application, on both roads. An Execute that never reached the
    // band leaves it in its bootloader, which is asked what it holds: a truthful failure.
    struct Case {
        const char* name;
        FinalResetCut cut;
        bool execute_lost;  // the link drops at the final Execute, which the band never sees
        bool picked_in_bootloader;
    };
    // The first three cases end with the image running, so success has to be reported without the
    // answer. In the last the band did not get the Execute, and silence must not be taken for
    // success.
    const Case cases[] = {
        {"answer then cut", FinalResetCut::answer_then_cut, false, false},
        {"cut before answer", FinalResetCut::cut_before_answer, false, false},
        {"cut before answer, road A", FinalResetCut::cut_before_answer, false, true},
        {"execute never arrives", FinalResetCut::none, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimBandOptions o;
        o.start_in_bootloader = c.picked_in_bootloader;
        make_world(o);
        SimBandFaults f;
        f.final_reset_cut = c.cut;
        // The 6th Execute is the final one: one for the init packet and five for the data objects.
        if (c.execute_lost) f.drop_at_request = RequestFault{0x04, 6, 1};
        band->set_faults(f);
        const auto r = run_flash(worker, *central, package, testing::pick_band(*band));
        if (!c.execute_lost) {
            ASSERT_EQ(r.reason(), "") << ::testing::PrintToString(r.logs);
            const auto seen = testing::lines_starting(r, final_execute_unanswered_line());
            ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(r.logs);
            // The application's address is wanted even in the case that was picked at the
            // bootloader's (0B): hearing the band there is what shows that it left the bootloader.
            EXPECT_TRUE(seen[0].ends_with("[C4:7A:1E:05:22:0A]")) << seen[0];
            EXPECT_EQ(r.logs.back(), "✅ 書き込み完了。デバイスが再起動します。");
            EXPECT_EQ(r.progress.back(), 1.0);
            EXPECT_TRUE(testing::band_runs(*band, image));
            EXPECT_EQ(band->successful_updates(), 1);
            continue;
        }
        // Only the case of the lost Execute comes this far; the others have gone on to the next
        // case above.
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind, ErrorKind::ble) << r.reason();
        EXPECT_TRUE(testing::lines_starting(r, final_execute_unanswered_line()).empty());
        EXPECT_TRUE(testing::lines_starting(r, "✅").empty()) << ::testing::PrintToString(r.logs);
        EXPECT_EQ(testing::lines_starting(r, "  ブートローダのまま待機しています").size(), 1u)
            << ::testing::PrintToString(r.logs);
        // The image was never activated; what it received lived in RAM and went with the link
        // (progress is not kept in flash).
        EXPECT_EQ(testing::lines_starting(r, "  select: max_size=4096 offset=0 ").size(), 1u)
            << ::testing::PrintToString(r.logs);
        EXPECT_EQ(band->mode(), BandMode::bootloader);
        EXPECT_EQ(band->successful_updates(), 0);
    }
}

TEST_F(FlashSim, AnotherPackageAfterAnInterruptedFlashAndAPowerCycle) {
    make_world();
    SimBandFaults f;
    f.drop_after_bytes = 9000;
    band->set_faults(f);
    const auto first = run_flash(worker, *central, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    ASSERT_EQ(first.error.value_or(ErrorValue{}).kind, ErrorKind::ble) << first.reason();

    // Power cycle: the old application starts; the bootloader's settings page still holds the
    // interrupted package's init packet.
    band->reset_into(BandMode::application);
    // Leaves the band a moment to come up in its application, since the next run is given the
    // application's address and looks for it there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Other content and another size, so neither the init packet nor any data left from the first
    // package can serve for this one.
    const Bytes second_image = testing::demo_image("3.0.0", 15000, 5);
    const auto second_pkg = dir / "second.zip";
    testing::write_package(second_pkg, testing::init_packet_for(second_image, 30000), second_image);
    const auto second =
        run_flash(worker, *central, second_pkg, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    ASSERT_EQ(second.reason(), "") << ::testing::PrintToString(second.logs);
    // The held init packet belongs to the other package and must be dropped, not resumed. The line
    // is matched by its end, and must come once: the new init packet, once sent, is not discarded
    // in turn.
    EXPECT_EQ(std::count_if(second.logs.begin(), second.logs.end(),
                            [](const std::string& l) {
                                return l.ends_with("を破棄 → 初期化パケットから送り直します");
                            }),
              1);
    EXPECT_TRUE(testing::band_runs(*band, second_image));
    EXPECT_EQ(band->running_firmware().version, "3.0.0");
}

TEST_F(FlashSim, ReflashAfterALostLinkResumesTheImageWhenProgressIsKeptInFlash) {
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept);
        SimBandOptions o;
        o.start_in_bootloader = true;
        // The one difference between the two passes. The init packet is kept in both; this decides
        // whether the image's executed objects outlive the link too.
        o.bootloader.save_progress_in_flash = kept;
        make_world(o);
        SimBandFaults f;
        f.drop_after_bytes = 9000;  // in the image's third object
        band->set_faults(f);
        const auto first = run_flash(worker, *central, package, testing::pick_band(*band));
        ASSERT_EQ(first.error.value_or(ErrorValue{}).kind, ErrorKind::ble) << first.reason();

        const auto second = run_flash(worker, *central, package, testing::pick_band(*band));
        ASSERT_EQ(second.reason(), "") << ::testing::PrintToString(second.logs);
        const auto skipped = testing::lines_starting(second, "  (受信済みの");
        if (kept) {
            // The link dropped at 9000, in the third object, so only the two executed ones count:
            // 8192 bytes, with the CRC of just that part of the image. The 808 bytes after them
            // are sent again.
            EXPECT_TRUE(
                has_line(second, "select: max_size=4096 offset=8192 crc=" +
                                     hex8(crc32_continue(0, std::span(image).first(8192)))));
            // 20000 - 8192 = 11808 bytes are left to send.
            EXPECT_EQ(skipped, (std::vector<std::string>{
                                   "  (受信済みの 8192 bytes は送らずに続行: 残り 11808 bytes)"}));
        } else {
            EXPECT_TRUE(has_line(second, "select: max_size=4096 offset=0 crc=0x00000000"));
            EXPECT_TRUE(skipped.empty());
        }
        EXPECT_TRUE(testing::band_runs(*band, image));
    }
}

TEST_F(FlashSim, CancellationClosesTheLink) {
    make_world();
    auto rec = std::make_shared<testing::FlashRecorder>();
    TaskHandle h;
    // The progress callback needs the handle that start_flash returns, yet it may run on the
    // worker before that call has returned. The promise closes the gap: the callback waits in
    // get() until the handle is there. The future is shared so that the callback can be copied and
    // get() called more than once.
    std::promise<TaskHandle> handle_p;
    auto handle_f = handle_p.get_future().share();
    // Cancel right after the first data object: the engine is then inside the transfer.
    h = testing::start_flash(worker, *central, rec, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"},
                             [handle_f](double p) {
                                 // 0.0 and 1.0 are the start and the end of the bar; a value
                                 // between them means that an object has been written and others
                                 // are still to come.
                                 if (p > 0.0 && p < 1.0) handle_f.get().cancel();
                             });
    // Has to come before the wait: the callback blocks the worker until the handle is set, and the
    // flash could not end.
    handle_p.set_value(h);
    testing::wait_done(h);
    EXPECT_EQ(h.error().value_or(ErrorValue{}).kind, ErrorKind::cancelled);
    // The link was closed: the bootloader advertises again, and a new flash goes through.
    EXPECT_TRUE(band->advertisement().has_value());
    // A cancelled flash leaves the band in its bootloader, so the next one picks it there and
    // needs no buttonless request.
    ASSERT_EQ(band->mode(), BandMode::bootloader);
    const auto again = run_flash(worker, *central, package, testing::pick_band(*band));
    EXPECT_EQ(again.reason(), "");
    EXPECT_TRUE(testing::band_runs(*band, image));
}

TEST_F(FlashSim, BootloaderThatNeverAdvertises) {
    make_world();
    SimBandFaults f;
    // The band is still asked out of its application, but no bootloader is heard afterwards, so
    // the wait for it has to end by itself and with words that tell the user what to do.
    f.bootloader_never_advertises = true;
    band->set_faults(f);
    const auto r = run_flash(worker, *central, package, {"Q7K-05-M220", "C4:7A:1E:05:22:0A"});
    EXPECT_EQ(
        r.reason(),
        "DfuError: ブートローダが見つかりませんでした。数秒待ってから『スキャン』で 'DfuTarg' "
        "などを選び、再度書き込んでください。");
    // The engine did not get to send any of the package, so the installed image is the one from
    // before.
    EXPECT_EQ(band->installed().image, default_installed_image());
}

}  // namespace flash_sim_test
}  // namespace slm::dfu
