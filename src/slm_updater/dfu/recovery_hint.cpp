#include "slm_updater/dfu/recovery_hint.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "slm_updater/errors.hpp"

namespace slm::dfu {

namespace {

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

}  // namespace

std::string package_hint() {
    return "このパッケージはこのデバイスには書き込めません。②で別のパッケージを選んでから、"
           "再度書き込んでください。";
}

std::string refused_band_state() {
    return "バンドはブートローダで待機しており、約 2 分以内に自動で再起動します。";
}

std::string recovery_hint_for(ErrorKind kind, ErrorCause cause,
                              const std::optional<DfuResult>& result) {
    // Refused by the band's bootloader, which stays waiting until its inactivity timer.
    if (kind == ErrorKind::dfu && result && result->refuses_package())
        return package_hint() + refused_band_state();
    if (cause == ErrorCause::package_unfit) return package_hint();
    switch (cause) {
        case ErrorCause::outcome_unknown:
            return "バンドがこのイメージを適用したかは確認できませんでした。"
                   "同じパッケージをもう一度書き込むと確かめられます (適用済みのイメージは"
                   "飛ばされます)。";
        case ErrorCause::adapter_removed:
            return "Bluetooth アダプタを挿し直してから、失敗したバンドを再度書き込んでください。";
        // Before the bootloader's rule: the device held may be a bootloader.
        case ErrorCause::held_elsewhere:
            return "別のプログラムがこのデバイスに接続しています。そのプログラムを終了するか、"
                   "bluetoothctl disconnect (デバイスのアドレス) で切断してから、③『スキャン』で"
                   "再スキャンして書き込み直してください。";
        // The band may wait unheard in its bootloader until its inactivity timer resets it:
        // only the DFU client's own error knows that it asked the band into it.
        case ErrorCause::bootloader_unheard:
            if (kind == ErrorKind::dfu)
                return "バンドは約 2 分以内に自動で再起動します。"
                       "その間は USB 給電のまま電源を切らずに待ち、"
                       "③『スキャン』で DfuTarg が出ればそれを、"
                       "出なければ再起動後の Solmara を選んで再度書き込んでください。";
            [[fallthrough]];
        case ErrorCause::bootloader:
            return "数秒待ってから③『スキャン』を押し、一覧から DfuTarg "
                   "を選んで再度書き込んでください。";
        case ErrorCause::none:
        case ErrorCause::connect_timeout:
        case ErrorCause::package_unfit:
            break;
    }
    if (kind == ErrorKind::dfu || cause == ErrorCause::connect_timeout)
        return "デバイスの電源を入れ直し (USB 給電)、③『スキャン』で DfuTarg "
               "を選んで再度書き込んでください。";
    if (kind == ErrorKind::ble)
        return "通信範囲と電源を確認し、③『スキャン』で再スキャンしてから接続し直してください。";
    return "電源とケーブル(USB 給電)を確認のうえ、③再スキャン→④書き込みをやり直してください。"
           "改善しない場合はログを添えてご連絡ください。";
}

std::string text_only_hint(ErrorKind kind, const std::string& message) {
    const std::string probe = ascii_lower(std::string(kind_name(kind)) + ": " + message);
    if (has_text(message, "ブートローダ") || has_any_text(probe, {"dfutarg", "bootloader"}))
        return recovery_hint_for(ErrorKind::runtime, ErrorCause::bootloader);
    if (has_any_text(probe, {"crc", "timeout", "dfu"}) || has_text(message, "タイムアウト"))
        return recovery_hint_for(ErrorKind::dfu, ErrorCause::none);
    if (has_any_text(probe,
                     {"connect", "disconnect", "notconnected", "gatt", "not found", "device"}))
        return recovery_hint_for(ErrorKind::ble, ErrorCause::none);
    return recovery_hint_for(kind, ErrorCause::none);
}

std::string error_recovery_hint(const ErrorValue& error) {
    try {
        const std::string hint = text_only(error)
                                     ? text_only_hint(error.kind, error.message)
                                     : recovery_hint_for(error.kind, error.cause, error.dfu_result);
        if (error.image.empty()) return hint;
        return error.image + " の書き込みで失敗しました。" + hint;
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
