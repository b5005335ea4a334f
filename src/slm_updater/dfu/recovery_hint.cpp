#include "slm_updater/dfu/recovery_hint.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string_view>

#include "slm_updater/errors.hpp"

namespace slm::dfu {

namespace {

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return contains(hay, n); });
}

// ASCII lower case; other bytes (UTF-8 sequences) stay as they are.
std::string ascii_lower(std::string s) {
    for (auto& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// The DFU client's message when the band's bootloader was not heard after the entry.
constexpr std::string_view kBootloaderMissing = "ブートローダが見つかりませんでした";

}  // namespace

std::string package_hint() {
    return "このパッケージはこのデバイスには書き込めません。②で別のパッケージを選んでから、"
           "再度書き込んでください。";
}

std::string recovery_hint_for(const std::string& kind, const std::string& message, bool is_dfu,
                              bool is_ble, bool package_rejected) {
    if (package_rejected) return package_hint();
    const std::string probe = ascii_lower(kind + ": " + message);
    if (contains(probe, "adapter") && contains(probe, "was removed"))
        return "Bluetooth アダプタを挿し直してから、失敗したバンドを再度書き込んでください。";
    // Before the bootloader's rule: the device held may be a bootloader.
    if (contains(probe, "held connected by another program"))
        return "別のプログラムがこのデバイスに接続しています。そのプログラムを終了するか、"
               "bluetoothctl disconnect (デバイスのアドレス) で切断してから、③『スキャン』で"
               "再スキャンして書き込み直してください。";
    // The band may wait unheard in its bootloader until its inactivity timer resets it.
    if (is_dfu && message.starts_with(kBootloaderMissing))
        return "バンドは約 2 分以内に自動で再起動します。"
               "その間は USB 給電のまま電源を切らずに待ち、"
               "③『スキャン』で DfuTarg が出ればそれを、"
               "出なければ再起動後の Solmara を選んで再度書き込んでください。";
    if (contains(message, "ブートローダ") || contains_any(probe, {"dfutarg", "bootloader"}))
        return "数秒待ってから③『スキャン』を押し、一覧から DfuTarg "
               "を選んで再度書き込んでください。";
    if (is_dfu || contains_any(probe, {"crc", "timeout", "dfu"}) ||
        contains(message, "タイムアウト"))
        return "デバイスの電源を入れ直し (USB 給電)、③『スキャン』で DfuTarg "
               "を選んで再度書き込んでください。";
    if (is_ble || contains_any(probe, {"connect", "disconnect", "notconnected", "gatt", "not found",
                                       "device"}))
        return "通信範囲と電源を確認し、③『スキャン』で再スキャンしてから接続し直してください。";
    return "電源とケーブル(USB 給電)を確認のうえ、③再スキャン→④書き込みをやり直してください。"
           "改善しない場合はログを添えてご連絡ください。";
}

std::string error_recovery_hint(const ErrorValue& error) {
    try {
        const std::string kind = error.kind.empty() ? "RuntimeError" : error.kind;
        // A package of several images names the one that failed: "[イメージ 1/2 SD+BL] …".
        std::string message = error.message, image;
        if (message.starts_with("[イメージ ")) {
            if (const auto end = message.find("] "); end != std::string::npos) {
                const auto label = message.find(' ', message.find('/'));
                image = message.substr(label + 1, end - label - 1);
                message.erase(0, end + 2);
            }
        }
        const std::string hint = recovery_hint_for(kind, message, kind == "DfuError",
                                                   kind == "BleError", error.package_rejected());
        if (image.empty()) return hint;
        return image + " の書き込みで失敗しました。" + hint;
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
