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

DeviceList::DeviceList(Services& services, WindowModel& model, const std::string& column)
    : services_(services), model_(model) {
    auto& tcl = services_.tcl();
    model_.answer_devices(
        {[this](std::vector<dfu::DeviceEntry> found) { show_scan(std::move(found)); },
         [this](int index) { select(index); }});
    model_.listen(Change::busy,
                  [this] { services_.ui([this, flag = model_.busy()] { set_enabled(!flag); }); });
    const std::string dev =
        make_step_frame(tcl, column, "dev", "③ Bluetooth デバイス (Q7K-05-M220 = Solmara を選択)");
    const std::string drow = make_step_row(tcl, dev);
    btn_scan_ = drow + ".scan";
    tcl.call({"ttk::button", btn_scan_, "-text", "スキャン", "-command",
              services_.command("on_scan", [this] { _on_scan(); })});
    tcl.call({"ttk::label", drow + ".hint", "-text", "(電源を入れて近くに置いてください)"});
    tcl.call({"pack", btn_scan_, drow + ".hint", "-side", "left", "-padx", tk::list({0, 6})});
    dev_list_ = dev + ".list";
    tcl.call({"listbox", dev_list_, "-height", LIST_ROWS, "-font", ui_font(), "-selectmode",
              "browse", "-exportselection", 0});
    tcl.call({"pack", dev_list_, "-side", "top", "-fill", "both", "-expand", 1, "-pady",
              tk::list({4, 2})});
    tcl.call({"bind", dev_list_, "<<ListboxSelect>>",
              services_.command("on_dev_select", [this] { _on_dev_select(); })});
    sel_dev_var_ = "slm_sel_dev_var";
    make_var_label(services_, dev + ".sel", sel_dev_var_, "選択中: (なし)", config::ACCENT,
                   ui_font());
}

bool DeviceList::fit_rows(int over) {
    auto& tcl = services_.tcl();
    const int rows = std::stoi(tcl.call({dev_list_, "cget", "-height"}));
    // A row is the font's line and the selection's border above and below it.
    const int row_px =
        std::stoi(tcl.call({"font", "metrics", tcl.call({dev_list_, "cget", "-font"}), "-displayof",
                            dev_list_, "-linespace"})) +
        1 + 2 * std::stoi(tcl.call({dev_list_, "cget", "-selectborderwidth"}));
    int want = rows;
    if (over > 0) want = rows - (over + row_px - 1) / row_px;
    if (over < 0) want = rows + (-over) / row_px;
    want = std::clamp(want, MIN_LIST_ROWS, LIST_ROWS);
    if (want == rows) return false;
    tcl.call({dev_list_, "configure", "-height", want});
    return true;
}

std::string held_device_text(const dfu::DeviceEntry& e) {
    return e.name + " (" + e.address +
           ") は別のプログラムが接続中です。そのプログラムを終了するか、ターミナルで "
           "bluetoothctl disconnect " +
           e.address + " を実行して切断してから、もう一度③『スキャン』してください。";
}

void DeviceList::show_scan(std::vector<dfu::DeviceEntry> found) {
    devices_ = std::move(_normalize_devices(found));
    _render_device_list();
    _on_dev_select();
    // No scan hears a device held for another program: it is named with what frees it.
    for (const auto& e : devices_)
        if (e.held) services_.log("⚠ " + held_device_text(e));
}

void DeviceList::select(int index) {
    auto& tcl = services_.tcl();
    tcl.call({dev_list_, "selection", "clear", 0, "end"});
    tcl.call({dev_list_, "selection", "set", index});
    tcl.call({dev_list_, "see", index});
    _on_dev_select();
}

void DeviceList::set_enabled(bool enabled) {
    services_.tcl().call({btn_scan_, "state", enabled ? "!disabled" : "disabled"});
}

void DeviceList::_on_scan() {
    if (model_.busy()) return;
    model_.set_busy(true);
    services_.log("BLE スキャン中 …");
    TaskHandle h =
        services_.worker().submit([c = services_.central()] { return dfu::scan_devices(*c, 6.0); });
    services_.watch(h, WatchKind::scan, 30);
    services_.when_done(h, [this](const TaskHandle& done) { _on_scan_done(done); });
}

void DeviceList::_on_scan_done(const TaskHandle& handle) {
    model_.set_busy(false);
    if (const auto error = handle.error()) {
        const std::string err = error->message;
        services_.log("❌ スキャン失敗: " + err);
        services_.show_error("スキャン失敗", err + "\n\n" + scan_failure_hint());
        return;
    }
    show_scan(handle.result<std::vector<dfu::DeviceEntry>>());
    services_.log(std::to_string(devices_.size()) +
                  " 台見つかりました。リストから Q7K-05-M220 (Solmara 本体) を選択してください。");
    if (std::any_of(devices_.begin(), devices_.end(),
                    [](const dfu::DeviceEntry& e) { return e.is_dfu; }))
        services_.log(
            "[DFUモード] のデバイスがあります。復旧書き込みの場合はそれを選択してください");
}

std::vector<dfu::DeviceEntry>& DeviceList::_normalize_devices(
    std::vector<dfu::DeviceEntry>& entries) {
    for (auto& e : entries) {
        if (!e.name.empty() && e.name != dfu::NO_NAME) {
            name_cache_[e.address] = e.name;
        } else if (auto it = name_cache_.find(e.address); it != name_cache_.end()) {
            e.name = it->second;
        }
    }
    return entries;
}

void DeviceList::_render_device_list() {
    services_.tcl().call({dev_list_, "delete", 0, "end"});
    for (const auto& e : devices_)
        services_.tcl().call({dev_list_, "insert", "end", dfu::device_line(e)});
}

void DeviceList::_on_dev_select() {
    std::string text = "選択中: (なし)";
    std::optional<int> selection;
    const std::string sel = services_.tcl().call({dev_list_, "curselection"});
    if (!sel.empty()) {
        const size_t i = std::stoul(sel);
        if (i < devices_.size()) {
            selection = static_cast<int>(i);
            const dfu::DeviceEntry& e = devices_[i];
            text = "選択中: " +
                   std::string(e.held     ? "[他のプログラムが接続中] "
                               : e.is_dfu ? "[DFUモード] "
                                          : "") +
                   e.name + " (" + e.address + ")";
        }
    }
    services_.tcl().set_var(sel_dev_var_, text);
    model_.set_devices(devices_, selection);
}

}  // namespace slm::app
