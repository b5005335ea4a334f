// Recovery hints after a failed flash.
#include <gtest/gtest.h>

#include <system_error>

#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/errors.hpp"

namespace slm::dfu {
namespace dfu_recovery_hint_test {

const std::string H1 =
    "数秒待ってから③『スキャン』を押し、一覧から DfuTarg を選んで再度書き込んでください。";
const std::string H2 =
    "デバイスの電源を入れ直し (USB 給電)、③『スキャン』で DfuTarg を選んで再度書き込んでください。";
const std::string H3 =
    "通信範囲と電源を確認し、③『スキャン』で再スキャンしてから接続し直してください。";
const std::string H4 =
    "電源とケーブル(USB 給電)を確認のうえ、③再スキャン→④書き込みをやり直してください。"
    "改善しない場合はログを添えてご連絡ください。";

const std::string H_HELD =
    "別のプログラムがこのデバイスに接続しています。そのプログラムを終了するか、"
    "bluetoothctl disconnect (デバイスのアドレス) で切断してから、③『スキャン』で"
    "再スキャンして書き込み直してください。";

const std::string H_PACKAGE =
    "このパッケージはこのデバイスには書き込めません。②で別のパッケージを選んでから、"
    "再度書き込んでください。";

template <class E>
std::exception_ptr make(E e) {
    return std::make_exception_ptr(std::move(e));
}

// A foreign error kind whose name holds "Timeout".
struct TimeoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(DfuRecoveryHint, Rules) {
    const std::pair<std::exception_ptr, const std::string*> table[] = {
        {make(DfuError("ブートローダが見つかりませんでした。数秒待ってから『スキャン』で 'DfuTarg' "
                       "などを選び、再度書き込んでください。")),
         &H1},
        {make(DfuError("ブートローダに DFU 特性が見つかりません。")), &H1},
        {make(std::runtime_error("waiting for dfutarg failed")), &H1},
        {make(std::runtime_error("no DFUTARG")), &H1},
        {make(BleError("Bootloader gone")), &H1},
        {make(DfuError("選択したデバイスに DFU サービスがありません。Solmara を選んでください。")),
         &H2},
        {make(DfuError("受信通知(PRN)がタイムアウトしました。")), &H2},
        {make(DfuError("")), &H2},
        {make(std::runtime_error("CRC mismatch")), &H2},
        {make(std::runtime_error("応答がタイムアウトしました")), &H2},
        {make(BleError("接続できませんでした (connect timeout): AA")),
         &H2},  // timeout before connect
        {make(std::runtime_error("file /tmp/dfu_app.zip is damaged")), &H2},
        {make(std::runtime_error("Device with address C4:7A:1E:05:22:0A was not found")), &H3},
        {make(std::runtime_error("GATT error 133")), &H3},
        {make(BleError("Bluetooth アダプタがオフです")), &H3},
        {make(BleError("")), &H3},
        {make(CancelledError()), &H4},
        {make(std::system_error(std::make_error_code(std::errc::operation_canceled))), &H4},
        {make(std::runtime_error("zip archive is broken")), &H4},
        // Held by another program: what frees it, not range and power, and not "wait" even for
        // a bootloader held.
        {make(BleError("Q7K-05-M220 (C4:7A:1E:05:22:0A) は別のプログラムが接続中です: … "
                       "(held connected by another program)")),
         &H_HELD},
        {make(BleError("バンド C4:7A:1E:05:22:0A のブートローダ DfuTarg (C4:7A:1E:05:22:0B) "
                       "は別のプログラムが接続中です: … (held connected by another program)")),
         &H_HELD},
        {nullptr, &H4},
    };
    for (const auto& [e, hint] : table) {
        std::string what = "(null)";
        if (e) try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                what = x.what();
            }
        EXPECT_EQ(error_recovery_hint(error_value(e)), *hint) << what;
    }
}

TEST(DfuRecoveryHint, PackageRejectionAloneGetsThePackageHint) {
    EXPECT_EQ(flash_error_value(make(DfuError("DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x06 "
                                              "(ハードウェアが対応していません)",
                                              true)))
                  .hint,
              H_PACKAGE);
    // The same text without the mark (any other DfuError) keeps the power-cycle hint.
    EXPECT_EQ(flash_error_value(make(DfuError("DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x06 "
                                              "(ハードウェアが対応していません)")))
                  .hint,
              H2);
    EXPECT_EQ(recovery_hint_for("DfuError", "ブートローダ", true, false, true), H_PACKAGE);
}

TEST(DfuRecoveryHint, KindNameIsPartOfTheProbe) {
    EXPECT_EQ(recovery_hint_for("TimeoutError", "", false, false), H2);
    EXPECT_EQ(recovery_hint_for("DeviceNotFoundError", "", false, false), H3);
    EXPECT_EQ(recovery_hint_for("CancelledError", "", false, false), H4);
    // The Japanese keywords count in the message only.
    EXPECT_EQ(recovery_hint_for("ブートローダError", "x", false, false), H4);
}

}  // namespace dfu_recovery_hint_test
}  // namespace slm::dfu
