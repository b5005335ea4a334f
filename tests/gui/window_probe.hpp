#pragma once
// The window as the GUI tests reach it. Tests press widgets through Tcl (the Tk paths and
// variable names below are the window's own), read and set the shared state through the
// model, and answer the window's questions through `Dialogs`. The probe is a friend of the App
// and of a few steps only for what a test cannot reach through Tcl without waiting real time:
// the timers it fires (the UI queue's drain, the watchdog's tick, the boot check, the data
// monitor's ticks), the watchdog's state, the tabs built without showing them, a stand-in for a
// data monitor session, and a command that no button sends. Lives no longer than the App it
// was made for.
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

// What the window asked (boxes and file dialogs) and how the test answers it. An empty answer
// function leaves the question to the user (a real dialog).
struct Dialogs {
    std::function<bool(const app::ShownBox&)> box_answer;
    std::vector<app::ShownBox> boxes_shown;
    std::function<std::string(const app::OpenFileRequest&)> file_answer;
    std::vector<app::OpenFileRequest> file_dialogs_shown;
    std::function<std::string(const app::SaveFileRequest&)> save_answer;
    std::vector<app::SaveFileRequest> save_dialogs_shown;

    // Hooks `options` to record here and answer with the functions above; an answer function
    // the options already had answers where these have none.
    void install(app::AppOptions& options) {
        options.box_answer =
            [this, earlier = options.box_answer](const app::ShownBox& b) -> std::optional<bool> {
            boxes_shown.push_back(b);
            if (box_answer) return box_answer(b);
            return earlier ? earlier(b) : std::nullopt;
        };
        options.file_answer = [this](const app::OpenFileRequest& r) -> std::optional<std::string> {
            file_dialogs_shown.push_back(r);
            if (file_answer) return file_answer(r);
            return std::nullopt;
        };
        options.save_answer = [this](const app::SaveFileRequest& r) -> std::optional<std::string> {
            save_dialogs_shown.push_back(r);
            if (save_answer) return save_answer(r);
            return std::nullopt;
        };
    }
};

// The data monitor's live view: its widgets, its ticks, and a stand-in for a session.
class PanelProbe {
  public:
    explicit PanelProbe(app::DataMonitorPanel& p) : panel_(p), data(p.data_) {}

    // The ticks (they run every second and every 120 ms; a test runs them itself).
    void _update_rates() { panel_._update_rates(); }
    void update_view() { panel_.update_view(); }

    // A running session as the rest of the window sees it, with no session behind it: its
    // command queue, what the monitor's link would send.
    std::shared_ptr<monitor::CommandQueue> stand_in_running() {
        {
            std::lock_guard lk(data->mu);
            data->stop_event = std::make_shared<monitor::StopFlag>();
        }
        panel_.session_open_ = true;
        panel_.cmd_queue_ = std::make_shared<monitor::CommandQueue>();
        panel_.publish_state();
        return panel_.cmd_queue_;
    }
    // The stand-in stopped, its link still closing.
    void stand_in_closing() {
        {
            std::lock_guard lk(data->mu);
            data->stop_event->set();
        }
        panel_.session_open_ = true;
        panel_.publish_state();
    }
    // The stand-in's end handled.
    void stand_in_ended() {
        panel_.session_open_ = false;
        panel_.publish_state();
    }

    // Widgets and variables of the view.
    const std::string target_var = "slm_mon_target_var", fps_var = "slm_mon_fps_var",
                      rate_var = "slm_mon_rate_var", status_var = "slm_mon_status_var",
                      key_rate_var = "slm_mon_key_rate_var", sensor_var = "slm_mon_sensor_var",
                      count_var = "slm_mon_count_var";
    const std::string canvas = ".o.nb.mon.chart.c", raw_txt = ".o.nb.mon.raw.t",
                      btn_stop = ".o.nb.mon.bottom.stop";

  private:
    app::DataMonitorPanel& panel_;

  public:
    // What the sessions share with the view (the stream's tally).
    std::shared_ptr<app::MonitorData>& data;
};

class WindowProbe {
  public:
    // `dialogs` is what `a` was built to answer with (see Dialogs::install).
    WindowProbe(app::App& a, Dialogs& dialogs)
        : app_(a),
          services_(a),
          box_answer(dialogs.box_answer),
          boxes_shown(dialogs.boxes_shown),
          file_answer(dialogs.file_answer),
          file_dialogs_shown(dialogs.file_dialogs_shown),
          save_answer(dialogs.save_answer),
          save_dialogs_shown(dialogs.save_dialogs_shown),
          worker(a.worker_),
          abandoned_workers(a.abandoned_workers_),
          watched(a.watch_),
          flash_activity(a.flash_activity_),
          data_panel(std::make_unique<PanelProbe>(*a.monitor_->data_panel_)) {}

    app::WindowModel& model() { return app_.model(); }
    // The window's services, as a step uses them.
    app::Services& services() { return services_; }
    void ui(std::function<void()> fn) { services_.ui(std::move(fn)); }
    void log(std::string_view text) { services_.log(text); }
    std::function<void(const std::string&)> log_fn() { return services_.log_fn(); }
    double now() const { return services_.now(); }
    void show_error(std::string_view t, std::string_view m) { services_.show_error(t, m); }
    bool ask_okcancel(std::string_view t, std::string_view m) {
        return services_.ask_okcancel(t, m);
    }
    std::string ask_open_file(const app::OpenFileRequest& r) { return services_.ask_open_file(r); }
    void show_side_tab(std::string_view key) { services_.show_side_tab(key); }

    // ---- what a test cannot reach through Tcl without waiting ----
    // Builds a side tab that waits for its first showing ("mon", "cmd"), without showing it.
    void build_side_tab(std::string_view key) { app_.build_side_tab(key); }
    // The timers: the UI queue's drain, the watchdog's tick, the boot check after a flash.
    void drain_once() { app_.drain_once(); }
    void watchdog_tick() { app_.watchdog_tick(); }
    void verify_boot_scan() { app_.flash_->_verify_boot_scan(); }
    // Where the band of the last flash comes back, as the boot check and a re-flash look for it.
    void set_written_addresses(std::vector<std::string> addresses) {
        app_.flash_->written_addresses_ = std::move(addresses);
    }
    // The device step's names from earlier scans, by address.
    const std::map<std::string, std::string>& name_cache() const {
        return app_.devices_->name_cache_;
    }
    // A command that no button sends (the buttons send only well-formed ones).
    void send_device_command(const ble::Bytes& data, const std::string& label) {
        app_.commands_->send_device_command(data, label);
    }

  private:
    app::App& app_;
    app::Services& services_;

  public:
    // ---- the questions the window asked, and their answers ----
    std::function<bool(const app::ShownBox&)>& box_answer;
    std::vector<app::ShownBox>& boxes_shown;
    std::function<std::string(const app::OpenFileRequest&)>& file_answer;
    std::vector<app::OpenFileRequest>& file_dialogs_shown;
    std::function<std::string(const app::SaveFileRequest&)>& save_answer;
    std::vector<app::SaveFileRequest>& save_dialogs_shown;

    // ---- the watchdog's state ----
    std::unique_ptr<AsyncWorker>& worker;
    std::vector<std::unique_ptr<AsyncWorker>>& abandoned_workers;
    std::optional<app::BleWatch>& watched;
    std::shared_ptr<std::atomic<double>>& flash_activity;

    // ---- widgets and variables ----
    const std::string side_nb = ".o.nb", tab_log = ".o.nb.log", tab_mon = ".o.nb.mon",
                      tab_cmd = ".o.nb.cmd", log_txt = ".o.nb.log.txt",
                      log_menu = ".o.nb.log.txt_menu";
    const std::vector<std::string> step_frames{".o.left.pkg", ".o.left.dev", ".o.left.flash",
                                               ".o.left.mon"};
    // package
    const std::string prebuilt_combo = ".o.left.pkg.row.combo",
                      btn_pkg_reload = ".o.left.pkg.row.reload",
                      btn_pkg_browse = ".o.left.pkg.row.browse", zip_var = "slm_zip_var";
    // devices
    const std::string btn_scan = ".o.left.dev.row.scan", dev_list = ".o.left.dev.list",
                      sel_dev_var = "slm_sel_dev_var";
    // writing
    const std::string btn_flash = ".o.left.flash.row.flash",
                      btn_reflash = ".o.left.flash.row.reflash",
                      btn_help = ".o.left.flash.row.help", chk_test = ".o.left.flash.row.test",
                      flash_state_var = "slm_flash_state_var",
                      flash_warn_var = "slm_flash_warn_var", flash_prog = ".o.left.flash.prog",
                      flash_prog_var = "slm_flash_prog_var",
                      flash_figures_var = "slm_flash_figures_var";
    // data monitor, commands
    std::unique_ptr<PanelProbe> data_panel;
    const std::string btn_monitor = ".o.left.mon.row.start", btn_power_off = ".o.left.mon.row.off";
    const std::string rate_combo = ".o.nb.cmd.rate.row.combo";
};

}  // namespace slm::test
