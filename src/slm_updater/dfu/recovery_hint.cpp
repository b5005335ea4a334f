#include "slm_updater/dfu/recovery_hint.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "slm_updater/errors.hpp"

namespace slm::dfu {

namespace {

// Each step's words, the window's and the CLI's side by side. The window's are the flash's
// recovery help as the operator knows it, word for word; the CLI's name what to run or change.
struct AdviceTexts {
    Advice advice;
    const char* window;
    const char* cli;
};

constexpr const char* kWindowPackage =
    "このパッケージはこのデバイスには書き込めません。②で別のパッケージを選んでから、"
    "再度書き込んでください。";
constexpr const char* kWindowBootloader =
    "数秒待ってから③『スキャン』を押し、一覧から DfuTarg を選んで再度書き込んでください。";
constexpr const char* kWindowPowerCycle =
    "デバイスの電源を入れ直し (USB 給電)、③『スキャン』で DfuTarg を選んで再度書き込んでください。";
constexpr const char* kWindowLink =
    "通信範囲と電源を確認し、③『スキャン』で再スキャンしてから接続し直してください。";
constexpr const char* kWindowGeneral =
    "電源とケーブル(USB 給電)を確認のうえ、③再スキャン→④書き込みをやり直してください。"
    "改善しない場合はログを添えてご連絡ください。";

constexpr const char* kBandState =
    "バンドはブートローダで待機しており、約 2 分以内に自動で再起動します。";

// A refused package's words end with where the band stands (kBandState).
constexpr AdviceTexts kAdvice[] = {
    {Advice::package_refused, kWindowPackage,
     "このパッケージはこのバンドには書き込めません。バンドに合う別のパッケージを指定して "
     "flash をやり直してください (solmara-cli check でパッケージの中身を確認できます)。"},
    {Advice::refused_by_band,
     "このパッケージはこのデバイスには書き込めません。②で別のパッケージを選んでから、"
     "再度書き込んでください。バンドはブートローダで待機しており、約 2 分以内に自動で再起動"
     "します。",
     "このパッケージはこのバンドには書き込めません。バンドに合う別のパッケージを指定して "
     "flash をやり直してください (solmara-cli check でパッケージの中身を確認できます)。"
     "バンドはブートローダで待機しており、約 2 分以内に自動で再起動します。"},
    {Advice::outcome_unknown,
     "バンドがこのイメージを適用したかは確認できませんでした。同じパッケージをもう一度書き込むと"
     "確かめられます (適用済みのイメージは飛ばされます)。",
     "バンドがこのイメージを適用したかは確認できませんでした。同じ flash コマンドをもう一度実行"
     "すると確かめられます (適用済みのイメージは飛ばされます)。"},
    {Advice::package_invalid, kWindowPackage,
     "このファイルは DFU パッケージとして読めません。Nordic の DFU パッケージ (nrfutil pkg "
     "generate で作った .zip) を指定し、solmara-cli check で検証OKになることを確かめてください。"},
    {Advice::file, kWindowPackage,
     "ファイルが見つからないか、開けません。パス、フォルダと権限を確かめてから (ls -l "
     "で確認できます)、同じコマンドをもう一度実行してください。"},
    {Advice::adapter_removed,
     "Bluetooth アダプタを挿し直してから、失敗したバンドを再度書き込んでください。",
     "Bluetooth アダプタを挿し直し、solmara-cli doctor で使えることを確かめてから、失敗した"
     "バンドに同じコマンドをもう一度実行してください。"},
    {Advice::adapter_off,
     "Bluetooth アダプタの電源が切れました。アダプタの電源を入れてから③『スキャン』を押し、"
     "DfuTarg が出ればそれを、出なければ Solmara を選んで再度書き込んでください。",
     "Bluetooth アダプタの電源が切れました。アダプタの電源を入れ、solmara-cli doctor で"
     "使えることを確かめてから、失敗したバンドに同じコマンドをもう一度実行してください "
     "(ブートローダで待機中のバンドにもそのまま書き込みます)。"},
    {Advice::adapter_unknown, kWindowLink,
     "--adapter にはこのステーションにあるアダプタの名前 (hci0 など。solmara-cli doctor "
     "が一覧します) を指定するか、--adapter を外して既定のアダプタを使ってください。"},
    {Advice::station, kWindowLink,
     "このステーションの Bluetooth が使えません。solmara-cli doctor で原因と対処を確かめてから、"
     "同じコマンドをもう一度実行してください。"},
    {Advice::record_store, kWindowGeneral,
     "記録先のデータベースに届きません。サーバが動いているか、URL (ホスト、ポート、データベース"
     "名、ユーザ) と権限を確かめてから (psql に同じ URL を渡すと接続を試せます)、同じコマンドを"
     "もう一度実行してください。"},
    {Advice::held,
     "別のプログラムがこのデバイスに接続しています。そのプログラムを終了するか、"
     "bluetoothctl disconnect (デバイスのアドレス) で切断してから、③『スキャン』で"
     "再スキャンして書き込み直してください。",
     "別のプログラムがこのデバイスに接続しています。そのプログラムを終了するか、"
     "bluetoothctl disconnect (デバイスのアドレス) で切断してから、同じコマンドをもう一度"
     "実行してください。"},
    {Advice::wait_reset,
     "バンドは約 2 分以内に自動で再起動します。その間は USB 給電のまま電源を切らずに待ち、"
     "③『スキャン』で DfuTarg が出ればそれを、出なければ再起動後の Solmara "
     "を選んで再度書き込んでください。",
     "バンドは約 2 分以内に自動で再起動します。その間は USB 給電のまま電源を切らずに待ち、"
     "同じ flash コマンドをもう一度実行してください (ブートローダで待機中のバンドにも、"
     "再起動後のバンドにも書き込みます)。"},
    {Advice::bootloader, kWindowBootloader,
     "数秒待ってから同じ flash コマンドをもう一度実行してください (ブートローダで待機中の"
     "バンド (DfuTarg) にそのまま書き込みます)。"},
    {Advice::power_cycle, kWindowPowerCycle,
     "バンドの電源を入れ直し (USB 給電)、同じ flash コマンドをもう一度実行してください "
     "(ブートローダで待機中のバンドにもそのまま書き込みます)。"},
    {Advice::connect_timeout, kWindowPowerCycle,
     "バンドの電源と通信範囲を確かめ、同じコマンドをもう一度実行してください "
     "(solmara-cli scan でバンドが聞こえるか確認できます)。"},
    {Advice::not_found, kWindowLink,
     "バンドが聞こえませんでした。電源と通信範囲を確かめ、solmara-cli scan で一覧に出ること "
     "(--device を付けたときはそのアドレス) を確認してから、同じコマンドをもう一度実行して"
     "ください。"},
    {Advice::in_bootloader, kWindowLink,
     "solmara-cli flash PACKAGE --device (バンドのアドレス) でバンドを書き込むと、"
     "バンドはアプリケーションに戻り、このコマンドが使えるようになります。"},
    {Advice::link, kWindowLink, "通信範囲と電源を確認し、同じコマンドをもう一度実行してください。"},
    {Advice::cancelled, kWindowGeneral, ""},
    {Advice::general, kWindowGeneral,
     "同じコマンドをもう一度実行してください。改善しない場合は solmara-cli doctor "
     "の結果とログを添えてご連絡ください。"},
};

const AdviceTexts& texts(Advice advice) {
    for (const auto& t : kAdvice)
        if (t.advice == advice) return t;
    return kAdvice[std::size(kAdvice) - 1];
}

bool has_text(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

bool has_any_text(std::string_view hay, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return has_text(hay, n); });
}

// ASCII lower case; other bytes (UTF-8 sequences) stay as they are.
std::string ascii_lower(std::string s) {
    for (auto& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// An error that knows no more than its text: a platform's or a library's, or the system's
// generic kind thrown without a cause.
bool text_only(const ErrorValue& e) {
    return (e.kind == ErrorKind::runtime || e.kind == ErrorKind::system) &&
           e.cause == ErrorCause::none && !e.dfu_result;
}

// `hint` led by the image of a package of several that the failure interrupted.
std::string on_image(const ErrorValue& error, const std::string& hint) {
    if (error.image.empty() || hint.empty()) return hint;
    return error.image + " の書き込みで失敗しました。" + hint;
}

}  // namespace

Advice advice_for(ErrorKind kind, ErrorCause cause, const std::optional<DfuResult>& result) {
    if (kind == ErrorKind::dfu && result && result->refuses_package())
        return Advice::refused_by_band;
    switch (cause) {
        case ErrorCause::outcome_unknown:
            return Advice::outcome_unknown;
        case ErrorCause::package_unfit:
            return Advice::package_refused;
        case ErrorCause::package_invalid:
            return Advice::package_invalid;
        case ErrorCause::file:
            return Advice::file;
        case ErrorCause::adapter_removed:
            return Advice::adapter_removed;
        case ErrorCause::adapter_off:
            return Advice::adapter_off;
        case ErrorCause::adapter_unknown:
            return Advice::adapter_unknown;
        case ErrorCause::station:
            return Advice::station;
        case ErrorCause::record_store:
            return Advice::record_store;
        // Before the bootloader's rule: the device held may be a bootloader.
        case ErrorCause::held_elsewhere:
            return Advice::held;
        // The band may wait unheard in its bootloader until its inactivity timer resets it:
        // only the DFU client's own error knows that it asked the band into it.
        case ErrorCause::bootloader_unheard:
            return kind == ErrorKind::dfu ? Advice::wait_reset : Advice::bootloader;
        case ErrorCause::bootloader:
            return Advice::bootloader;
        case ErrorCause::connect_timeout:
            return Advice::connect_timeout;
        case ErrorCause::not_found:
            return Advice::not_found;
        case ErrorCause::in_bootloader:
            return Advice::in_bootloader;
        case ErrorCause::none:
            break;
    }
    if (kind == ErrorKind::dfu) return Advice::power_cycle;
    if (kind == ErrorKind::ble) return Advice::link;
    if (kind == ErrorKind::cancelled) return Advice::cancelled;
    return Advice::general;
}

Advice text_only_advice(ErrorKind kind, const std::string& message) {
    const std::string probe = ascii_lower(std::string(kind_name(kind)) + ": " + message);
    if (has_text(message, "ブートローダ") || has_any_text(probe, {"dfutarg", "bootloader"}))
        return Advice::bootloader;
    if (has_any_text(probe, {"crc", "timeout", "dfu"}) || has_text(message, "タイムアウト"))
        return Advice::power_cycle;
    if (has_any_text(probe,
                     {"connect", "disconnect", "notconnected", "gatt", "not found", "device"}))
        return Advice::link;
    return advice_for(kind, ErrorCause::none);
}

Advice error_advice(const ErrorValue& error) {
    return text_only(error) ? text_only_advice(error.kind, error.message)
                            : advice_for(error.kind, error.cause, error.dfu_result);
}

std::string window_hint(Advice advice) {
    return texts(advice).window;
}

std::string cli_hint(Advice advice) {
    return texts(advice).cli;
}

std::string package_hint() {
    return window_hint(Advice::package_refused);
}

std::string refused_band_state() {
    return kBandState;
}

std::string recovery_hint_for(ErrorKind kind, ErrorCause cause,
                              const std::optional<DfuResult>& result) {
    return window_hint(advice_for(kind, cause, result));
}

std::string text_only_hint(ErrorKind kind, const std::string& message) {
    return window_hint(text_only_advice(kind, message));
}

std::string error_recovery_hint(const ErrorValue& error) {
    try {
        return on_image(error, window_hint(error_advice(error)));
    } catch (...) {
        return {};
    }
}

std::string cli_recovery_hint(const ErrorValue& error) {
    try {
        return on_image(error, cli_hint(error_advice(error)));
    } catch (...) {
        return {};
    }
}

ErrorValue flash_error_value(std::exception_ptr e) {
    ErrorValue v = error_value(e);
    if (e) v.hint = error_recovery_hint(v);
    return v;
}

}  // namespace slm::dfu
