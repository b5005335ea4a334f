// The data monitor step: starting the live view in the side panel for the selected band.
#include "app/app.hpp"
#include "app/data_panel.hpp"

namespace slm::app {

bool App::_data_monitor_running() const {
    return data_panel && data_panel->running();
}

void App::_stop_data_monitor() {
    if (data_panel && data_panel->running()) data_panel->stop();
}

void App::_open_data_monitor() {
    if (_verify_after_flash) {
        _pending_monitor = true;
        log("書き込み後の再スキャン待ちです。終わり次第、データモニターを自動で開始します。");
        show_info("少しお待ちください",
                  "書き込み後の再スキャンが終わったら、データモニターを自動で開始します。");
        return;
    }
    if (busy) {
        show_warning("処理中", "実行中の処理が終わってからデータモニターを開始してください。");
        return;
    }
    const std::string sel = tcl_.call({dev_list, "curselection"});
    if (sel.empty()) {
        show_warning("デバイス未選択",
                     "③でスキャンして Solmara（アプリ動作中）を選択してください。");
        return;
    }
    const std::size_t index = std::stoul(sel);
    if (index >= devices.size()) return;
    const DeviceEntry entry = devices[index];
    if (entry.is_dfu &&
        !ask_okcancel("DFUモードのデバイスです",
                      "選択中は DfuTarg(書き込みモード)です。\n"
                      "データモニターは通常の Solmara(例: Q7K-05-M220)を選んでください。\n"
                      "このまま試しますか？"))
        return;
    if (entry.is_dfu && busy) {  // started while the box was open
        show_warning("処理中", "実行中の処理が終わってからデータモニターを開始してください。");
        return;
    }
    show_side_tab("mon");
    data_panel->start(entry.device, entry.name);
}

void App::_maybe_open_data_monitor() {
    if (tcl_.call({dev_list, "curselection"}).empty()) {
        show_info("デバイス未選択",
                  "③でスキャンして通常の Solmara を選んでから、⑤『データモニターを開始』を押して"
                  "ください。");
        return;
    }
    _open_data_monitor();
}

}  // namespace slm::app
