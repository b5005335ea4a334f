#include "app/data_panel.hpp"

#include <algorithm>
#include <cmath>

#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"

namespace slm::app {

using monitor::Number;
using monitor::SensorPacket;
using tk::list;

namespace {
const char* const kStatusWrapCmd = "::slm_app_mon_status_wrap";
// A session that lost its link: what the log and the status say.
const char* const kLinkLost = "接続が切れました。";
}  // namespace

// ---- shared session data ---------------------------------------------------------------------

void MonitorData::reset() {
    tally.reset();
    _latest = SensorPacket{};
    _raw.clear();
    _mmax = 1.0;
}

void MonitorData::_on_packet(const SensorPacket& merged, const std::string& display,
                             const std::vector<SensorPacket>& packets) {
    _raw = display;
    tally.add(packets);
    if (!merged.empty()) _latest.merge(merged);
    if (const auto* m = merged.section("p"); m && !m->empty()) {
        double top = 0;
        for (const Number& v : *m) top = std::max(top, std::fabs(monitor::as_double(v)));
        if (top > _mmax) _mmax = top;
    }
}

std::string sensor_text(const SensorPacket& latest) {
    std::string out;
    for (std::string_view key : {"a", "g", "m", "q"}) {
        const auto* values = latest.section(key);
        if (!values || values->empty()) continue;
        if (!out.empty()) out += "\n";
        out += std::string(monitor::section_label(key)) + ":";
        for (const Number& v : *values) out += " " + monitor::format_number_fixed2(v);
    }
    return out.empty() ? "(データ待ち)" : out;
}

// ---- construction ----------------------------------------------------------------------------

DataMonitorPanel::DataMonitorPanel(Shell& shell_, std::string parent_)
    : shell(shell_),
      parent(std::move(parent_)),
      canvas(parent + ".chart.c"),
      raw_txt(parent + ".raw.t"),
      btn_stop(parent + ".bottom.stop") {
    _data->stop_event = std::make_shared<monitor::StopFlag>();
    _data->stop_event->set();  // idle: not running
}

DataMonitorPanel::~DataMonitorPanel() {
    Tcl_Interp* ip = shell.tcl().raw();
    if (ip && !Tcl_InterpDeleted(ip)) {
        Tcl_DeleteCommand(ip, "::slm_app_mon_toggle_stop");
        Tcl_DeleteCommand(ip, kStatusWrapCmd);
    }
}

void DataMonitorPanel::_after(int ms, std::function<void()> fn) {
    tk::after(ms, [alive = std::weak_ptr<int>(_alive), fn = std::move(fn)] {
        if (alive.lock()) fn();
    });
}

bool DataMonitorPanel::_frame_exists() const {
    try {
        return shell.tcl().root_exists() && shell.tcl().call({"winfo", "exists", parent}) == "1";
    } catch (...) {
        return false;
    }
}

void DataMonitorPanel::build() {
    if (built_) return;
    built_ = true;
    auto& tcl = shell.tcl();
    const std::string& p = parent;

    // Target row.
    tcl.set_var(target_var, config::T("対象: (未接続) — ③で Solmara を選び、⑤で開始"));
    tcl.call({"ttk::frame", p + ".top"});
    tcl.call({"pack", p + ".top", "-side", "top", "-fill", "x", "-padx", 8, "-pady", 4});
    tcl.call({"ttk::label", p + ".top.target", "-textvariable", target_var, "-foreground", "#555"});
    tcl.call({"pack", p + ".top.target", "-side", "left", "-anchor", "w"});

    // Rate row.
    tcl.set_var(fps_var, "-- FPS");
    tcl.set_var(rate_var, "");
    tcl.set_var(status_var, "停止中");
    const std::string rr = p + ".rate";
    tcl.call({"ttk::frame", rr});
    tcl.call({"pack", rr, "-side", "top", "-fill", "x", "-padx", 8, "-pady", 4});
    tcl.call({"ttk::label", rr + ".fps", "-textvariable", fps_var, "-font",
              list({config::UI_FAMILY, 30, "bold"}), "-foreground", config::ACCENT});
    tcl.call({"ttk::label", rr + ".pps", "-textvariable", rate_var, "-foreground", "#555",
              "-anchor", "w", "-justify", "left"});
    tcl.call({"pack", rr + ".fps", "-side", "left"});
    // Beside the estimate, in what it leaves: wrapped in a narrow panel.
    tcl.call(
        {"pack", rr + ".pps", "-side", "left", "-fill", "x", "-expand", 1, "-padx", list({12, 0})});
    wrap_at_own_width(tcl, rr + ".pps");

    // Status: a line of its own under the rates, wrapped at the panel's width, so that a long
    // error keeps its advice in view.
    const std::string status = p + ".status";
    tcl.call({"ttk::label", status, "-textvariable", status_var, "-foreground", "#555", "-justify",
              "left", "-anchor", "w", "-wraplength", SIDE_MIN_W - 36});
    tcl.call({"pack", status, "-side", "top", "-fill", "x", "-padx", 18, "-pady", list({0, 4})});
    tcl.command(
        kStatusWrapCmd,
        [this, status] {
            auto& t = shell.tcl();
            const int width = std::stoi(t.call({"winfo", "width", status}));
            if (width > 1) t.call({status, "configure", "-wraplength", width});
        },
        [](std::exception_ptr) {});
    tcl.call({"bind", status, "<Configure>", kStatusWrapCmd});

    // Per-section rates.
    tcl.set_var(key_rate_var, "");
    tcl.call({"ttk::label", p + ".keys", "-textvariable", key_rate_var, "-font",
              list({config::MONO_FAMILY, 11}), "-anchor", "w", "-justify", "left"});
    tcl.call({"pack", p + ".keys", "-side", "top", "-fill", "x", "-padx", 10});
    wrap_at_own_width(tcl, p + ".keys");  // three sections at a high rate outgrow the panel

    // Muscle chart.
    const std::string chart = p + ".chart";
    tcl.call({"ttk::labelframe", chart, "-text",
              "筋変位センサ (m0〜m" + std::to_string(MUSCLE_N - 1) + ")"});
    tcl.call({"pack", chart, "-side", "top", "-fill", "x", "-padx", 8, "-pady", 4});
    tcl.call(
        {"canvas", canvas, "-height", 150, "-background", "#0f0f12", "-highlightthickness", 0});
    tcl.call({"pack", canvas, "-fill", "x", "-padx", 6, "-pady", 6});

    // Sensor values.
    const std::string sens = p + ".sensor";
    tcl.call({"ttk::labelframe", sens, "-text", "加速度 / ジャイロ / 地磁気 / クォータニオン"});
    tcl.call({"pack", sens, "-side", "top", "-fill", "x", "-padx", 8, "-pady", 4});
    tcl.set_var(sensor_var, "(データ待ち)");
    tcl.call({"ttk::label", sens + ".l", "-textvariable", sensor_var, "-font",
              list({config::MONO_FAMILY, 11}), "-justify", "left", "-anchor", "w"});
    tcl.call({"pack", sens + ".l", "-side", "top", "-fill", "x", "-padx", 8, "-pady", 6});

    // Bottom row (packed before the raw frame, so that the raw frame takes what is left).
    const std::string bot = p + ".bottom";
    tcl.call({"ttk::frame", bot});
    tcl.call({"pack", bot, "-side", "bottom", "-fill", "x", "-padx", 8, "-pady", 4});
    const std::string toggle = "::slm_app_mon_toggle_stop";
    tcl.command(
        toggle, [this] { _toggle_stop(); }, [](std::exception_ptr) {});
    tcl.call(
        {"ttk::button", btn_stop, "-text", "受信停止", "-command", toggle, "-state", "disabled"});
    tcl.set_var(count_var, "累計 0 パケット");
    tcl.call({"ttk::label", bot + ".count", "-textvariable", count_var, "-foreground", "#666"});
    tcl.call({"pack", btn_stop, "-side", "left"});
    tcl.call({"pack", bot + ".count", "-side", "left", "-padx", 10});

    // Raw data.
    const std::string raw = p + ".raw";
    tcl.call({"ttk::labelframe", raw, "-text", "受信生データ (最新)"});
    tcl.call({"pack", raw, "-side", "top", "-fill", "both", "-expand", 1, "-padx", 8, "-pady", 4});
    tcl.call({"text", raw_txt, "-height", 4, "-wrap", "char", "-background", "#111", "-foreground",
              "#8f8", "-font", list({config::MONO_FAMILY, 10}), "-state", "disabled"});
    tcl.call({"pack", raw_txt, "-fill", "both", "-expand", 1, "-padx", 6, "-pady", 6});

    _after(shell.options().monitor_rate_ms, [this] { _tick_rate(); });
    _after(shell.options().monitor_view_ms, [this] { _tick_view(); });
}

// ---- state -----------------------------------------------------------------------------------

bool DataMonitorPanel::running() const {
    std::lock_guard lk(_data->mu);
    return !_data->stop_event->is_set();
}

bool DataMonitorPanel::transitioning() const {
    return !running() && _session_open;
}

// ---- start, stop, resume ---------------------------------------------------------------------

void DataMonitorPanel::start(const ble::BleDevice& dev, const std::string& dev_name) {
    if (running()) {
        stop();
        _after(RESTART_DELAY_MS, [this, dev, dev_name] { start(dev, dev_name); });
        return;
    }
    build();
    device = dev;
    name = dev_name;
    auto flag = std::make_shared<monitor::StopFlag>();
    {
        std::lock_guard lk(_data->mu);
        _data->stop_event = flag;
        _data->reset();
    }
    auto& tcl = shell.tcl();
    tcl.set_var(target_var, "対象: " + dev_name);
    tcl.set_var(status_var, "接続中 …");
    tcl.try_call({btn_stop, "configure", "-text", "受信停止", "-state", "normal"});
    shell.log("データモニター開始: " + dev_name);

    // The consumers are bound to this start's flag: once another start has replaced it, they
    // change nothing on the panel.
    auto on_packet = [data = _data, flag](const SensorPacket& merged, const std::string& display,
                                          const std::vector<SensorPacket>& packets) {
        std::lock_guard lk(data->mu);
        if (data->stop_event != flag || flag->is_set()) return;
        data->_on_packet(merged, display, packets);
    };
    auto on_status = [data = _data, flag, q = shell.ui_queue(), log = shell.log_fn(),
                      this](const monitor::SessionStatus& status) {
        bool current = false;
        {
            std::lock_guard lk(data->mu);
            current = data->stop_event == flag;
        }
        // Runs in the shell's drain, so only while the window and this panel exist.
        if (current) q->post([this, text = status.text()] { _set_status(text); });
        if (status.concerns_commands()) log(status.text());
    };
    cmd_queue = std::make_shared<monitor::CommandQueue>();
    _session_open = true;
    TaskHandle h = shell.worker().submit(
        [c = shell.central(), dev, on_packet, on_status, flag, q = cmd_queue] {
            return monitor::monitor(*c, dev, on_packet, on_status, flag,
                                    monitor::MONITOR_CONNECT_TIMEOUT_S, q);
        });
    shell.when_done(h, [this, flag](const TaskHandle& done) { _on_done(done, flag); });
}

bool DataMonitorPanel::queue_command(const ble::Bytes& data) {
    if (!running() || !cmd_queue) return false;
    cmd_queue->put(data);
    return true;
}

void DataMonitorPanel::stop() {
    if (!running()) return;
    {
        std::lock_guard lk(_data->mu);
        _data->stop_event->set();
    }
    shell.tcl().try_call({btn_stop, "state", "disabled"});
    _set_status("停止中");
    shell.log("データモニターを停止しました。");
}

void DataMonitorPanel::_toggle_stop() {
    if (running()) {
        stop();
        return;
    }
    if (!device) return;
    if (shell.busy()) {
        shell.show_warning("処理中", "実行中の処理が終わってから受信を再開してください。");
        return;
    }
    start(*device, name);
}

void DataMonitorPanel::_set_status(const std::string& text) {
    try {
        shell.tcl().set_var(status_var, text);
    } catch (...) {
    }
}

void DataMonitorPanel::_on_done(const TaskHandle& handle,
                                const std::shared_ptr<monitor::StopFlag>& flag) {
    flag->set();
    bool current = false;
    {
        std::lock_guard lk(_data->mu);
        current = _data->stop_event == flag;
    }
    if (current) {
        _session_open = false;
        if (device)
            shell.tcl().try_call({btn_stop, "configure", "-text", "受信再開", "-state", "normal"});
        else
            shell.tcl().try_call({btn_stop, "state", "disabled"});
    }
    if (const auto err = handle.error()) {
        const std::string text = err->message_or_kind();
        shell.log("❌ データモニター: " + text);
        if (current) _set_status("エラー: " + text);
    } else if (handle.result<monitor::SessionEnd>() == monitor::SessionEnd::link_lost) {
        // A failure, not a stop: the session's own closing texts are followed by this one.
        shell.log(std::string("❌ データモニター: ") + kLinkLost);
        if (current) _set_status(kLinkLost);
    }
}

void DataMonitorPanel::_abandon_session() {
    const bool was_running = running();
    {
        std::lock_guard lk(_data->mu);
        _data->stop_event->set();
        // A fresh flag, already set: the abandoned session's consumers are no longer current.
        _data->stop_event = std::make_shared<monitor::StopFlag>();
        _data->stop_event->set();
    }
    _session_open = false;
    if (cmd_queue) {
        const auto left = cmd_queue->take_all();
        if (!left.empty())
            shell.log(monitor::SessionStatus::commands_discarded(left.size()).text());
    }
    if (device)
        shell.tcl().try_call({btn_stop, "configure", "-text", "受信再開", "-state", "normal"});
    else
        shell.tcl().try_call({btn_stop, "state", "disabled"});
    if (was_running) _set_status("停止中");
}

// ---- ticks -----------------------------------------------------------------------------------

void DataMonitorPanel::_tick_rate() {
    if (!_frame_exists()) return;
    _update_rates();
    _after(shell.options().monitor_rate_ms, [this] { _tick_rate(); });
}

void DataMonitorPanel::_tick_view() {
    if (!_frame_exists()) return;
    _update_view();
    _after(shell.options().monitor_view_ms, [this] { _tick_view(); });
}

void DataMonitorPanel::_update_rates() {
    monitor::StreamWindow window;
    std::int64_t count = 0;
    std::optional<std::int64_t> lost;
    {
        std::lock_guard lk(_data->mu);
        window = _data->tally.take_window();
        count = _data->tally.packets();
        lost = _data->tally.lost();
    }
    auto& tcl = shell.tcl();
    try {
        if (running()) {
            tcl.set_var(fps_var, "約 " + std::to_string(window.frames) + " FPS");
            tcl.set_var(rate_var,
                        "(推定 / 受信 " + std::to_string(window.packets) + " パケット/秒)");
        } else {
            tcl.set_var(fps_var, "-- FPS");
            tcl.set_var(rate_var, "");
        }
        std::string items;
        for (std::string_view key : RATE_KEYS) {
            auto it = window.keys.find(key);
            if (it == window.keys.end()) continue;  // never counted in this session
            if (!items.empty()) items += "   ";
            items +=
                std::string(monitor::section_label(key)) + " " + std::to_string(it->second) + "/秒";
        }
        tcl.set_var(key_rate_var, items);
        tcl.set_var(count_var, "累計 " + std::to_string(count) + " パケット" +
                                   (lost ? "   ロス推定 " + std::to_string(*lost) : ""));
    } catch (...) {
    }
}

void DataMonitorPanel::_update_view() {
    SensorPacket shown;
    double mmax = 1.0;
    std::string raw;
    {
        std::lock_guard lk(_data->mu);
        for (std::size_t i = 0; i < shown.sections.size(); ++i)
            shown.sections[i] = _data->_latest.sections[i];
        mmax = _data->_mmax;
        raw = _data->_raw;
    }
    auto& tcl = shell.tcl();
    try {
        tcl.call({canvas, "delete", "all"});
        if (const auto* p = shown.section("p"); p && !p->empty()) {
            double W = std::stod(tcl.call({"winfo", "width", canvas}));
            double H = std::stod(tcl.call({"winfo", "height", canvas}));
            if (W == 0) W = 440;
            if (H == 0) H = 140;
            const double bw = W / static_cast<double>(p->size());
            const double scale = mmax == 0 ? 1.0 : mmax;
            const tk::Word small = list({config::UI_FAMILY, 8});
            for (std::size_t i = 0; i < p->size(); ++i) {
                const Number& v = (*p)[i];
                const double bh = std::fabs(monitor::as_double(v)) / scale * (H - 36);
                const double x0 = static_cast<double>(i) * bw + 3;
                const double x1 = static_cast<double>(i + 1) * bw - 3;
                const double cx = (x0 + x1) / 2;
                tcl.call({canvas, "create", "rectangle", x0, H - bh - 28, x1, H - 28, "-fill",
                          "#3aa0ff", "-outline", ""});
                tcl.call({canvas, "create", "text", cx, H - 20, "-text", monitor::format_number(v),
                          "-fill", "#ddd", "-font", small});
                tcl.call({canvas, "create", "text", cx, H - 8, "-text", "m" + std::to_string(i),
                          "-fill", "#888", "-font", small});
            }
        }
        tcl.set_var(sensor_var, sensor_text(shown));
        tcl.call({raw_txt, "configure", "-state", "normal"});
        tcl.call({raw_txt, "delete", "1.0", "end"});
        tcl.call({raw_txt, "insert", "end", raw});
        tcl.call({raw_txt, "configure", "-state", "disabled"});
    } catch (...) {
    }
}

}  // namespace slm::app
