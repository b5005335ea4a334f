// The flash road of the DFU engine against scripted peers: which road a device takes, the
// buttonless entry, the bootloader search and the exact log of a whole flash.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>

#include "dfu_test_fakes.hpp"
#include "dfu_test_package.hpp"
#include "slm_updater/dfu/flash_line.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"
#include "temp_dir.hpp"

namespace slm::dfu {
namespace dfu_session_test {

namespace cfg = slm::config;
using testing::adv;
using testing::FakeBootloader;
using testing::FakeLink;
using testing::run_on;

const std::string DFU_SVC(cfg::DFU_SERVICE_UUID);

TEST(DfuSearch, ChoosesTheCandidate) {
    struct Case {
        const char* what;
        std::vector<ble::Advertisement> found;
        std::string prev_name;
        std::optional<std::string> address;  // chosen, or none
        bool strong;
    };
    const Case cases[] = {
        {"strongest of the strong",
         {adv("DfuTarg", "A1", -75), adv("X", "A2", -60, {DFU_SVC}), adv("Band", "A3", -40)},
         "Band",
         "A2",
         true},
        {"a strong one without RSSI beats a weak one",
         {adv("Band", "A3", -40), adv("", "A4", std::nullopt, {DFU_SVC})},
         "Band",
         "A4",
         true},
        {"the band's own name is a weak match",
         {adv("Phone", "P", -30), adv("Band", "A5", -70)},
         "Band",
         "A5",
         false},
        {"no name of its own: only strong candidates",
         {adv("", "A6", -50), adv("Band", "A7", -40)},
         "",
         std::nullopt,
         false},
        {"local name when the device has none",
         {adv("", "A8", -50, {}, "DfuTarg")},
         "",
         "A8",
         true},
        {"advertised UUIDs in any case",
         {adv("", "A9", -50, {"0000FE59-0000-1000-8000-00805F9B34FB"})},
         "",
         "A9",
         true},
        {"equal RSSI: the first listed",
         {adv("DfuTarg", "B1", -50), adv("DfuTarg", "B2", -50)},
         "",
         "B1",
         true},
        {"name must match exactly",
         {adv("dfutarg", "C1", -50), adv("Band2", "C2", -40)},
         "Band",
         std::nullopt,
         false},
        {"nothing heard", {}, "Band", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = choose_bootloader(c.found, c.prev_name);
        ASSERT_EQ(got.has_value(), c.address.has_value());
        if (!got) continue;
        EXPECT_EQ(got->device.address, *c.address);
        EXPECT_EQ(got->strong, c.strong);
    }
}

// Several bands at once: a band's bootloader is at its address + 1, or (bonded road) at its
// own address advertising as a bootloader; never another band's "DfuTarg", however strong.
TEST(DfuSearch, EachBandFindsOnlyItsOwnBootloader) {
    const std::string own = "C4:7A:1E:05:22:0A";
    struct Case {
        const char* what;
        std::vector<ble::Advertisement> found;
        std::optional<std::string> address;
        bool strong;
    };
    const Case cases[] = {
        {"another band's stronger DfuTarg is passed over",
         {adv("DfuTarg", "C4:7A:1E:05:22:1B", -40, {DFU_SVC}),
          adv("DfuTarg", "C4:7A:1E:05:22:0B", -70, {DFU_SVC})},
         "C4:7A:1E:05:22:0B",
         true},
        {"only other bands' bootloaders: none",
         {adv("DfuTarg", "C4:7A:1E:05:22:1B", -40, {DFU_SVC}),
          adv("DfuTarg", "C4:7A:1E:05:22:2B", -50)},
         std::nullopt,
         false},
        {"address + 1 in any letter case",
         {adv("DfuTarg", "c4:7a:1e:05:22:0b", -60)},
         "c4:7a:1e:05:22:0b",
         true},
        {"bonded road: the bootloader at the band's own address",
         {adv("DfuTarg", "C4:7A:1E:05:22:0A", -60, {DFU_SVC})},
         "C4:7A:1E:05:22:0A",
         true},
        {"the band's own application at its address is not its bootloader",
         {adv("Q7K-05-M220", "C4:7A:1E:05:22:0A", -50)},
         std::nullopt,
         false},
        {"a bootloader at address + 1 under the band's own name",
         {adv("Q7K-05-M220", "C4:7A:1E:05:22:0B", -50),
          adv("Q7K-05-M220", "C4:7A:1E:05:22:1B", -40)},
         "C4:7A:1E:05:22:0B",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = choose_bootloader(c.found, "Q7K-05-M220", own);
        ASSERT_EQ(got.has_value(), c.address.has_value());
        if (!got) continue;
        EXPECT_EQ(got->device.address, *c.address);
        EXPECT_EQ(got->strong, c.strong);
    }
    // Without an own address (one band): the strongest, as ever.
    const auto single = choose_bootloader(cases[0].found, "Q7K-05-M220");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->device.address, "C4:7A:1E:05:22:1B");
    // The nRF5 bootloader adds 1 to the last byte alone: no carry into the next byte.
    EXPECT_EQ(ble::address_offset("C4:7A:1E:05:22:FF", 1), "C4:7A:1E:05:22:00");
    EXPECT_EQ(ble::address_offset("c4:7a:1e:05:22:00", -1), "C4:7A:1E:05:22:FF");
    EXPECT_EQ(ble::address_offset("C4:7A:1E:05:FF:FF", 1), "C4:7A:1E:05:FF:00");
    EXPECT_EQ(ble::address_offset("not an address", 1), std::nullopt);
    const auto wrapped = choose_bootloader(
        {adv("DfuTarg", "C4:7A:1E:05:23:00", -40), adv("DfuTarg", "C4:7A:1E:05:22:00", -70)},
        "Q7K-05-M220", std::string("C4:7A:1E:05:22:FF"));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->device.address, "C4:7A:1E:05:22:00");
}

// A bootloader that took a name of its own is known by it alone: wherever it is heard, and
// whatever else advertises at the band's address + 1.
TEST(DfuSearch, ANamedBootloaderIsFoundByItsNameAlone) {
    const std::string own = "C4:7A:1E:05:22:0A";
    struct Case {
        const char* what;
        std::vector<ble::Advertisement> found;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"at an address unrelated to the band's (hidden addresses)",
         {adv("DfuTarg", "C4:7A:1E:05:22:0B", -40, {DFU_SVC}),
          adv("DFU7F3A-2", "5F:00:00:00:00:02", -50, {DFU_SVC}),
          adv("DFU7F3A-1", "5F:00:00:00:00:01", -70, {DFU_SVC})},
         "5F:00:00:00:00:01"},
        {"another band's named bootloader at address + 1 is passed over",
         {adv("DFU7F3A-2", "C4:7A:1E:05:22:0B", -40, {DFU_SVC})},
         std::nullopt},
        {"a name that only begins like its own",
         {adv("DFU7F3A-10", "C4:7A:1E:05:22:0B", -40, {DFU_SVC})},
         std::nullopt},
        {"the local name when the device has none",
         {adv("", "C4:7A:1E:05:22:0B", -60, {}, "DFU7F3A-1")},
         "C4:7A:1E:05:22:0B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = choose_bootloader(c.found, "Q7K-05-M220", own, std::string("DFU7F3A-1"));
        ASSERT_EQ(got.has_value(), c.address.has_value());
        if (!got) continue;
        EXPECT_EQ(got->device.address, *c.address);
        EXPECT_TRUE(got->strong);
    }
    // A band found by address (it refused a name) passes over the run's named bootloaders,
    // even at its own address.
    const auto by_rule = choose_bootloader({adv("DFU7F3A-2", own, -40, {DFU_SVC}),
                                            adv("DfuTarg", "C4:7A:1E:05:22:0B", -70, {DFU_SVC})},
                                           "Q7K-05-M220", own, std::nullopt, "DFU7F3A-");
    ASSERT_TRUE(by_rule);
    EXPECT_EQ(by_rule->device.address, "C4:7A:1E:05:22:0B");
    EXPECT_EQ(encode_set_name("DFU7F3A-1"),
              (Bytes{0x02, 0x09, 'D', 'F', 'U', '7', 'F', '3', 'A', '-', '1'}));
    EXPECT_THROW(encode_set_name(""), std::invalid_argument);
    EXPECT_THROW(encode_set_name(std::string(21, 'x')), std::invalid_argument);
    EXPECT_EQ(line_bootloader_name("DFU7F3A", 12), "DFU7F3A-12");
    EXPECT_LE(line_bootloader_name("DFU7F3AXYZW", 4'000'000'000u).size(), BOOTLOADER_NAME_MAX);
}

class DfuSession : public ::testing::Test {
  protected:
    void SetUp() override {
        set_time_scale(0.0005);
        image = testing::demo_image("2.5.0", 9000);
        init = testing::init_packet_for(image, 20500);
        package = dir / "app.zip";
        testing::write_package(package, init, image);
        central.make_link = [this](const ble::BleDevice& d) -> std::unique_ptr<FakeLink> {
            auto it = peers.find(d.address);
            if (it == peers.end()) return nullptr;
            return it->second(d);
        };
    }
    void TearDown() override { set_time_scale(1.0); }

    // The band in application mode at `address`; its buttonless characteristic answers the
    // enter request with 20 01 01 unless `silent`.
    void app_peer(const std::string& address, std::vector<std::string> uuids, bool silent = false,
                  std::string fail_subscribe = "", std::string fail_write = "") {
        peers[address] = [=](const ble::BleDevice& d) {
            auto l = std::make_unique<FakeLink>(d, nullptr, uuids);
            l->fail_subscribe_to = fail_subscribe;
            l->fail_writes_to = fail_write;
            l->fail_write_message = "GATT write failed: link lost";
            l->on_other_write = [silent](const ble::Characteristic&, Bytes) {
                return silent ? std::vector<Bytes>{} : std::vector<Bytes>{{0x20, 0x01, 0x01}};
            };
            return l;
        };
    }
    void bootloader_peer(const std::string& address,
                         std::vector<std::string> uuids = testing::bootloader_uuids()) {
        peers[address] = [this, uuids](const ble::BleDevice& d) {
            return std::make_unique<FakeLink>(d, bl, uuids);
        };
    }

    // Runs a flash; returns the error's "kind: message", empty on success.
    std::string flash(ble::BleDevice device) {
        try {
            run_on(io, engine.flash_package(package, device));
            return "";
        } catch (...) {
            error = std::current_exception();
            return error_value(error).reason();
        }
    }

    std::vector<std::string> dfu_lines(std::size_t init_size, std::size_t image_size) const {
        return {
            "MTU=247 → パケット 244 bytes/回 / PRN=8",
            "--- 初期化パケット転送 ---",
            "select: max_size=512 offset=0 crc=0x00000000",
            "  初期化パケット OK",
            "--- ファームウェア転送 ---",
            "select: max_size=4096 offset=0 crc=0x00000000",
            "  " + std::to_string(image_size) + "/" + std::to_string(image_size) + " bytes (100%)"};
        (void)init_size;
    }

    slm::testing::TempDir scratch;
    std::filesystem::path dir = scratch.path(), package;
    Bytes image, init;
    asio::io_context io;
    testing::ScriptedCentral central;
    std::map<std::string, std::function<std::unique_ptr<FakeLink>(const ble::BleDevice&)>> peers;
    std::shared_ptr<FakeBootloader> bl = std::make_shared<FakeBootloader>();
    std::vector<std::string> logs;
    std::vector<double> progress;
    std::vector<BandPhase> phases;
    std::function<void(double)> on_progress;  // a test's own look at each report
    SecureDFU engine{central, FlashObserver{[this](const std::string& l) { logs.push_back(l); },
                                            [this](double p) {
                                                progress.push_back(p);
                                                if (on_progress) on_progress(p);
                                            },
                                            [this](BandPhase p) { phases.push_back(p); }}};
    std::exception_ptr error;
};

TEST_F(DfuSession, RoadAWritesOnTheFirstLink) {
    bootloader_peer("B0");
    EXPECT_EQ(flash({"DfuTarg", "B0"}), "");
    std::vector<std::string> want = {
        "初期化パケット " + std::to_string(init.size()) + " B / ファームウェア 9000 B",
        "接続: DfuTarg [B0]", "DFU(ブートローダ)モードを検出 → そのまま書き込みます"};
    for (auto& l : dfu_lines(init.size(), 9000)) want.push_back(l);
    want.push_back("✅ 書き込み完了。デバイスが再起動します。");
    EXPECT_EQ(logs, want);
    EXPECT_EQ(progress, (std::vector<double>{0.0, 4096.0 / 9000, 8192.0 / 9000, 1.0, 1.0}));
    EXPECT_EQ(phases, (std::vector<BandPhase>{BandPhase::connecting, BandPhase::init_packet,
                                              BandPhase::image}));
    EXPECT_EQ(bl->cmd.data, init);
    EXPECT_EQ(bl->dat.data, image);
    ASSERT_EQ(central.links.size(), 1u);
    EXPECT_EQ(central.links[0]->disconnects, 1);
    EXPECT_EQ(central.links[0]->unsubscribes, 1);
    EXPECT_EQ(central.calls.front(), "connect B0 20.000000");
}

TEST_F(DfuSession, RoadBEntersTheBootloaderAndReconnects) {
    app_peer("A0", {std::string(cfg::BUTTONLESS_UUID)});
    bootloader_peer("A1");
    central.passes = {{adv("Phone", "P", -30)},
                      {adv("Phone", "P", -30), adv("DfuTarg", "A1", -60, {DFU_SVC})}};
    EXPECT_EQ(flash({"Q7K-05-M220", "A0"}), "");
    std::vector<std::string> want = {
        "初期化パケット " + std::to_string(init.size()) + " B / ファームウェア 9000 B",
        "接続: Q7K-05-M220 [A0]",
        "アプリモードを検出 → Buttonless でブートローダへ移行します",
        "buttonless 応答: 200101",
        "ブートローダの再アドバタイズを待機中 ...",
        "  …まだ見つかりません。再スキャン",
        "  候補: DfuTarg [A1] (DFU)",
        "ブートローダに接続: DfuTarg [A1]"};
    for (auto& l : dfu_lines(init.size(), 9000)) want.push_back(l);
    want.push_back("✅ 書き込み完了。デバイスが再起動します。");
    EXPECT_EQ(logs, want);
    // Phases come from the engine's steps, not from its log texts.
    EXPECT_EQ(phases, (std::vector<BandPhase>{BandPhase::connecting, BandPhase::entering,
                                              BandPhase::searching, BandPhase::connecting,
                                              BandPhase::init_packet, BandPhase::image}));
    EXPECT_EQ(bl->dat.data, image);
    ASSERT_EQ(central.links.size(), 2u);
    // The buttonless write: the single byte 0x01 with response.
    ASSERT_EQ(central.links[0]->writes.size(), 1u);
    EXPECT_EQ(central.links[0]->writes[0].data, (Bytes{0x01}));
    EXPECT_TRUE(central.links[0]->writes[0].with_response);
    for (auto& l : central.links) EXPECT_EQ(l->disconnects, 1);
    EXPECT_EQ(central.calls,
              (std::vector<std::string>{"connect A0 20.000000", "discover 4.000000",
                                        "discover 4.000000", "connect A1 20.000000"}));
}

TEST_F(DfuSession, WhichRoadByCharacteristics) {
    // Control point without packet characteristic, with buttonless: road B.
    app_peer("A0", {std::string(cfg::CP_UUID), std::string(cfg::BUTTONLESS_UUID)});
    bootloader_peer("A1");
    central.passes = {{adv("DfuTarg", "A1", -60)}};
    EXPECT_EQ(flash({"Band", "A0"}), "");
    EXPECT_EQ(logs[2], "アプリモードを検出 → Buttonless でブートローダへ移行します");

    // Only the bonded buttonless characteristic: road B with it.
    logs.clear();
    central.links.clear();
    bl = std::make_shared<FakeBootloader>();
    app_peer("A0", {std::string(cfg::BUTTONLESS_BONDED_UUID)});
    central.passes = {{adv("DfuTarg", "A1", -60)}};
    EXPECT_EQ(flash({"Band", "A0"}), "");
    ASSERT_EQ(central.links[0]->writes.size(), 1u);
    EXPECT_EQ(central.links[0]->writes[0].uuid, cfg::BUTTONLESS_BONDED_UUID);

    // Nothing of DFU: refused, nothing written, link closed.
    logs.clear();
    central.links.clear();
    app_peer("A0", {std::string(cfg::NUS_RX_UUID), std::string(cfg::NUS_TX_UUID)});
    EXPECT_EQ(flash({"Band", "A0"}),
              "DfuError: 選択したデバイスに DFU サービスがありません。Solmara を選んでください。");
    EXPECT_TRUE(central.links[0]->writes.empty());
    EXPECT_EQ(central.links[0]->disconnects, 1);
    EXPECT_EQ(logs.back(), "接続: Band [A0]");
}

TEST_F(DfuSession, ButtonlessTroublesAreOnlyLogged) {
    // Subscribing fails: the write is still made, the wait runs out.
    app_peer("A0", {std::string(cfg::BUTTONLESS_UUID)}, true, std::string(cfg::BUTTONLESS_UUID));
    bootloader_peer("A1");
    central.passes = {{adv("DfuTarg", "A1", -60)}};
    EXPECT_EQ(flash({"Band", "A0"}), "");
    EXPECT_EQ(
        std::vector<std::string>(logs.begin() + 3, logs.begin() + 6),
        (std::vector<std::string>{"(notify 開始をスキップ: subscribe refused)",
                                  "(応答待ちタイムアウト。デバイスはリセットされたとみなします)",
                                  "ブートローダの再アドバタイズを待機中 ..."}));
    EXPECT_EQ(central.links[0]->writes.size(), 1u);

    // The band resets during the write: logged, and the flash goes on to the search.
    logs.clear();
    bl = std::make_shared<FakeBootloader>();
    app_peer("A0", {std::string(cfg::BUTTONLESS_UUID)}, true, "",
             std::string(cfg::BUTTONLESS_UUID));
    central.passes = {{adv("DfuTarg", "A1", -60)}};
    EXPECT_EQ(flash({"Band", "A0"}), "");
    EXPECT_EQ(
        std::vector<std::string>(logs.begin() + 3, logs.begin() + 6),
        (std::vector<std::string>{"(buttonless 書き込み後に切断: GATT write failed: link lost)",
                                  "(応答待ちタイムアウト。デバイスはリセットされたとみなします)",
                                  "ブートローダの再アドバタイズを待機中 ..."}));
}

// On a line the band is first asked to name its bootloader; whatever keeps the name from being
// taken (a refusal of any status, no answer) leaves the search by address.
TEST_F(DfuSession, ANamedBootloaderOrElseTheAddressRule) {
    const std::string band = "C4:7A:1E:05:22:0A", by_rule = "C4:7A:1E:05:22:0B",
                      elsewhere = "5F:00:00:00:00:01";
    struct Case {
        std::optional<std::uint8_t> status;  // the set-name answer's, none: no answer
        std::string found_at;
        std::string name_line;
    };
    const Case cases[] = {
        {0x01, elsewhere, "ブートローダ名: DFU7F3A-1"},
        {0x02, by_rule,
         "(ブートローダ名は設定されませんでした: OP_CODE_NOT_SUPPORTED → アドレスで探します)"},
        {0x05, by_rule,
         "(ブートローダ名は設定されませんでした: ADV_NAME_INVALID → アドレスで探します)"},
        {std::nullopt, by_rule,
         "(ブートローダ名は設定されませんでした: 応答なし → アドレスで探します)"},
    };
    engine.set_own_band_address(band);
    engine.set_bootloader_name("DFU7F3A-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.found_at + " " + c.name_line);
        logs.clear();
        bl = std::make_shared<FakeBootloader>();
        peers[band] = [status = c.status](const ble::BleDevice& d) {
            auto l = std::make_unique<FakeLink>(d, nullptr,
                                                std::vector{std::string(cfg::BUTTONLESS_UUID)});
            l->on_other_write = [status](const ble::Characteristic&, Bytes data) {
                if (data[0] != BUTTONLESS_SET_NAME) return std::vector<Bytes>{{0x20, 0x01, 0x01}};
                if (!status) return std::vector<Bytes>{};
                return std::vector<Bytes>{{0x20, 0x02, *status}};
            };
            return l;
        };
        bootloader_peer(by_rule);
        bootloader_peer(elsewhere);
        central.passes = {
            {adv("DfuTarg", by_rule, -40, {DFU_SVC}), adv("DFU7F3A-1", elsewhere, -70, {DFU_SVC})}};
        const std::size_t first = central.links.size();
        EXPECT_EQ(flash({"Q7K-05-M220", band}), "");
        ASSERT_EQ(central.links.size(), first + 2);
        EXPECT_EQ(central.calls.back(), "connect " + c.found_at + " 20.000000");
        // The name is asked for before the entry, which follows whatever the answer.
        const auto& writes = central.links[first]->writes;
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].data, encode_set_name("DFU7F3A-1"));
        EXPECT_EQ(writes[1].data, (Bytes{BUTTONLESS_ENTER}));
        EXPECT_NE(std::find(logs.begin(), logs.end(), c.name_line), logs.end());
    }
}

TEST_F(DfuSession, SearchFailures) {
    // Nothing found before the deadline: every pass logs the retry line.
    app_peer("A0", {std::string(cfg::BUTTONLESS_UUID)});
    EXPECT_EQ(
        flash({"", "A0"}),
        "DfuError: ブートローダが見つかりませんでした。数秒待ってから『スキャン』で 'DfuTarg' "
        "などを選び、再度書き込んでください。");
    const auto first =
        std::find(logs.begin(), logs.end(), "ブートローダの再アドバタイズを待機中 ...");
    ASSERT_NE(first, logs.end());
    const std::vector<std::string> rest(first + 1, logs.end());
    ASSERT_FALSE(rest.empty());
    EXPECT_LE(rest.size(), 8u);
    for (auto& l : rest) EXPECT_EQ(l, "  …まだ見つかりません。再スキャン");
    // The band's bootloader may still be waiting: the hint says how long it may take.
    EXPECT_EQ(error_recovery_hint(error_value(error)),
              "バンドは約 2 分以内に自動で再起動します。その間は USB 給電のまま電源を切らずに待ち、"
              "③『スキャン』で DfuTarg が出ればそれを、出なければ再起動後の Solmara "
              "を選んで再度書き込んでください。");

    // A candidate by the band's own name that has no DFU characteristics.
    logs.clear();
    app_peer("A0", {std::string(cfg::BUTTONLESS_UUID)});
    peers["A9"] = [](const ble::BleDevice& d) {
        return std::make_unique<FakeLink>(d, nullptr,
                                          std::vector<std::string>{std::string(cfg::CP_UUID)});
    };
    central.passes = {{adv("Band", "A9", -50)}};
    EXPECT_EQ(flash({"Band", "A0"}), "DfuError: ブートローダに DFU 特性が見つかりません。");
    EXPECT_EQ(
        error_recovery_hint(error_value(error)),
        "数秒待ってから③『スキャン』を押し、一覧から DfuTarg を選んで再度書き込んでください。");
    EXPECT_EQ(logs[logs.size() - 2], "  候補: Band [A9] (同名)");
    EXPECT_EQ(central.links.back()->disconnects, 1);
}

// A window cancels a flash after more than this much protocol time without a progress report.
constexpr double kWatchdogSilenceS = 120.0;

TEST_F(DfuSession, ASlowFlashThatIsAliveIsNeverSilentPastTheWatchdog) {
    // Stacked troubles, each within what the engine rides out: slow connections, no buttonless
    // reply, the bootloader found late in the search, and two silent Creates on the init
    // packet and on the first data object. Together longer than the watchdog's limit before
    // the first data object is done. (The longest silence is about a third of the limit; at this
    // scale a stall of the machine must last most of a second to blur it.)
    set_time_scale(0.01);
    std::vector<double> at;  // protocol time of each progress report
    on_progress = [&](double) { at.push_back(protocol_now()); };
    central.connect_delay_s = 18;
    app_peer("A0", {std::string(cfg::BUTTONLESS_UUID)}, true);
    bootloader_peer("A1");
    central.passes.assign(3, {});
    central.passes.push_back({adv("DfuTarg", "A1", -60, {DFU_SVC})});
    int creates = 0;
    bl->on_request = [&](const Bytes& r, int) -> std::optional<std::vector<Bytes>> {
        if (r[0] != OP_CREATE || ++creates > 6 || creates % 3 == 0) return std::nullopt;
        return std::vector<Bytes>{};
    };

    const double start = protocol_now();
    EXPECT_EQ(flash({"Q7K-05-M220", "A0"}), "");
    const double end = protocol_now();
    EXPECT_EQ(bl->cmd.data, init);
    EXPECT_EQ(bl->dat.data, image);
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.starts_with("  再送(試行"); }),
              4);
    EXPECT_GT(end - start, kWatchdogSilenceS);
    ASSERT_FALSE(at.empty());
    double longest = std::max(at.front() - start, end - at.back());
    for (std::size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
    EXPECT_LE(longest, kWatchdogSilenceS);
    // The bar never moves back, and it moves only for the image.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](double p) { return p > 0; }),
              4);  // three data objects, and the end

    // A bootloader that never answers a Create: the signs of life end with the third attempt,
    // and the flash fails by itself.
    progress.clear();
    central.connect_delay_s = 0;
    bl = std::make_shared<FakeBootloader>();
    bl->on_request = [](const Bytes& r, int) -> std::optional<std::vector<Bytes>> {
        if (r[0] != OP_CREATE) return std::nullopt;
        return std::vector<Bytes>{};
    };
    bootloader_peer("B0");
    EXPECT_NE(flash({"DfuTarg", "B0"}), "");
    EXPECT_EQ(progress, (std::vector<double>{0.0, 0.0, 0.0}));  // the start, two more attempts
}

TEST_F(DfuSession, PlatformErrorsPassUnchanged) {
    // No peer at the address: the connect failure leaves the flash as it is.
    EXPECT_EQ(flash({"Band", "ZZ"}), "BleError: connect refused: ZZ");
    EXPECT_EQ(logs.size(), 1u);  // the package line only
    EXPECT_EQ(progress, (std::vector<double>{0.0}));

    // An unreadable package fails before any BLE activity.
    logs.clear();
    central.calls.clear();
    package = dir / "missing.zip";
    EXPECT_NE(flash({"Band", "ZZ"}), "");
    EXPECT_TRUE(central.calls.empty());
    EXPECT_TRUE(logs.empty());
}

// A link that drops in the middle of the image leaves as LinkLostError naming the bootloader it
// ran on, with the kind and message of the failure that showed it; an answer of the bootloader
// on a live link (here a refused Create) does not.
TEST_F(DfuSession, OnlyALostLinkIsALinkLostErrorAndItNamesTheBootloader) {
    bootloader_peer("B0");
    int creates = 0;
    bl->on_request = [&](const Bytes& r, int) -> std::optional<std::vector<Bytes>> {
        if (r[0] != OP_CREATE || r[1] != OBJ_DATA || ++creates != 2) return std::nullopt;
        central.links.back()->connected = false;  // gone before its answer
        return std::vector<Bytes>{};
    };
    EXPECT_EQ(flash({"DfuTarg", "B0"}), "BleError: disconnected");
    try {
        std::rethrow_exception(error);
    } catch (const LinkLostError& e) {
        EXPECT_EQ(e.bootloader().address, "B0");
        EXPECT_EQ(e.bootloader().name, "DfuTarg");
    } catch (...) {
        ADD_FAILURE() << "not a LinkLostError";
    }

    creates = 0;
    bl->on_request = [&](const Bytes& r, int) -> std::optional<std::vector<Bytes>> {
        if (r[0] != OP_CREATE || r[1] != OBJ_DATA) return std::nullopt;
        return std::vector<Bytes>{{OP_RESPONSE, OP_CREATE, 0x04}};  // insufficient resources
    };
    const std::string refused = flash({"DfuTarg", "B0"});
    EXPECT_TRUE(refused.starts_with("DfuError: ")) << refused;
    try {
        std::rethrow_exception(error);
    } catch (const LinkLostError&) {
        ADD_FAILURE() << "a refusal on a live link counted as a lost link";
    } catch (...) {
    }
}

TEST_F(DfuSession, DeviceText) {
    EXPECT_EQ(dev_str({"Q7K-05-M220", "C4:7A:1E:05:22:0A"}), "Q7K-05-M220 [C4:7A:1E:05:22:0A]");
    EXPECT_EQ(dev_str({"", "C4:7A"}), "(no name) [C4:7A]");
}

}  // namespace dfu_session_test
}  // namespace slm::dfu
