#include "app/device_list.hpp"

#include <algorithm>

#include "slm_updater/config.hpp"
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

DeviceList::DeviceList(Shell& shell_, const std::string& column) : shell(shell_) {
    auto& tcl = shell.tcl();
    frame_ =
        make_step_frame(tcl, column, "dev", "③ Bluetooth デバイス (Q7K-05-M220 = Solmara を選択)");
    const std::string& dev = frame_;
    const std::string drow = make_step_row(tcl, dev);
    btn_scan = drow + ".scan";
    tcl.call({"ttk::button", btn_scan, "-text", "スキャン", "-command",
              shell.command("on_scan", [this] { _on_scan(); })});
    tcl.call({"ttk::label", drow + ".hint", "-text", "(電源を入れて近くに置いてください)"});
    tcl.call({"pack", btn_scan, drow + ".hint", "-side", "left", "-padx", tk::list({0, 6})});
    dev_list = dev + ".list";
    tcl.call({"listbox", dev_list, "-height", 6, "-font", ui_font(), "-selectmode", "browse",
              "-exportselection", 0});
    tcl.call({"pack", dev_list, "-side", "top", "-fill", "both", "-expand", 1, "-pady",
              tk::list({4, 2})});
    tcl.call({"bind", dev_list, "<<ListboxSelect>>",
              shell.command("on_dev_select", [this] { _on_dev_select(); })});
    sel_dev_var = "slm_sel_dev_var";
    make_var_label(tcl, dev + ".sel", sel_dev_var, "選択中: (なし)", config::ACCENT, ui_font());
}

std::optional<DeviceEntry> DeviceList::selected() const {
    const std::string sel = shell.tcl().call({dev_list, "curselection"});
    if (sel.empty()) return std::nullopt;
    const std::size_t i = std::stoul(sel);
    if (i >= devices.size()) return std::nullopt;
    return devices[i];
}

std::string held_device_text(const DeviceEntry& e) {
    return e.name + " (" + e.address +
           ") は別のプログラムが接続中です。そのプログラムを終了するか、ターミナルで "
           "bluetoothctl disconnect " +
           e.address + " を実行して切断してから、もう一度③『スキャン』してください。";
}

void DeviceList::show_scan(std::vector<DeviceEntry> found) {
    devices = std::move(_normalize_devices(found));
    _render_device_list();
    _on_dev_select();
    // No scan hears a device held for another program: it is named with what frees it.
    for (const auto& e : devices)
        if (e.held) shell.log("⚠ " + held_device_text(e));
}

void DeviceList::select(int index) {
    auto& tcl = shell.tcl();
    tcl.call({dev_list, "selection", "clear", 0, "end"});
    tcl.call({dev_list, "selection", "set", index});
    tcl.call({dev_list, "see", index});
    _on_dev_select();
}

void DeviceList::set_enabled(bool enabled) {
    shell.tcl().call({btn_scan, "state", enabled ? "!disabled" : "disabled"});
}

void DeviceList::_on_scan() {
    if (shell.busy()) return;
    shell.set_busy(true);
    shell.log("BLE スキャン中 …");
    TaskHandle h = shell.worker().submit([c = shell.central()] { return scan_devices(*c, 6.0); });
    shell.watch(h, "scan", 30);
    shell.when_done(h, [this](const TaskHandle& done) { _on_scan_done(done); });
}

void DeviceList::_on_scan_done(const TaskHandle& handle) {
    shell.set_busy(false);
    if (const auto error = handle.error()) {
        const std::string err = error->message;
        shell.log("❌ スキャン失敗: " + err);
        shell.show_error("スキャン失敗", err + "\n\n" + scan_failure_hint());
        return;
    }
    show_scan(handle.result<std::vector<DeviceEntry>>());
    shell.log(std::to_string(devices.size()) +
              " 台見つかりました。リストから Q7K-05-M220 (Solmara 本体) を選択してください。");
    if (std::any_of(devices.begin(), devices.end(), [](const DeviceEntry& e) { return e.is_dfu; }))
        shell.log("[DFUモード] のデバイスがあります。復旧書き込みの場合はそれを選択してください");
}

std::vector<DeviceEntry>& DeviceList::_normalize_devices(std::vector<DeviceEntry>& entries) {
    for (auto& e : entries) {
        if (!e.name.empty() && e.name != NO_NAME) {
            _name_cache[e.address] = e.name;
        } else if (auto it = _name_cache.find(e.address); it != _name_cache.end()) {
            e.name = it->second;
        }
    }
    return entries;
}

void DeviceList::_render_device_list() {
    shell.tcl().call({dev_list, "delete", 0, "end"});
    for (const auto& e : devices) shell.tcl().call({dev_list, "insert", "end", device_line(e)});
}

void DeviceList::_on_dev_select() {
    std::string text = "選択中: (なし)";
    const std::string sel = shell.tcl().call({dev_list, "curselection"});
    if (!sel.empty()) {
        const size_t i = std::stoul(sel);
        if (i < devices.size()) {
            const DeviceEntry& e = devices[i];
            text = "選択中: " +
                   std::string(e.held     ? "[他のプログラムが接続中] "
                               : e.is_dfu ? "[DFUモード] "
                                          : "") +
                   e.name + " (" + e.address + ")";
        }
    }
    shell.tcl().set_var(sel_dev_var, text);
    shell.refresh_flash_button();
}

}  // namespace slm::app
