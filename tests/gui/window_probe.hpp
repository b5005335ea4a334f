#pragma once
// The window's state as the GUI tests read and set it. A friend of the App and of every
// step: it names each step's widgets, state and handlers as the step itself does. Lives no
// longer than the App it was made for.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace slm::test {

// The data monitor's live view, as the tests read and set it.
class PanelProbe {
  public:
    explicit PanelProbe(app::DataMonitorPanel& p)
        : panel(p),
          _data(p._data),
          cmd_queue(p.cmd_queue),
          _session_open(p._session_open),
          target_var(p.target_var),
          fps_var(p.fps_var),
          rate_var(p.rate_var),
          status_var(p.status_var),
          key_rate_var(p.key_rate_var),
          sensor_var(p.sensor_var),
          count_var(p.count_var),
          canvas(p.canvas),
          raw_txt(p.raw_txt),
          btn_stop(p.btn_stop) {}

    bool running() const { return panel.running(); }
    bool transitioning() const { return panel.transitioning(); }
    void stop() { panel.stop(); }
    void _update_rates() { panel._update_rates(); }
    void _update_view() { panel._update_view(); }

  private:
    app::DataMonitorPanel& panel;

  public:
    std::shared_ptr<app::MonitorData>& _data;
    std::shared_ptr<monitor::CommandQueue>& cmd_queue;
    bool& _session_open;
    std::string &target_var, &fps_var, &rate_var, &status_var, &key_rate_var, &sensor_var,
        &count_var;
    std::string &canvas, &raw_txt, &btn_stop;
};

class WindowProbe {
  public:
    explicit WindowProbe(app::App& a)
        : shell(a),
          pkg(*a.package_),
          dev(*a.devices_),
          fl(*a.flash_),
          mon(*a.monitor_),
          cmd(*a.commands_),
          worker(a.worker_),
          _abandoned_workers(a._abandoned_workers),
          busy(a.busy_),
          _watch(a._watch),
          _flash_activity(a._flash_activity),
          box_answer(a.box_answer),
          boxes_shown(a.boxes_shown),
          file_answer(a.file_answer),
          file_dialogs_shown(a.file_dialogs_shown),
          save_answer(a.save_answer),
          save_dialogs_shown(a.save_dialogs_shown),
          logm(*a.log_menu_),
          log_menu(logm.log_menu),
          side_nb(a.side_nb),
          _tab_log(a._tab_log),
          _tab_mon(a._tab_mon),
          _tab_cmd(a._tab_cmd),
          log_txt(a.log_txt),
          step_frames(a.step_frames),
          dfu_zip(pkg.dfu_zip),
          prebuilt_combo(pkg.prebuilt_combo),
          btn_pkg_reload(pkg.btn_pkg_reload),
          btn_pkg_browse(pkg.btn_pkg_browse),
          zip_var(pkg.zip_var),
          devices(dev.devices),
          _name_cache(dev._name_cache),
          btn_scan(dev.btn_scan),
          dev_list(dev.dev_list),
          sel_dev_var(dev.sel_dev_var),
          _verify_after_flash(fl._verify_after_flash),
          _pending_monitor(fl._pending_monitor),
          _written_addresses(fl._written_addresses),
          btn_flash(fl.btn_flash),
          btn_reflash(fl.btn_reflash),
          btn_help(fl.btn_help),
          flash_state_var(fl.flash_state_var),
          flash_warn_var(fl.flash_warn_var),
          flash_prog(fl.flash_prog),
          flash_prog_var(fl.flash_prog_var),
          data_panel(std::make_unique<PanelProbe>(*mon.data_panel)),
          btn_monitor(mon.btn_monitor),
          btn_power_off(mon.btn_power_off),
          rate_combo(cmd.rate_combo) {}

    // ---- the shell ----
    void ui(std::function<void()> fn) { shell.ui(std::move(fn)); }
    void log(std::string_view text) { shell.log(text); }
    std::function<void(const std::string&)> log_fn() { return shell.log_fn(); }
    double now() const { return shell.now(); }
    void show_error(std::string_view t, std::string_view m) { shell.show_error(t, m); }
    bool ask_okcancel(std::string_view t, std::string_view m) { return shell.ask_okcancel(t, m); }
    std::string ask_open_file(const app::OpenFileRequest& r) { return shell.ask_open_file(r); }
    std::string ask_save_file(const app::SaveFileRequest& r) { return shell.ask_save_file(r); }
    void show_side_tab(std::string_view key) { shell.show_side_tab(key); }
    // Builds a side tab that waits for its first showing ("mon", "cmd"), without showing it.
    void build_side_tab(std::string_view key) { shell._build_side_tab(key); }
    void _set_busy(bool flag) { shell.set_busy(flag); }
    void _arm_watch(const TaskHandle& h, std::string kind, double timeout_s = 0) {
        shell.watch(h, std::move(kind), timeout_s);
    }
    void _watchdog_tick() { shell._watchdog_tick(); }
    void _drain_once() { shell._drain_once(); }
    void _on_close() { shell._on_close(); }
    void _graceful_exit() { shell._graceful_exit(); }
    tk::Interp& tcl() { return shell.tcl(); }

    // ---- the log's menu ----
    void _log_popup() { logm._popup(); }
    void _log_copy() { logm._copy(); }
    void _log_select_all() { logm._select_all(); }
    void _log_save() { logm._save(); }

    // ---- the steps' handlers ----
    void _choose_zip() { pkg._choose_zip(); }
    void _on_scan() { dev._on_scan(); }
    void _render_device_list() { dev._render_device_list(); }
    void _on_dev_select() { dev._on_dev_select(); }
    void _update_flash_button() { fl._update_flash_button(); }
    void _on_flash() { fl._on_flash(); }
    void _on_rescan_reflash() { fl._on_rescan_reflash(); }
    void _verify_boot_scan() { fl._verify_boot_scan(); }
    void set_flash_progress(double fraction) { fl.set_flash_progress(fraction); }
    std::function<void(double)> progress_fn() { return fl.progress_fn(); }
    void _open_data_monitor() { mon._open_data_monitor(); }
    void _maybe_open_data_monitor() { mon._maybe_open_data_monitor(); }
    bool _data_monitor_running() const { return mon._data_monitor_running(); }
    void _stop_data_monitor() { mon._stop_data_monitor(); }
    void send_device_command(const ble::Bytes& data, const std::string& label) {
        cmd.send_device_command(data, label);
    }

  private:
    app::App& shell;
    app::PackageStep& pkg;
    app::DeviceList& dev;
    app::FlashStep& fl;
    app::MonitorStep& mon;
    app::CommandTab& cmd;

  public:
    // ---- the shell's state ----
    std::unique_ptr<AsyncWorker>& worker;
    std::vector<std::unique_ptr<AsyncWorker>>& _abandoned_workers;
    bool& busy;
    std::optional<app::BleWatch>& _watch;
    std::shared_ptr<std::atomic<double>>& _flash_activity;
    std::function<bool(const app::ShownBox&)>& box_answer;
    std::vector<app::ShownBox>& boxes_shown;
    std::function<std::string(const app::OpenFileRequest&)>& file_answer;
    std::vector<app::OpenFileRequest>& file_dialogs_shown;
    std::function<std::string(const app::SaveFileRequest&)>& save_answer;
    std::vector<app::SaveFileRequest>& save_dialogs_shown;

  private:
    app::LogMenu& logm;

  public:
    std::string& log_menu;  // the log's context menu
    std::string &side_nb, &_tab_log, &_tab_mon, &_tab_cmd, &log_txt;
    std::vector<std::string>& step_frames;

    // ---- package ----
    std::optional<std::filesystem::path>& dfu_zip;
    std::string &prebuilt_combo, &btn_pkg_reload, &btn_pkg_browse, &zip_var;

    // ---- devices ----
    std::vector<DeviceEntry>& devices;
    std::map<std::string, std::string>& _name_cache;
    std::string &btn_scan, &dev_list, &sel_dev_var;

    // ---- writing ----
    bool& _verify_after_flash;
    bool& _pending_monitor;
    std::vector<std::string>& _written_addresses;
    std::string &btn_flash, &btn_reflash, &btn_help, &flash_state_var, &flash_warn_var, &flash_prog,
        &flash_prog_var;

    // ---- data monitor, commands ----
    std::unique_ptr<PanelProbe> data_panel;
    std::string &btn_monitor, &btn_power_off;
    std::string& rate_combo;
};

}  // namespace slm::test
