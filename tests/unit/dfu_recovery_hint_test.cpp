// Recovery hints after a failed flash.
#include <gtest/gtest.h>

#include <system_error>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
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
// Refused by the band's bootloader: the package hint and where the band stands.
const std::string H_UNKNOWN =
    "バンドがこのイメージを適用したかは確認できませんでした。同じパッケージをもう一度書き込むと"
    "確かめられます (適用済みのイメージは飛ばされます)。";
const std::string H_REFUSED =
    H_PACKAGE + "バンドはブートローダで待機しており、約 2 分以内に自動で再起動します。";
const std::string H_WAIT =
    "バンドは約 2 分以内に自動で再起動します。その間は USB 給電のまま電源を切らずに待ち、"
    "③『スキャン』で DfuTarg が出ればそれを、出なければ再起動後の Solmara "
    "を選んで再度書き込んでください。";

const std::string H_ADAPTER =
    "Bluetooth アダプタを挿し直してから、失敗したバンドを再度書き込んでください。";
const std::string H_ADAPTER_OFF =
    "Bluetooth アダプタの電源が切れました。アダプタの電源を入れてから③『スキャン』を押し、"
    "DfuTarg が出ればそれを、出なければ Solmara を選んで再度書き込んでください。";

template <class E>
std::exception_ptr make(E e) {
    return std::make_exception_ptr(std::move(e));
}

ErrorValue hint_value(ErrorKind kind, std::string message,
                      std::optional<DfuResult> result = std::nullopt) {
    ErrorValue v;
    v.kind = kind;
    v.message = std::move(message);
    v.dfu_result = result;
    return v;
}

template <class E>
E on_image(E e, std::string label) {
    e.set_image(std::move(label));
    return e;
}

// Each error as its thrower makes it: the hint follows the kind and the cause it carries.
TEST(DfuRecoveryHint, Rules) {
    const ble::BleDevice boot{"DfuTarg", "C4:7A:1E:05:22:0B"};
    const std::pair<std::exception_ptr, const std::string*> table[] = {
        {make(DfuError("ブートローダが見つかりませんでした。数秒待ってから『スキャン』で 'DfuTarg' "
                       "などを選び、再度書き込んでください。",
                       ErrorCause::bootloader_unheard)),
         &H_WAIT},
        // only the DFU client's own error says how long the band may take
        {make(BleError("ブートローダが見つかりませんでした", ErrorCause::bootloader_unheard)), &H1},
        {make(DfuError("ブートローダに DFU 特性が見つかりません。", ErrorCause::bootloader)), &H1},
        {make(DfuError("再起動後のデバイスが見つかりませんでした (イメージ 1/2 の適用後)。",
                       ErrorCause::bootloader)),
         &H1},
        {make(DfuError("選択したデバイスに DFU サービスがありません。Solmara を選んでください。")),
         &H2},
        {make(DfuError("受信通知(PRN)がタイムアウトしました。")), &H2},
        {make(DfuError("")), &H2},
        {make(ble::ConnectError(ble::connect_timeout_message("AA"), ble::ConnectError::Cause::other,
                                ErrorCause::connect_timeout)),
         &H2},  // timeout before connect
        {make(BleError("Bluetooth アダプタがオフです")), &H3},
        {make(BleError("")), &H3},
        {make(ble::ConnectError("接続できませんでした (connect failed: x): AA",
                                ble::ConnectError::Cause::transient)),
         &H3},
        {make(CancelledError()), &H4},
        {make(std::system_error(std::make_error_code(std::errc::operation_canceled))), &H4},
        {make(std::runtime_error("zip archive is broken")), &H4},
        {make(BleError(ble::adapter_removed_message("hci1"), ErrorCause::adapter_removed)),
         &H_ADAPTER},
        // Held by another program: what frees it, not range and power, and not "wait" even for
        // a bootloader held.
        {make(BleError("Q7K-05-M220 (C4:7A:1E:05:22:0A) は別のプログラムが接続中です: … "
                       "(held connected by another program)",
                       ErrorCause::held_elsewhere)),
         &H_HELD},
        {make(BleError("バンド C4:7A:1E:05:22:0A のブートローダ DfuTarg (C4:7A:1E:05:22:0B) "
                       "は別のプログラムが接続中です: … (held connected by another program)",
                       ErrorCause::held_elsewhere)),
         &H_HELD},
        // A package that fails its own check before anything is sent.
        {make(DfuError("softdevice_bootloader の初期化パケットのサイズが一致しません。",
                       ErrorCause::package_unfit)),
         &H_PACKAGE},
        // A lost link keeps the kind and the cause of the failure that showed it.
        {make(LinkLostError(
             error_value(make(BleError("adapter gone", ErrorCause::adapter_removed))), boot)),
         &H_ADAPTER},
        {make(LinkLostError(error_value(make(std::runtime_error("write failed"))), boot)), &H4},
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

// An error that carries only its text (a platform's) is judged by its words; the system's own
// kinds are judged by what their thrower knew, whatever their message says.
TEST(DfuRecoveryHint, OnlyATextOnlyErrorIsJudgedByItsWords) {
    const std::pair<std::exception_ptr, const std::string*> table[] = {
        {make(std::runtime_error("waiting for dfutarg failed")), &H1},
        {make(std::runtime_error("no DFUTARG")), &H1},
        {make(std::runtime_error("ブートローダ応答なし")), &H1},
        {make(std::runtime_error("CRC mismatch")), &H2},
        {make(std::runtime_error("応答がタイムアウトしました")), &H2},
        {make(std::runtime_error("file /tmp/dfu_app.zip is damaged")), &H2},
        {make(std::runtime_error("Device with address C4:7A:1E:05:22:0A was not found")), &H3},
        {make(std::runtime_error("GATT error 133")), &H3},
        {make(BleError("Bootloader gone")), &H3},
        {make(BleError("接続できませんでした (connect timeout): AA")), &H3},
        {make(BleError("Bluetooth アダプタ hci1 が取り外されました (adapter hci1 was removed)")),
         &H3},
        {make(BleError("(held connected by another program)")), &H3},
        {make(DfuError("ブートローダが見つかりませんでした")), &H2},
        {make(DfuError("ブートローダに DFU 特性が見つかりません。")), &H2},
    };
    for (const auto& [e, hint] : table) {
        std::string what;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            what = x.what();
        }
        EXPECT_EQ(error_recovery_hint(error_value(e)), *hint) << what;
    }
}

// The image a package of several failed on leads the hint; it comes from the error, not from
// the message's prefix.
TEST(DfuRecoveryHint, TheImageLeadsTheHint) {
    const ErrorValue named = error_value(make(
        on_image(DfuError("[イメージ 1/2 SD+BL] 受信通知(PRN)がタイムアウトしました。"), "SD+BL")));
    EXPECT_EQ(named.image, "SD+BL");
    EXPECT_EQ(error_recovery_hint(named), "SD+BL の書き込みで失敗しました。" + H2);
    EXPECT_EQ(error_recovery_hint(error_value(make(DfuError("[イメージ 1/2 SD+BL] x")))), H2);
    // A lost link and a value read back through TaskFailed keep it.
    const ErrorValue lost =
        error_value(make(LinkLostError(error_value(make(on_image(BleError("lost"), "SD"))),
                                       ble::BleDevice{"DfuTarg", "C4:7A:1E:05:22:0B"})));
    EXPECT_EQ(lost.image, "SD");
    EXPECT_EQ(lost.kind, ErrorKind::ble);
    EXPECT_EQ(error_value(make(TaskFailed(named))), named);
}

// The kind and the cause choose the hint; a refused DFU request counts under the DFU client's
// kind alone.
TEST(DfuRecoveryHint, KindAndCauseTable) {
    const DfuResult refused{0x04, 0x0B, 0x06}, failed{0x04, 0x0A, std::nullopt};
    struct Case {
        ErrorKind kind;
        ErrorCause cause;
        std::optional<DfuResult> result;
        const std::string* hint;
    };
    const Case table[] = {
        {ErrorKind::dfu, ErrorCause::none, refused, &H_REFUSED},
        {ErrorKind::dfu, ErrorCause::bootloader_unheard, refused, &H_REFUSED},
        {ErrorKind::dfu, ErrorCause::none, failed, &H2},
        {ErrorKind::ble, ErrorCause::none, refused, &H3},
        {ErrorKind::runtime, ErrorCause::package_unfit, std::nullopt, &H_PACKAGE},
        {ErrorKind::ble, ErrorCause::adapter_removed, std::nullopt, &H_ADAPTER},
        {ErrorKind::dfu, ErrorCause::adapter_removed, std::nullopt, &H_ADAPTER},
        {ErrorKind::ble, ErrorCause::adapter_off, std::nullopt, &H_ADAPTER_OFF},
        {ErrorKind::ble, ErrorCause::held_elsewhere, std::nullopt, &H_HELD},
        {ErrorKind::dfu, ErrorCause::bootloader_unheard, std::nullopt, &H_WAIT},
        {ErrorKind::ble, ErrorCause::bootloader_unheard, std::nullopt, &H1},
        {ErrorKind::runtime, ErrorCause::bootloader, std::nullopt, &H1},
        {ErrorKind::dfu, ErrorCause::bootloader, std::nullopt, &H1},
        {ErrorKind::dfu, ErrorCause::none, std::nullopt, &H2},
        {ErrorKind::ble, ErrorCause::connect_timeout, std::nullopt, &H2},
        {ErrorKind::runtime, ErrorCause::connect_timeout, std::nullopt, &H2},
        {ErrorKind::ble, ErrorCause::none, std::nullopt, &H3},
        {ErrorKind::cancelled, ErrorCause::none, std::nullopt, &H4},
        {ErrorKind::command, ErrorCause::none, std::nullopt, &H4},
        {ErrorKind::system, ErrorCause::none, std::nullopt, &H4},
        {ErrorKind::runtime, ErrorCause::none, std::nullopt, &H4},
        {ErrorKind::none, ErrorCause::none, std::nullopt, &H4},
    };
    for (const auto& c : table)
        EXPECT_EQ(recovery_hint_for(c.kind, c.cause, c.result), *c.hint)
            << kind_name(c.kind) << " cause " << static_cast<int>(c.cause);
}

// The package hint comes from the error's kind and the bootloader's result alone: the same
// text without the result, or the result under another kind, keeps the rules above.
TEST(DfuRecoveryHint, RefusedPackageByKindAndResult) {
    const std::string text = "DFU エラー op=0x04 result=EXTENDED_ERROR ext=0x06";
    const auto dfu = [&](std::uint8_t result, std::optional<std::uint8_t> ext) {
        return hint_value(ErrorKind::dfu, text, DfuResult{0x04, result, ext});
    };
    struct Case {
        const char* what;
        ErrorValue error;
        const std::string* hint;
    };
    const ErrorValue ble_with_result =
        hint_value(ErrorKind::ble, "link lost", DfuResult{0x04, 0x0B, 0x06});
    const ErrorValue no_result = hint_value(ErrorKind::dfu, text);
    const Case table[] = {
        {"older version", dfu(0x0B, 0x05), &H_REFUSED},
        {"other hardware", dfu(0x0B, 0x06), &H_REFUSED},
        {"other SoftDevice", dfu(0x0B, 0x07), &H_REFUSED},
        {"no signature", dfu(0x0B, 0x08), &H_REFUSED},
        {"hash does not match", dfu(0x0B, 0x0C), &H_REFUSED},
        {"init packet invalid", dfu(0x0B, 0x04), &H_REFUSED},
        {"no room", dfu(0x0B, 0x0D), &H_REFUSED},
        {"object too large", dfu(0x04, std::nullopt), &H_REFUSED},
        {"unsupported type", dfu(0x07, std::nullopt), &H_REFUSED},
        // what a fresh start can still mend
        {"not permitted", dfu(0x08, std::nullopt), &H2},
        {"operation failed", dfu(0x0A, std::nullopt), &H2},
        // an Execute answered INVALID_OBJECT: an image its post-validation refuses
        {"image refused at its Execute", dfu(0x05, std::nullopt), &H_REFUSED},
        {"invalid object of another request",
         hint_value(ErrorKind::dfu, text, DfuResult{0x06, 0x05, std::nullopt}), &H2},
        {"extended error 0x01", dfu(0x0B, 0x01), &H2},
        {"extended error 0x0e", dfu(0x0B, 0x0E), &H2},
        {"extended error without its code", dfu(0x0B, std::nullopt), &H2},
        {"the refusal's text alone", no_result, &H2},
        {"a result under another kind", ble_with_result, &H3},
    };
    for (const auto& c : table) {
        EXPECT_EQ(error_recovery_hint(c.error), *c.hint) << c.what;
        EXPECT_EQ(c.error.package_rejected(), c.hint == &H_REFUSED) << c.what;
    }
    EXPECT_EQ(recovery_hint_for(ErrorKind::dfu, ErrorCause::bootloader_unheard,
                                DfuResult{0x04, 0x0B, 0x06}),
              H_REFUSED);
    EXPECT_EQ(package_hint(), H_PACKAGE);
}

// The result travels with the error: from the DfuError to its value and through a TaskFailed.
TEST(DfuRecoveryHint, ResultCrossesAsAValue) {
    const DfuResult hw{0x04, 0x0B, 0x06};
    const ErrorValue v = flash_error_value(make(DfuError("refused", hw)));
    EXPECT_EQ(v.dfu_result, hw);
    EXPECT_TRUE(v.package_rejected());
    EXPECT_EQ(v.hint, H_REFUSED);
    try {
        throw TaskFailed(v);
    } catch (const TaskFailed& e) {
        EXPECT_EQ(e.value(), v);
    }
    EXPECT_FALSE(flash_error_value(make(DfuError("plain"))).dfu_result);
    EXPECT_FALSE(flash_error_value(make(BleError("lost"))).dfu_result);
}

// What the CLI's thrower knows picks its hint; the window's hint for the same error stays the
// one it had (the facts only the CLI tells apart fall to the window's hint of their kind).
TEST(DfuRecoveryHint, TheCliHintFollowsTheFactsAndTheWindowKeepsItsOwn) {
    struct Case {
        const char* what;
        ErrorKind kind;
        ErrorCause cause;
        Advice advice;
        const std::string* window;
    };
    const Case table[] = {
        {"a missing package file", ErrorKind::dfu, ErrorCause::file, Advice::file, &H_PACKAGE},
        {"a file that is no package", ErrorKind::dfu, ErrorCause::package_invalid,
         Advice::package_invalid, &H_PACKAGE},
        {"a package too large for the band", ErrorKind::dfu, ErrorCause::package_unfit,
         Advice::package_refused, &H_PACKAGE},
        {"a band not heard", ErrorKind::ble, ErrorCause::not_found, Advice::not_found, &H3},
        {"a band in its bootloader", ErrorKind::ble, ErrorCause::in_bootloader,
         Advice::in_bootloader, &H3},
        {"no such adapter", ErrorKind::ble, ErrorCause::adapter_unknown, Advice::adapter_unknown,
         &H3},
        {"no system bus", ErrorKind::ble, ErrorCause::station, Advice::station, &H3},
        {"a connect timeout", ErrorKind::ble, ErrorCause::connect_timeout, Advice::connect_timeout,
         &H2},
        {"a DFU failure", ErrorKind::dfu, ErrorCause::none, Advice::power_cycle, &H2},
        {"a lost link", ErrorKind::ble, ErrorCause::none, Advice::link, &H3},
        {"a cancellation", ErrorKind::cancelled, ErrorCause::none, Advice::cancelled, &H4},
        {"a report file", ErrorKind::runtime, ErrorCause::file, Advice::file, &H_PACKAGE},
        {"an unknown outcome", ErrorKind::dfu, ErrorCause::outcome_unknown, Advice::outcome_unknown,
         &H_UNKNOWN},
        {"a database of records", ErrorKind::runtime, ErrorCause::record_store,
         Advice::record_store, &H4},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(advice_for(c.kind, c.cause), c.advice);
        EXPECT_EQ(recovery_hint_for(c.kind, c.cause), *c.window);
    }
    // The CLI's hints name its commands, never the window's steps; a cancellation has none.
    for (int a = 0; a <= static_cast<int>(Advice::general); ++a) {
        const std::string cli = cli_hint(static_cast<Advice>(a));
        SCOPED_TRACE(cli);
        EXPECT_FALSE(window_hint(static_cast<Advice>(a)).empty());
        EXPECT_EQ(cli.empty(), static_cast<Advice>(a) == Advice::cancelled);
        for (const char* step : {"①", "②", "③", "④", "『スキャン』"})
            EXPECT_EQ(cli.find(step), std::string::npos) << step;
    }
    EXPECT_NE(cli_hint(Advice::station).find("solmara-cli doctor"), std::string::npos);
    // A refusal by the band's bootloader tells where the band stands, in both.
    EXPECT_EQ(cli_hint(Advice::refused_by_band),
              cli_hint(Advice::package_refused) + refused_band_state());
    EXPECT_NE(cli_hint(Advice::not_found).find("solmara-cli scan"), std::string::npos);
    EXPECT_NE(cli_hint(Advice::adapter_unknown).find("--adapter"), std::string::npos);
    // A band in its application whose connection timed out is not told to pick DfuTarg.
    EXPECT_EQ(cli_hint(Advice::connect_timeout).find("DfuTarg"), std::string::npos);
    // Text-only errors: the same probe as the window's, in the CLI's words.
    EXPECT_EQ(cli_recovery_hint(hint_value(ErrorKind::runtime, "device AA was not found")),
              cli_hint(Advice::link));
    EXPECT_EQ(cli_recovery_hint(hint_value(ErrorKind::runtime, "DFUTARG gone")),
              cli_hint(Advice::bootloader));
    // The image of a package of several leads both.
    ErrorValue named = hint_value(ErrorKind::dfu, "x");
    named.image = "SD+BL";
    EXPECT_EQ(cli_recovery_hint(named),
              "SD+BL の書き込みで失敗しました。" + cli_hint(Advice::power_cycle));
    ErrorValue cancelled = hint_value(ErrorKind::cancelled, "");
    cancelled.image = "SD+BL";
    EXPECT_EQ(cli_recovery_hint(cancelled), "");
}

}  // namespace dfu_recovery_hint_test
}  // namespace slm::dfu
