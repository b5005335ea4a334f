// Object transfer of the DFU client: packet size, CRC continuation, the resume decision and
// the object loop with its retries, against a scripted bootloader.
#include <gtest/gtest.h>

#include <zlib.h>
#include <asio/io_context.hpp>
#include <numeric>

#include "dfu_test_fakes.hpp"
#include "secure_dfu_test_peer.hpp"
#include "slm_updater/dfu/init_command.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
#include "slm_updater/dfu/transfer.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"

namespace slm::dfu {
namespace dfu_transfer_test {

using testing::FakeBootloader;
using testing::FakeLink;
using testing::run_on;
using Row = ResumeDecision::Row;

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

TEST(DfuCrc, StandardAndContinued) {
    const std::string check = "123456789";
    const Bytes b(check.begin(), check.end());
    EXPECT_EQ(crc32_continue(0, b), 0xCBF43926u);
    EXPECT_EQ(crc32_continue(0, {}), 0u);
    // Every length around the folding's block sizes, from unaligned starts, continued from
    // another CRC, against zlib's own.
    const Bytes noise = pattern(9000, 77);
    for (std::size_t at : {0, 1, 7, 13})
        for (std::size_t n :
             {15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 191, 244, 1000, 4096, 4097, 8191}) {
            const auto s = std::span(noise).subspan(at, n);
            const auto want = static_cast<std::uint32_t>(
                ::crc32(::crc32(0, noise.data(), 5), s.data(), static_cast<uInt>(n)));
            EXPECT_EQ(crc32_continue(crc32_continue(0, std::span(noise).first(5)), s), want)
                << "at " << at << ", " << n << " bytes";
        }
    const Bytes data = pattern(5000);
    std::uint32_t running = 0;
    for (std::size_t at = 0; at < data.size(); at += 244)
        running = crc32_continue(
            running, std::span(data).subspan(at, std::min<std::size_t>(244, data.size() - at)));
    EXPECT_EQ(running, crc32_continue(0, data));
}

TEST(DfuChunk, FromMtu) {
    const std::pair<std::optional<int>, std::size_t> table[] = {
        {std::nullopt, 20}, {0, 20},    {23, 20},   {10, 20},
        {24, 21},           {185, 182}, {247, 244}, {517, 514}};
    for (auto [mtu, chunk] : table) EXPECT_EQ(chunk_size_for_mtu(mtu), chunk) << mtu.value_or(-1);
    EXPECT_EQ(effective_mtu(std::nullopt), 23);
    EXPECT_EQ(effective_mtu(0), 23);
    EXPECT_EQ(effective_mtu(247), 247);
}

TEST(DfuResume, DecisionTable) {
    const Bytes data = pattern(600);
    const auto L = [&](std::uint32_t n) { return crc32_continue(0, std::span(data).first(n)); };
    struct Case {
        std::uint32_t off, crc;
        Row row;
        std::uint32_t position;
        std::string line;
    };
    const Case cases[] = {
        {0, 0x12345678, Row::fresh, 0, ""},
        {512, L(512), Row::re_execute, 512,
         "  途中から再開: offset=512 (境界一致 → Execute を再発行)"},
        {600, L(600), Row::re_execute, 600,
         "  途中から再開: offset=600 (境界一致 → Execute を再発行)"},
        {300, L(300), Row::rebuild_object, 256,
         "  途中から再開: offset=300 (オブジェクト途中 → 実行済み境界 256 まで巻き戻して作り直し)"},
        {512, L(512) ^ 1, Row::mismatch, 256,
         "  受信済みデータがローカルと不一致 → 実行済み境界 256 まで巻き戻し"},
        {300, L(300) ^ 1, Row::mismatch, 256,
         "  受信済みデータがローカルと不一致 → 実行済み境界 256 まで巻き戻し"},
        {256, L(256) ^ 1, Row::mismatch, 0,
         "  受信済みデータがローカルと不一致 → 実行済み境界 0 まで巻き戻し"},
        {100, L(100) ^ 1, Row::mismatch, 0,
         "  受信済みデータがローカルと不一致 → 実行済み境界 0 まで巻き戻し"},
        {600, L(600) ^ 1, Row::mismatch, 512,
         "  受信済みデータがローカルと不一致 → 実行済み境界 512 まで巻き戻し"},
        {601, 0, Row::foreign_data, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.off);
        const auto d = decide_resume(data, 256, c.off, c.crc);
        EXPECT_EQ(d.row, c.row);
        if (c.row == Row::foreign_data) continue;
        EXPECT_EQ(d.position, c.position);
        EXPECT_EQ(d.running_crc, L(c.position));
        EXPECT_EQ(d.log_line, c.line);
    }
}

TEST(DfuResume, InitPacketOfAnotherPackageIsDiscarded) {
    const Bytes init = pattern(200);
    const auto L = [&](std::uint32_t n) { return crc32_continue(0, std::span(init).first(n)); };
    // Beyond our init packet, or a different one: started over with a new command object.
    for (auto [off, crc] : {std::pair{300u, 0x11111111u}, {200u, L(200) ^ 1}, {100u, L(100) ^ 1}}) {
        SCOPED_TRACE(off);
        const auto d = decide_resume(init, 512, off, crc, true);
        EXPECT_EQ(d.row, Row::discard);
        EXPECT_EQ(d.position, 0u);
        EXPECT_EQ(d.running_crc, 0u);
        EXPECT_EQ(d.log_line,
                  "  デバイスに残っていた別の転送中断データ (offset=" + std::to_string(off) +
                      " crc=" + hex8(crc) + ") を破棄 → 初期化パケットから送り直します");
    }
    // Our own init packet is still resumed as before.
    EXPECT_EQ(decide_resume(init, 512, 200, L(200), true).row, Row::re_execute);
    EXPECT_EQ(decide_resume(init, 512, 100, L(100), true).row, Row::rebuild_object);
    EXPECT_EQ(decide_resume(init, 512, 0, 0, true).row, Row::fresh);
}

TEST(DfuResume, ImageCheckAgainstTheInitPacket) {
    const Bytes image = pattern(3000);
    const Bytes init =
        dfu::encode_init_packet(dfu::make_application_init_command(image, 1, 52, {0x0101}));
    EXPECT_TRUE(image_matches_init_packet(init, image));
    Bytes other = image;
    other[10] ^= 1;
    EXPECT_FALSE(image_matches_init_packet(init, other));
    EXPECT_FALSE(image_matches_init_packet(init, std::span(image).first(2999)));
    EXPECT_FALSE(image_matches_init_packet(pattern(40), image));  // not an init packet
}

TEST(DfuProgress, ByteCountCadence) {
    std::vector<std::string> lines;
    for (std::uint32_t pos = 256; pos < 2000; pos += 256)
        if (auto l = byte_count_line(pos, 2000, 256)) lines.push_back(*l);
    if (auto l = byte_count_line(2000, 2000, 256)) lines.push_back(*l);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"  1024/2000 bytes (51%)", "  2000/2000 bytes (100%)"}));
}

// ---- the transfer against the scripted bootloader ---------------------------------------

class DfuTransfer : public ::testing::Test {
  protected:
    void SetUp() override { set_time_scale(0.001); }
    void TearDown() override { set_time_scale(1.0); }

    asio::awaitable<void> open_cp() {
        co_await peer.open_cp(*link, cp);
        peer.chunk() = chunk_size_for_mtu(link->mtu());
        peer.prn() = PRN_DEFAULT;
        bl->prn = PRN_DEFAULT;
    }

    // Runs `_transfer` of `data`; returns the error text, empty on success.
    std::string transfer(std::span<const std::uint8_t> data, std::uint8_t type = OBJ_DATA) {
        run_on(io, open_cp());
        try {
            run_on(io, peer.transfer(*link, cp, pkt, type, data, type == OBJ_DATA));
            return "";
        } catch (const SecureDFUTestPeer::FinalAnswerLost& lost) {
            return "answer lost: " + std::string(kind_name(error_value(lost.cause).kind));
        } catch (const DfuError& e) {
            return std::string("DfuError: ") + e.what();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    }

    std::vector<std::string> creates() const {
        std::vector<std::string> out;
        for (auto& e : bl->events)
            if (e.starts_with("create")) out.push_back(e);
        return out;
    }

    std::vector<std::string> lines_containing(const std::string& s) const {
        std::vector<std::string> out;
        for (auto& l : logs)
            if (l.find(s) != std::string::npos) out.push_back(l);
        return out;
    }

    asio::io_context io;
    testing::ScriptedCentral central;
    std::vector<std::string> logs;
    std::vector<double> progress;
    SecureDFU engine{central, [this](const std::string& l) { logs.push_back(l); },
                     [this](double p) { progress.push_back(p); }};
    SecureDFUTestPeer peer{engine};
    std::shared_ptr<FakeBootloader> bl = std::make_shared<FakeBootloader>();
    std::unique_ptr<FakeLink> link = std::make_unique<FakeLink>(ble::BleDevice{"DfuTarg", "AA"}, bl,
                                                                testing::bootloader_uuids());
    ble::Characteristic cp = *link->characteristic(config::CP_UUID);
    ble::Characteristic pkt = *link->characteristic(config::PKT_UUID);
};

TEST_F(DfuTransfer, FreshStartCutsObjectsAndPackets) {
    bl->dat.max_size = 256;
    const Bytes data = pattern(600);
    EXPECT_EQ(transfer(data), "");
    EXPECT_EQ(creates(), (std::vector<std::string>{"create 2 256", "create 2 256", "create 2 88"}));
    EXPECT_EQ(bl->packets, (std::vector<std::size_t>{244, 12, 244, 12, 88}));
    EXPECT_EQ(bl->dat.data, data);
    EXPECT_EQ(bl->dat.executed, 600u);
    EXPECT_EQ(logs.front(), "select: max_size=256 offset=0 crc=0x00000000");
    EXPECT_TRUE(lines_containing("途中から再開").empty());
    EXPECT_EQ(progress, (std::vector<double>{256.0 / 600, 512.0 / 600, 1.0}));
    EXPECT_EQ(lines_containing("bytes ("), (std::vector<std::string>{"  600/600 bytes (100%)"}));
    EXPECT_TRUE(lines_containing("初期化パケット OK").empty());
}

struct ResumeRow {
    std::uint32_t held;          // bytes the bootloader holds
    std::uint32_t executed;      // of which executed
    std::uint32_t corrupt_from;  // its bytes differ from ours from here on (600: never)
    std::uint8_t reexecute_result;
    std::vector<std::string> creates;
    std::string resume_line;  // a line that must be logged ("" none)
    std::string error;        // the start of the error ("" success)
};

TEST_F(DfuTransfer, ResumeRowsOnTheWire) {
    const Bytes data = pattern(600);
    const ResumeRow rows[] = {
        // row 3: boundary, matching: Execute again, one object of 88 bytes
        {512,
         512,
         600,
         0x01,
         {"create 2 88"},
         "  途中から再開: offset=512 (境界一致 → Execute を再発行)",
         ""},
        // row 3 on a bootloader that refuses the repeated Execute: logged, goes on
        {512,
         512,
         600,
         0x08,
         {"create 2 88"},
         "  (再開時の Execute 応答: DFU エラー op=0x04 result=OPERATION_NOT_PERMITTED — 続行)",
         ""},
        // row 4: inside an object: rebuilt from 256
        {300,
         256,
         600,
         0x01,
         {"create 2 256", "create 2 88"},
         "  途中から再開: offset=300 (オブジェクト途中 → 実行済み境界 256 まで巻き戻して作り直し)",
         ""},
        // row 5 inside an object: from 256 (the bootloader continues there as well)
        {300,
         256,
         280,
         0x01,
         {"create 2 256", "create 2 88"},
         "  受信済みデータがローカルと不一致 → 実行済み境界 256 まで巻き戻し",
         ""},
        // row 5 on a boundary: the client rewinds to 256, but this bootloader keeps its
        // executed 512 bytes and appends; the final CRC check catches it, and the bootloader's
        // answer to the next Select (more than the image) ends the transfer
        {512,
         512,
         300,
         0x01,
         {"create 2 256"},
         "  受信済みデータがローカルと不一致 → 実行済み境界 256 まで巻き戻し",
         "DfuError: " + foreign_data_message()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.resume_line);
        bl = std::make_shared<FakeBootloader>();
        link = std::make_unique<FakeLink>(ble::BleDevice{"DfuTarg", "AA"}, bl,
                                          testing::bootloader_uuids());
        logs.clear();
        progress.clear();
        bl->dat.max_size = 256;
        bl->reexecute_result = r.reexecute_result;
        Bytes held = data;
        for (std::size_t i = r.corrupt_from; i < held.size(); ++i) held[i] ^= 0x5A;
        bl->preload(OBJ_DATA, held, r.held, r.executed);
        const std::string err = transfer(data);
        EXPECT_EQ(creates(), r.creates);
        EXPECT_EQ(lines_containing(r.resume_line).size(), 1u);
        if (r.error.empty()) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(bl->dat.data, data);
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), 1.0);
        } else {
            EXPECT_TRUE(err.starts_with(r.error)) << err;
        }
    }
}

TEST_F(DfuTransfer, FullyHeldImageIsExecutedAgainWithoutObjects) {
    const Bytes data = pattern(600);
    bl->dat.max_size = 256;
    bl->preload(OBJ_DATA, data, 600, 600);
    EXPECT_EQ(transfer(data), "");
    EXPECT_TRUE(creates().empty());
    EXPECT_EQ(bl->events, (std::vector<std::string>{"select 2", "execute"}));
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(lines_containing("bytes (").empty());
}

TEST_F(DfuTransfer, ResumeSaysHowManyBytesItSkips) {
    const Bytes data = pattern(600);
    bl->dat.max_size = 256;
    bl->preload(OBJ_DATA, data, 512, 512);
    EXPECT_EQ(transfer(data), "");
    EXPECT_EQ(lines_containing("送らずに続行"),
              (std::vector<std::string>{"  (受信済みの 512 bytes は送らずに続行: 残り 88 bytes)"}));
}

TEST_F(DfuTransfer, FinalExecuteOfAHeldImageDecidesTheResult) {
    // The bootloader holds the whole image, its last object not yet executed: the Execute that
    // follows is the final one, and a refusal ends the transfer with its reason.
    struct Case {
        Bytes answer;
        std::string error;
    };
    const Case cases[] = {
        {{0x60, 0x04, 0x0B, 0x0C},
         "DfuError: DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x0c (検証に失敗しました "
         "(イメージが初期化パケットのハッシュと一致しません))"},
        {{0x60, 0x04, 0x08}, "DfuError: DFU エラー op=0x04 result=OPERATION_NOT_PERMITTED"},
        {{0x60, 0x04, 0x01}, ""},
    };
    const Bytes data = pattern(600);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        bl = std::make_shared<FakeBootloader>();
        link = std::make_unique<FakeLink>(ble::BleDevice{"DfuTarg", "AA"}, bl,
                                          testing::bootloader_uuids());
        logs.clear();
        bl->dat.max_size = 256;
        bl->preload(OBJ_DATA, data, 600, 512);
        bl->on_request = [&](const Bytes& r, int) -> std::optional<std::vector<Bytes>> {
            if (r[0] != OP_EXECUTE) return std::nullopt;
            return std::vector<Bytes>{c.answer};
        };
        EXPECT_EQ(transfer(data), c.error);
        EXPECT_TRUE(creates().empty());
        EXPECT_TRUE(lines_containing("続行)").empty());
        EXPECT_EQ(std::count(bl->events.begin(), bl->events.end(), "execute"), 1);
    }
}

TEST_F(DfuTransfer, PackageRejectionIsNotRetried) {
    // The init packet is refused for another hardware: one attempt, the reason in words.
    bl->on_request = [](const Bytes& r, int) -> std::optional<std::vector<Bytes>> {
        if (r[0] != OP_EXECUTE) return std::nullopt;
        return std::vector<Bytes>{{0x60, 0x04, 0x0B, 0x06}};
    };
    EXPECT_EQ(transfer(pattern(140), OBJ_COMMAND),
              "DfuError: DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x06 "
              "(ハードウェアが対応していません)");
    EXPECT_EQ(creates(), (std::vector<std::string>{"create 1 140"}));
    EXPECT_TRUE(lines_containing("再送").empty());
}

TEST_F(DfuTransfer, InitPacketOfAnotherPackageIsReplaced) {
    const Bytes ours = pattern(200, 3);
    for (std::size_t held : {300u, 200u}) {
        SCOPED_TRACE(held);
        bl = std::make_shared<FakeBootloader>();
        link = std::make_unique<FakeLink>(ble::BleDevice{"DfuTarg", "AA"}, bl,
                                          testing::bootloader_uuids());
        logs.clear();
        const Bytes theirs = pattern(held, 9);
        bl->preload(OBJ_COMMAND, theirs, static_cast<std::uint32_t>(held),
                    static_cast<std::uint32_t>(held));
        EXPECT_EQ(transfer(ours, OBJ_COMMAND), "");
        EXPECT_EQ(creates(), (std::vector<std::string>{"create 1 200"}));
        EXPECT_EQ(bl->cmd.data, ours);
        EXPECT_EQ(lines_containing("を破棄 → 初期化パケットから送り直します").size(), 1u);
        EXPECT_EQ(logs.back(), "  初期化パケット OK");
    }
}

TEST_F(DfuTransfer, RetryStartsFromWhereTheBootloaderStands) {
    // The answer to the second Execute is lost: the bootloader executed that object, so the
    // retry executes it again and goes on with the third instead of sending the second anew.
    const Bytes data = pattern(600);
    bl->dat.max_size = 256;
    int executes = 0;
    bl->on_request = [&](const Bytes& r, int) -> std::optional<std::vector<Bytes>> {
        if (r[0] == OP_EXECUTE && ++executes == 2) return std::vector<Bytes>{};
        return std::nullopt;
    };
    EXPECT_EQ(transfer(data), "");
    EXPECT_EQ(creates(), (std::vector<std::string>{"create 2 256", "create 2 256", "create 2 88"}));
    EXPECT_EQ(bl->dat.data, data);
    EXPECT_EQ(lines_containing("再送"),
              (std::vector<std::string>{"  再送(試行1): DFU 応答タイムアウト (op=0x04)"}));
    EXPECT_EQ(
        lines_containing("途中から再開"),
        (std::vector<std::string>{"  途中から再開: offset=512 (境界一致 → Execute を再発行)"}));
    // The retry reports the fraction it stands at again (a sign of life), then the object that
    // the bootloader had executed.
    EXPECT_EQ(progress, (std::vector<double>{256.0 / 600, 256.0 / 600, 512.0 / 600, 1.0}));
}

TEST_F(DfuTransfer, UnansweredFinalExecuteAndALostLink) {
    // The last Execute's answer never comes and the link is gone (the band restarted, or the
    // request was lost with the link): the transfer neither retries nor decides; it leaves
    // with the loss, for the flash to find out what the band did. Before the last object a
    // lost answer is a lost link as ever.
    const Bytes data = pattern(600);
    for (int lost_at : {3, 2}) {
        SCOPED_TRACE(lost_at);
        bl = std::make_shared<FakeBootloader>();
        link = std::make_unique<FakeLink>(ble::BleDevice{"DfuTarg", "AA"}, bl,
                                          testing::bootloader_uuids());
        logs.clear();
        bl->dat.max_size = 256;
        auto rec = link->rec;
        int executes = 0;
        bl->on_request = [&, rec](const Bytes& r, int) -> std::optional<std::vector<Bytes>> {
            if (r[0] != OP_EXECUTE || ++executes != lost_at) return std::nullopt;
            rec->connected = false;
            return std::vector<Bytes>{};
        };
        const std::string err = transfer(data);
        // Before the last object the retry meets the lost link (a lost link, as ever).
        EXPECT_EQ(err, lost_at == 3 ? "answer lost: DfuError" : "other: disconnected");
        EXPECT_EQ(creates().size(), static_cast<std::size_t>(lost_at));
        EXPECT_EQ(executes, lost_at);
        EXPECT_TRUE(lines_containing("書き込み完了").empty());
    }
}

TEST_F(DfuTransfer, ForeignDataFailsBeforeAnyObject) {
    bl->dat.max_size = 256;
    bl->preload(OBJ_DATA, pattern(601), 601, 512);
    EXPECT_EQ(transfer(pattern(600)),
              "DfuError: デバイスに別のファームウェアの転送中断データが残っています。"
              "デバイスの電源を入れ直してから、再度書き込んでください。");
    EXPECT_TRUE(creates().empty());
}

TEST_F(DfuTransfer, ZeroObjectSizeIsRefused) {
    bl->dat.max_size = 0;
    const std::string err = transfer(pattern(600));
    EXPECT_TRUE(err.starts_with("DfuError: デバイスが最大オブジェクトサイズ 0 を報告しました"))
        << err;
    EXPECT_TRUE(creates().empty());
}

TEST_F(DfuTransfer, CrcDisagreeingThreeTimesFails) {
    // Every full packet of the first object arrives damaged. Each failed attempt takes
    // receipts more often: PRN 8, then 4, and after every packet on the last attempt.
    bl->dat.max_size = 256;
    bl->on_packet = [](Bytes& p, int) {
        if (p.size() == 244) p[0] ^= 0xFF;
    };
    const Bytes data = pattern(600);
    Bytes damaged(data.begin(), data.begin() + 256);
    damaged[0] ^= 0xFF;
    const std::string exp_crc = hex8(crc32_continue(0, std::span(data).first(256)));
    const std::string text =
        "最終CRC/offset不一致 dev_off=256 dev_crc=" + hex8(crc32_continue(0, damaged)) +
        " exp_off=256 exp_crc=" + exp_crc;
    const std::string receipt =
        "受信通知 CRC 不一致 dev=" + hex8(crc32_continue(0, std::span(damaged).first(244))) +
        " 計算=" + hex8(crc32_continue(0, std::span(data).first(244)));
    EXPECT_EQ(transfer(data), "DfuError: " + object_failed_message(receipt));
    EXPECT_EQ(lines_containing("再送"),
              (std::vector<std::string>{"  再送(試行1): " + text, "  再送(試行2): " + text,
                                        "  再送(試行3): " + receipt}));
    EXPECT_EQ(lines_containing("パケットの欠落"),
              (std::vector<std::string>{fewer_packets_line(4), every_packet_line()}));
    EXPECT_EQ(creates().size(), 3u);
    EXPECT_EQ(bl->dat.executed, 0u);  // never executed
}

TEST_F(DfuTransfer, ALostReceiptAsksTheBandAndGoesOn) {
    // 4096-byte objects of 17 packets: receipts after packets 8 and 16; the first is lost.
    // The band holds every packet: no attempt fails, nothing is sent twice.
    const Bytes data = pattern(5000);
    bl->on_receipt = [](const Bytes&, int i) -> std::optional<std::vector<Bytes>> {
        if (i == 0) return std::vector<Bytes>{};
        return std::nullopt;
    };
    EXPECT_EQ(transfer(data), "");
    EXPECT_TRUE(lines_containing("再送").empty());
    EXPECT_EQ(lines_containing("受信通知を確認"),
              std::vector<std::string>{receipt_lost_line(8 * 244)});
    EXPECT_EQ(creates(), (std::vector<std::string>{"create 2 4096", "create 2 904"}));
    EXPECT_EQ(bl->dat.data, data);
}

TEST_F(DfuTransfer, ReceiptsThatDisagreeAskTheBand) {
    // Receipts damaged on the way: the band holds every packet, and the stream goes on.
    const Bytes data = pattern(4096);
    bl->on_receipt = [](const Bytes& rc, int i) -> std::optional<std::vector<Bytes>> {
        Bytes b = rc;
        if (i == 0) b[3] ^= 1;  // offset off by one
        if (i == 1) b[7] ^= 1;  // CRC differs
        return std::vector<Bytes>{b};
    };
    EXPECT_EQ(transfer(data), "");
    EXPECT_TRUE(lines_containing("再送").empty());
    EXPECT_EQ(lines_containing("受信通知を確認"),
              (std::vector<std::string>{receipt_lost_line(8 * 244), receipt_lost_line(16 * 244)}));
    EXPECT_EQ(creates().size(), 1u);

    // A packet the band lost: its receipt disagrees, and so does the band: the attempt fails.
    bl = std::make_shared<FakeBootloader>();
    link = std::make_unique<FakeLink>(ble::BleDevice{"DfuTarg", "AA"}, bl,
                                      testing::bootloader_uuids());
    bl->on_packet = [](Bytes& p, int i) {
        if (i == 2) p.clear();
    };
    logs.clear();
    EXPECT_EQ(transfer(data), "");
    const auto retries = lines_containing("再送");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_TRUE(retries[0].starts_with("  再送(試行1): 受信通知 offset 不一致")) << retries[0];
}

TEST_F(DfuTransfer, NonDfuErrorsAreNotRetried) {
    link->fail_writes_to = std::string(config::PKT_UUID);
    EXPECT_EQ(transfer(pattern(600)), "other: write failed");
    EXPECT_EQ(creates().size(), 1u);
    EXPECT_TRUE(lines_containing("再送").empty());

    // A short success payload ends the transfer too, without a retry.
    bl = std::make_shared<FakeBootloader>();
    link = std::make_unique<FakeLink>(ble::BleDevice{"DfuTarg", "AA"}, bl,
                                      testing::bootloader_uuids());
    bl->on_request = [](const Bytes& r, int) -> std::optional<std::vector<Bytes>> {
        if (r[0] != OP_CALC_CRC) return std::nullopt;
        return std::vector<Bytes>{{0x60, 0x03, 0x01, 0, 0}};
    };
    EXPECT_TRUE(transfer(pattern(600)).starts_with("other: Calculate CRC"));
    EXPECT_EQ(std::count(bl->events.begin(), bl->events.end(), "crc"), 1);
}

TEST_F(DfuTransfer, ReceiptOnlyAfterEveryEighthPacket) {
    // Every receipt is lost: an object of exactly 8 packets waits for one (and times out),
    // an object of 7 packets waits for none.
    bl->on_receipt = [](const Bytes&, int) {
        return std::optional<std::vector<Bytes>>(std::vector<Bytes>{});
    };
    bl->dat.max_size = 7 * 244;
    EXPECT_EQ(transfer(pattern(7 * 244)), "");
    EXPECT_TRUE(lines_containing("再送").empty());

    bl = std::make_shared<FakeBootloader>();
    link = std::make_unique<FakeLink>(ble::BleDevice{"DfuTarg", "AA"}, bl,
                                      testing::bootloader_uuids());
    bl->on_receipt = [](const Bytes&, int) {
        return std::optional<std::vector<Bytes>>(std::vector<Bytes>{});
    };
    bl->dat.max_size = 8 * 244;
    logs.clear();
    // The bootloader got every packet: asked, it says so, and the object is executed.
    EXPECT_EQ(transfer(pattern(8 * 244)), "");
    EXPECT_TRUE(lines_containing("再送").empty());
    EXPECT_EQ(lines_containing("受信通知を確認"),
              std::vector<std::string>{receipt_lost_line(8 * 244)});
    EXPECT_EQ(creates().size(), 1u);
}

TEST_F(DfuTransfer, InitPacketAndSmallMtu) {
    // No MTU reported: 20-byte packets; a 4096-byte object is 205 packets with 25 receipts.
    link = std::make_unique<FakeLink>(ble::BleDevice{"DfuTarg", "AA"}, bl,
                                      testing::bootloader_uuids(), std::nullopt);
    int receipts = 0;
    bl->on_receipt = [&](const Bytes&, int) -> std::optional<std::vector<Bytes>> {
        ++receipts;
        return std::nullopt;
    };
    EXPECT_EQ(transfer(pattern(4096)), "");
    EXPECT_EQ(bl->packets.size(), 205u);
    EXPECT_EQ(bl->packets.back(), 16u);
    EXPECT_EQ(receipts, 25);

    // An init packet smaller than a packet goes as one packet; no progress; "OK" at the end.
    bl = std::make_shared<FakeBootloader>();
    link = std::make_unique<FakeLink>(ble::BleDevice{"DfuTarg", "AA"}, bl,
                                      testing::bootloader_uuids());
    logs.clear();
    progress.clear();
    const Bytes init = pattern(13);
    EXPECT_EQ(transfer(init, OBJ_COMMAND), "");
    EXPECT_EQ(bl->packets, (std::vector<std::size_t>{13}));
    EXPECT_EQ(bl->cmd.data, init);
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(logs.back(), "  初期化パケット OK");
}

}  // namespace dfu_transfer_test
}  // namespace slm::dfu
