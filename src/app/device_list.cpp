// The device step: scanning, the device list, its selection and the name cache.
#include <algorithm>

#include "app/app.hpp"
#include "slm_updater/errors.hpp"

namespace slm::app {

std::string scan_failure_hint() {
#if defined(_WIN32)
    return "Windows の設定で Bluetooth がオンになっているか確認してください\n"
           "(設定 > Bluetooth とデバイス)。PC に Bluetooth アダプタが\n"
           "搭載・有効化されているかも確認してください。";
#elif defined(__APPLE__)
    return "macOS の Bluetooth 権限を確認してください (システム設定 > プライバシーとセキュリティ > "
           "Bluetooth)。";
#else
    return "Bluetooth がオンになっているか確認してください (bluetoothd が動作しているか、rfkill "
           "でブロックされていないか)。";
#endif
}

void App::_on_scan() {
    if (busy) return;
    _set_busy(true);
    log("BLE スキャン中 …");
    TaskHandle h = worker->submit([c = central] { return scan_devices(*c, 6.0); });
    _arm_watch(h, "scan", 30);
    _when_done(h, [this](const TaskHandle& done) { _on_scan_done(done); });
}

void App::_on_scan_done(const TaskHandle& handle) {
    _set_busy(false);
    if (const auto error = handle.error()) {
        const std::string err = error->message;
        log("❌ スキャン失敗: " + err);
        show_error("スキャン失敗", err + "\n\n" + scan_failure_hint());
        return;
    }
    auto found = handle.result<std::vector<DeviceEntry>>();
    devices = std::move(_normalize_devices(found));
    _render_device_list();
    log(std::to_string(devices.size()) +
        " 台見つかりました。リストから Q7K-05-M220 (Solmara 本体) を選択してください。");
    if (std::any_of(devices.begin(), devices.end(), [](const DeviceEntry& e) { return e.is_dfu; }))
        log("[DFUモード] のデバイスがあります。復旧書き込みの場合はそれを選択してください");
    _on_dev_select();
}

std::vector<DeviceEntry>& App::_normalize_devices(std::vector<DeviceEntry>& entries) {
    for (auto& e : entries) {
        if (!e.name.empty() && e.name != NO_NAME) {
            _name_cache[e.address] = e.name;
        } else if (auto it = _name_cache.find(e.address); it != _name_cache.end()) {
            e.name = it->second;
        }
    }
    return entries;
}

void App::_render_device_list() {
    tcl_.call({dev_list, "delete", 0, "end"});
    for (const auto& e : devices) tcl_.call({dev_list, "insert", "end", device_line(e)});
}

void App::_on_dev_select() {
    std::string text = "選択中: (なし)";
    const std::string sel = tcl_.call({dev_list, "curselection"});
    if (!sel.empty()) {
        const size_t i = std::stoul(sel);
        if (i < devices.size()) {
            const DeviceEntry& e = devices[i];
            text = "選択中: " + std::string(e.is_dfu ? "[DFUモード] " : "") + e.name + " (" +
                   e.address + ")";
        }
    }
    tcl_.set_var(sel_dev_var, text);
    _update_flash_button();
}

}  // namespace slm::app
