// The control point codec and the request/receipt waits of the DFU client.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <asio/io_context.hpp>

#include "dfu_test_fakes.hpp"
#include "secure_dfu_test_peer.hpp"
#include "slm_updater/dfu/control_point.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/timing.hpp"

namespace slm::dfu {
namespace dfu_control_point_test {

using testing::FakeBootloader;
using testing::FakeLink;
using testing::run_on;

TEST(DfuCodec, RequestBytes) {
    EXPECT_EQ(encode_set_prn(8), (Bytes{0x02, 0x08, 0x00}));
    EXPECT_EQ(encode_set_prn(0x1234), (Bytes{0x02, 0x34, 0x12}));
    EXPECT_EQ(encode_create(OBJ_DATA, 4096), (Bytes{0x01, 0x02, 0x00, 0x10, 0x00, 0x00}));
    EXPECT_EQ(encode_create(OBJ_COMMAND, 0x01020304), (Bytes{0x01, 0x01, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(encode_select(OBJ_COMMAND), (Bytes{0x06, 0x01}));
    EXPECT_EQ(encode_calc_crc(), (Bytes{0x03}));
    EXPECT_EQ(encode_execute(), (Bytes{0x04}));
}

TEST(DfuCodec, ResultNames) {
    const std::pair<std::uint8_t, const char*> table[] = {
        {0x00, "INVALID"},
        {0x01, "SUCCESS"},
        {0x02, "OP_CODE_NOT_SUPPORTED"},
        {0x03, "INVALID_PARAMETER"},
        {0x04, "INSUFFICIENT_RESOURCES"},
        {0x05, "INVALID_OBJECT"},
        {0x06, "0x06"},
        {0x07, "UNSUPPORTED_TYPE"},
        {0x08, "OPERATION_NOT_PERMITTED"},
        {0x09, "0x09"},
        {0x0A, "OPERATION_FAILED"},
        {0x0B, "EXTENDED_ERROR"},
        {0x0C, "0x0c"},
        {0xFF, "0xff"},
    };
    for (auto [code, name] : table) EXPECT_EQ(res_name(code), name) << int(code);
}

struct ResponseCase {
    std::uint8_t op;
    Bytes item;
    const char* error;  // nullptr: accepted
    Bytes payload;
};

TEST(DfuCodec, ResponseChecksInOrder) {
    const ResponseCase cases[] = {
        {OP_EXECUTE, {0x60, 0x04, 0x08}, "DFU エラー op=0x04 result=OPERATION_NOT_PERMITTED", {}},
        {OP_CREATE,
         {0x60, 0x01, 0x0B, 0x07},
         "DFU エラー op=0x01 result=EXTENDED_ERROR ext=0x07 (SoftDevice "
         "のバージョンが対応していません)",
         {}},
        // extended codes without a meaning keep the bare form
        {OP_EXECUTE,
         {0x60, 0x04, 0x0B, 0x0E},
         "DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x0e",
         {}},
        {OP_CREATE, {0x60, 0x01, 0x0B}, "DFU エラー op=0x01 result=EXTENDED_ERROR", {}},
        {OP_CREATE, {0x60, 0x01, 0x06}, "DFU エラー op=0x01 result=0x06", {}},
        {OP_CREATE, {0x60, 0x01, 0x0C, 0x07}, "DFU エラー op=0x01 result=0x0c", {}},
        {OP_CREATE, {0x60, 0x01}, "不正な DFU 応答: 6001", {}},
        {OP_CREATE, {}, "不正な DFU 応答: ", {}},
        {OP_CREATE, {0x61, 0x01, 0x01}, "不正な DFU 応答: 610101", {}},
        // byte 0 is tested before the opcode, the opcode before the result
        {OP_CREATE, {0x10, 0x02, 0x08}, "不正な DFU 応答: 100208", {}},
        {OP_CREATE, {0x60, 0x03, 0x08}, "応答 opcode 不一致: 600308", {}},
        // a receipt in place of the answer to a Create; accepted as the answer to Calculate CRC
        {OP_CREATE,
         {0x60, 0x03, 0x01, 0x10, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD},
         "応答 opcode 不一致: 60030110000000aabbccdd",
         {}},
        {OP_CALC_CRC,
         {0x60, 0x03, 0x01, 0x10, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD},
         nullptr,
         {0x10, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}},
        {OP_EXECUTE, {0x60, 0x04, 0x01}, nullptr, {}},
        {OP_SET_PRN, {0x60, 0x02, 0x01, 0x99}, nullptr, {0x99}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex2(c.op) + " " + ::slm::hex(c.item));
        if (!c.error) {
            EXPECT_EQ(check_response(c.op, c.item), c.payload);
            continue;
        }
        try {
            check_response(c.op, c.item);
            ADD_FAILURE() << "accepted";
        } catch (const DfuError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(DfuCodec, PackageRejectionsAreMarkedAndSaidInWords) {
    struct Case {
        Bytes item;
        bool rejected;
        std::string message;
    };
    const Case cases[] = {
        {{0x60, 0x04, 0x0B, 0x0C},
         true,
         "DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x0c (検証に失敗しました "
         "(イメージが初期化パケットのハッシュと一致しません))"},
        {{0x60, 0x04, 0x0B, 0x06},
         true,
         "DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x06 (ハードウェアが対応していません)"},
        {{0x60, 0x04, 0x0B, 0x02},
         true,
         "DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x02 (コマンドの形式が正しくありません)"},
        {{0x60, 0x04, 0x0B, 0x0D},
         true,
         "DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x0d (書き込み領域が足りません)"},
        {{0x60, 0x04, 0x04}, true, "DFU エラー op=0x04 result=INSUFFICIENT_RESOURCES"},
        {{0x60, 0x04, 0x07}, true, "DFU エラー op=0x04 result=UNSUPPORTED_TYPE"},
        // what a retry or a fresh start can still mend
        {{0x60, 0x04, 0x0B, 0x01}, false, "DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x01"},
        {{0x60, 0x04, 0x0B, 0x0E}, false, "DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x0e"},
        {{0x60, 0x04, 0x0B}, false, "DFU エラー op=0x04 result=EXTENDED_ERROR"},
        {{0x60, 0x04, 0x08}, false, "DFU エラー op=0x04 result=OPERATION_NOT_PERMITTED"},
        {{0x60, 0x04, 0x03}, false, "DFU エラー op=0x04 result=INVALID_PARAMETER"},
        {{0x60, 0x04, 0x0A}, false, "DFU エラー op=0x04 result=OPERATION_FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::slm::hex(c.item));
        try {
            check_response(OP_EXECUTE, c.item);
            ADD_FAILURE() << "accepted";
        } catch (const DfuError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.package_rejected(), c.rejected);
            const std::optional<std::uint8_t> ext =
                c.item.size() > 3 ? std::optional<std::uint8_t>(c.item[3]) : std::nullopt;
            EXPECT_EQ(e.result(), (DfuResult{OP_EXECUTE, c.item[2], ext}));
        }
    }
    for (int ext = 0x02; ext <= 0x0D; ++ext)
        EXPECT_TRUE(ext_error_meaning(static_cast<std::uint8_t>(ext)).has_value()) << ext;
}

TEST(DfuCodec, PayloadsAndReceipts) {
    Bytes sel;
    testing::put32(sel, 4096);
    testing::put32(sel, 1234);
    testing::put32(sel, 0xDEADBEEF);
    sel.push_back(0x55);  // extra bytes are ignored
    EXPECT_EQ(decode_select(sel), (SelectResult{4096, 1234, 0xDEADBEEF}));
    EXPECT_EQ(decode_crc(std::span(sel).first(8)), (CrcResult{4096, 1234}));

    // A short success payload is a decoding error, not a DfuError (never retried).
    auto not_dfu = [](auto fn) {
        try {
            fn();
            return false;
        } catch (const DfuError&) {
            return false;
        } catch (const std::runtime_error&) {
            return true;
        }
    };
    EXPECT_TRUE(not_dfu([&] { decode_select(std::span(sel).first(11)); }));
    EXPECT_TRUE(not_dfu([&] { decode_crc(std::span(sel).first(7)); }));

    EXPECT_EQ(parse_receipt(testing::receipt_bytes(2048, 0x01020304)),
              (CrcResult{2048, 0x01020304}));
    Bytes longer = testing::receipt_bytes(1, 2);
    longer.push_back(9);
    EXPECT_EQ(parse_receipt(longer), (CrcResult{1, 2}));
    Bytes bad_result = testing::receipt_bytes(1, 2, 0x02);
    Bytes ten = testing::receipt_bytes(1, 2);
    ten.pop_back();
    Bytes crc_answer_op = testing::receipt_bytes(1, 2);
    crc_answer_op[1] = 0x04;
    for (const Bytes& b : {bad_result, ten, crc_answer_op}) {
        try {
            parse_receipt(b);
            ADD_FAILURE() << ::slm::hex(b);
        } catch (const DfuError& e) {
            EXPECT_EQ(std::string(e.what()), "不正な受信通知: " + ::slm::hex(b));
        }
    }
}

// ---- the waits, against a scripted bootloader -------------------------------------------

class DfuRequest : public ::testing::Test {
  protected:
    void SetUp() override { set_time_scale(0.001); }
    void TearDown() override { set_time_scale(1.0); }

    // What the DFU procedure does before its first request: a fresh queue fed by the
    // control point's notifications.
    asio::awaitable<void> open_cp() { co_await peer.open_cp(link, cp); }

    asio::io_context io;
    testing::ScriptedCentral central;
    SecureDFU engine{central};
    SecureDFUTestPeer peer{engine};
    std::shared_ptr<FakeBootloader> bl = std::make_shared<FakeBootloader>();
    FakeLink link{{"DfuTarg", "AA"}, bl, testing::bootloader_uuids()};
    ble::Characteristic cp = *link.characteristic(config::CP_UUID);
};

TEST_F(DfuRequest, StaleItemsAreDrainedBeforeTheRequest) {
    run_on(io, open_cp());
    peer.cp_q()->push({0x60, 0x06, 0x08});
    peer.cp_q()->push(testing::receipt_bytes(8, 9));
    const auto sel = run_on(io, peer.select(link, cp, OBJ_DATA));
    EXPECT_EQ(sel.max_size, 4096u);
    EXPECT_EQ(peer.cp_q()->size(), 0u);
    EXPECT_EQ(link.rec->writes.back().data, (Bytes{0x06, 0x02}));
    EXPECT_TRUE(link.rec->writes.back().with_response);
}

TEST_F(DfuRequest, FirstItemAfterTheDrainIsTheAnswer) {
    run_on(io, open_cp());
    // A late receipt arrives right after the Create went out, before its answer.
    bl->on_request = [](const Bytes& r, int) -> std::optional<std::vector<Bytes>> {
        if (r[0] != OP_CREATE) return std::nullopt;
        return std::vector<Bytes>{testing::receipt_bytes(10, 11), {0x60, 0x01, 0x01}};
    };
    try {
        run_on(io, peer.create(link, cp, OBJ_DATA, 100));
        FAIL();
    } catch (const DfuError& e) {
        EXPECT_EQ(std::string(e.what()), "応答 opcode 不一致: 6003010a0000000b000000");
    }
    // The real answer is still queued; the next request drains it.
    EXPECT_EQ(peer.cp_q()->size(), 1u);
    EXPECT_EQ(run_on(io, peer.calc_crc(link, cp)).offset, 0u);
}

TEST_F(DfuRequest, TimeoutsNameTheOpcode) {
    run_on(io, open_cp());
    bl->on_request = [](const Bytes&, int) {
        return std::optional<std::vector<Bytes>>(std::vector<Bytes>{});
    };
    try {
        run_on(io, peer.execute(link, cp));
        FAIL();
    } catch (const DfuError& e) {
        EXPECT_EQ(std::string(e.what()), "DFU 応答タイムアウト (op=0x04)");
    }
    try {
        run_on(io, peer.await_receipt());
        FAIL();
    } catch (const DfuError& e) {
        EXPECT_EQ(std::string(e.what()), "受信通知(PRN)がタイムアウトしました。");
    }
}

TEST_F(DfuRequest, FailedWriteIsThePlatformError) {
    run_on(io, open_cp());
    link.fail_writes_to = std::string(config::CP_UUID);
    link.fail_write_message = "GATT write failed";
    try {
        run_on(io, peer.set_prn(link, cp, 8));
        FAIL();
    } catch (const DfuError&) {
        FAIL() << "a write failure is not a DfuError";
    } catch (const BleError& e) {
        EXPECT_EQ(std::string(e.what()), "GATT write failed");
    }
}

TEST_F(DfuRequest, ReceiptIsTakenWithoutDrainOrWrite) {
    run_on(io, open_cp());
    peer.cp_q()->push(testing::receipt_bytes(1952, 0xCAFEF00D));
    EXPECT_EQ(run_on(io, peer.await_receipt()), (CrcResult{1952, 0xCAFEF00D}));
    EXPECT_TRUE(link.rec->writes.empty());
    // A late answer to an earlier request is taken as the receipt, and refused.
    peer.cp_q()->push({0x60, 0x04, 0x01});
    EXPECT_THROW(run_on(io, peer.await_receipt()), DfuError);
}

// The link goes down while a receipt is awaited (writes without response give no word of it):
// the wait ends at once, as its timeout would end it; what arrived before is still taken.
TEST_F(DfuRequest, WaitOnALinkSeenDownEndsAtOnce) {
    run_on(io, open_cp());
    peer.cp_q()->push(testing::receipt_bytes(244, 7));
    link.rec->connected = false;
    EXPECT_EQ(run_on(io, peer.await_receipt()), (CrcResult{244, 7}));
    // Without a wait: the engine's whole reaction runs among the handlers ready now.
    std::string outcome = "still waiting";
    asio::co_spawn(io, peer.await_receipt(1e6), [&](std::exception_ptr e, CrcResult) {
        try {
            if (e) std::rethrow_exception(e);
            outcome = "a receipt";
        } catch (const DfuError& x) {
            outcome = x.what();
        } catch (...) {
            outcome = "another error";
        }
    });
    io.restart();
    io.poll();
    EXPECT_EQ(outcome, receipt_timeout_message());
}

}  // namespace dfu_control_point_test
}  // namespace slm::dfu
