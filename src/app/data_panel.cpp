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
    latest = SensorPacket{};
    raw.clear();
    mmax = 1.0;
}

void MonitorData::on_packet(const SensorPacket& merged, const std::string& display,
                            const std::vector<SensorPacket>& packets) {
    raw = display;
    tally.add(packets);
    if (!merged.empty()) latest.merge(merged);
    if (const auto* m = merged.section("p"); m && !m->empty()) {
        double top = 0;
        for (const Number& v : *m) top = std::max(top, std::fabs(monitor::as_double(v)));
        if (top > mmax) mmax = top;
    }
}

std::string sensor_text(const SensorPacket& latest) {
    std::string out;
    for (std::string_view key : {"a", "g", "m", "q"}) {
        const auto* values = latest.section(key);
        if (!values || values->empty()) continue;
        if (!out.empty()) out += "\n";
        out += std::string(monitor::section_label(key)) + ":";
        for (const Number& v : *values) {
            out += ' ';
            out += monitor::format_number_fixed2(v);
        }
    }
    return out.empty() ? "(データ待ち)" : out;
}

// ---- construction ----------------------------------------------------------------------------

DataMonitorPanel::DataMonitorPanel(Services& services, WindowModel& model, std::string parent)
    : services_(services),
      model_(model),
      parent_(std::move(parent)),
      canvas_(parent_ + ".chart.c"),
      raw_txt_(parent_ + ".raw.t"),
      btn_stop_(parent_ + ".bottom.stop") {
    data_->stop_event = std::make_shared<monitor::StopFlag>();
    data_->stop_event->set();  // idle: not running
}

DataMonitorPanel::~DataMonitorPanel() {
    Tcl_Interp* ip = services_.tcl().raw();
    if (ip && !Tcl_InterpDeleted(ip)) {
        Tcl_DeleteCommand(ip, "::slm_app_mon_toggle_stop");
        Tcl_DeleteCommand(ip, kStatusWrapCmd);
    }
}

void DataMonitorPanel::after(int ms, std::function<void()> fn) {
    tk::after(ms, [alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
        if (alive.lock()) fn();
    });
}

bool DataMonitorPanel::frame_exists() const {
    try {
        return services_.tcl().root_exists() &&
               services_.tcl().call({"winfo", "exists", parent_}) == "1";
    } catch (...) {
        return false;
    }
}

void DataMonitorPanel::build() {
    if (built_) return;
    built_ = true;
    auto& tcl = services_.tcl();
    const std::string& p = parent_;

    // Target row.
    tcl.set_var(target_var_, config::T("対象: (未接続) — ③で Solmara を選び、⑤で開始"));
    tcl.call({"ttk::frame", p + ".top"});
    tcl.call({"pack", p + ".top", "-side", "top", "-fill", "x", "-padx", 8, "-pady", 4});
    tcl.call(
        {"ttk::label", p + ".top.target", "-textvariable", target_var_, "-foreground", "#555"});
    tcl.call({"pack", p + ".top.target", "-side", "left", "-anchor", "w"});

    // Rate row.
    tcl.set_var(fps_var_, "-- FPS");
    tcl.set_var(rate_var_, "");
    tcl.set_var(status_var_, "停止中");
    const std::string rr = p + ".rate";
    tcl.call({"ttk::frame", rr});
    tcl.call({"pack", rr, "-side", "top", "-fill", "x", "-padx", 8, "-pady", 4});
    tcl.call({"ttk::label", rr + ".fps", "-textvariable", fps_var_, "-font",
              list({config::UI_FAMILY, 30, "bold"}), "-foreground", config::ACCENT});
    tcl.call({"ttk::label", rr + ".pps", "-textvariable", rate_var_, "-foreground", "#555",
              "-anchor", "w", "-justify", "left"});
    tcl.call({"pack", rr + ".fps", "-side", "left"});
    // Beside the estimate, in what it leaves: wrapped in a narrow panel.
    tcl.call(
        {"pack", rr + ".pps", "-side", "left", "-fill", "x", "-expand", 1, "-padx", list({12, 0})});
    wrap_at_own_width(tcl, rr + ".pps");

    // Status: a line of its own under the rates, wrapped at the panel's width, so that a long
    // error keeps its advice in view.
    const std::string status = p + ".status";
    tcl.call({"ttk::label", status, "-textvariable", status_var_, "-foreground", "#555", "-justify",
              "left", "-anchor", "w", "-wraplength", SIDE_MIN_W - 36});
    tcl.call({"pack", status, "-side", "top", "-fill", "x", "-padx", 18, "-pady", list({0, 4})});
    tcl.command(
        kStatusWrapCmd,
        [this, status] {
            auto& t = services_.tcl();
            const int width = std::stoi(t.call({"winfo", "width", status}));
            if (width > 1) t.call({status, "configure", "-wraplength", width});
        },
        [](std::exception_ptr) {});
    tcl.call({"bind", status, "<Configure>", kStatusWrapCmd});

    // Per-section rates.
    tcl.set_var(key_rate_var_, "");
    tcl.call({"ttk::label", p + ".keys", "-textvariable", key_rate_var_, "-font",
              list({config::MONO_FAMILY, 11}), "-anchor", "w", "-justify", "left"});
    tcl.call({"pack", p + ".keys", "-side", "top", "-fill", "x", "-padx", 10});
    wrap_at_own_width(tcl, p + ".keys");  // three sections at a high rate outgrow the panel

    // Muscle chart.
    const std::string chart = p + ".chart";
    tcl.call({"ttk::labelframe", chart, "-text",
              "筋変位センサ (m0〜m" + std::to_string(MUSCLE_N - 1) + ")"});
    tcl.call({"pack", chart, "-side", "top", "-fill", "x", "-padx", 8, "-pady", 4});
    tcl.call(
        {"canvas", canvas_, "-height", 150, "-background", "#0f0f12", "-highlightthickness", 0});
    tcl.call({"pack", canvas_, "-fill", "x", "-padx", 6, "-pady", 6});

    // Sensor values.
    const std::string sens = p + ".sensor";
    tcl.call({"ttk::labelframe", sens, "-text", "加速度 / ジャイロ / 地磁気 / クォータニオン"});
    tcl.call({"pack", sens, "-side", "top", "-fill", "x", "-padx", 8, "-pady", 4});
    tcl.set_var(sensor_var_, "(データ待ち)");
    tcl.call({"ttk::label", sens + ".l", "-textvariable", sensor_var_, "-font",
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
        {"ttk::button", btn_stop_, "-text", "受信停止", "-command", toggle, "-state", "disabled"});
    tcl.set_var(count_var_, "累計 0 パケット");
    tcl.call({"ttk::label", bot + ".count", "-textvariable", count_var_, "-foreground", "#666"});
    tcl.call({"pack", btn_stop_, "-side", "left"});
    tcl.call({"pack", bot + ".count", "-side", "left", "-padx", 10});

    // Raw data.
    const std::string raw = p + ".raw";
    tcl.call({"ttk::labelframe", raw, "-text", "受信生データ (最新)"});
    tcl.call({"pack", raw, "-side", "top", "-fill", "both", "-expand", 1, "-padx", 8, "-pady", 4});
    tcl.call({"text", raw_txt_, "-height", 4, "-wrap", "char", "-background", "#111", "-foreground",
              "#8f8", "-font", list({config::MONO_FAMILY, 10}), "-state", "disabled"});
    tcl.call({"pack", raw_txt_, "-fill", "both", "-expand", 1, "-padx", 6, "-pady", 6});

    after(services_.options().monitor_rate_ms, [this] { _tick_rate(); });
    after(services_.options().monitor_view_ms, [this] { _tick_view(); });
}

// ---- state -----------------------------------------------------------------------------------

bool DataMonitorPanel::running() const {
    std::lock_guard lk(data_->mu);
    return !data_->stop_event->is_set();
}

bool DataMonitorPanel::transitioning() const {
    return !running() && session_open_;
}

void DataMonitorPanel::publish_state() {
    model_.set_monitor(running()         ? MonitorState::running
                       : transitioning() ? MonitorState::transitioning
                                         : MonitorState::idle);
}

// ---- start, stop, resume ---------------------------------------------------------------------

void DataMonitorPanel::start(const ble::BleDevice& dev, const std::string& dev_name) {
    if (running()) {
        stop();
        after(RESTART_DELAY_MS, [this, dev, dev_name] { start(dev, dev_name); });
        return;
    }
    build();
    device_ = dev;
    name_ = dev_name;
    auto flag = std::make_shared<monitor::StopFlag>();
    {
        std::lock_guard lk(data_->mu);
        data_->stop_event = flag;
        data_->reset();
    }
    auto& tcl = services_.tcl();
    tcl.set_var(target_var_, "対象: " + dev_name);
    tcl.set_var(status_var_, "接続中 …");
    tcl.try_call({btn_stop_, "configure", "-text", "受信停止", "-state", "normal"});
    services_.log("データモニター開始: " + dev_name);

    // The consumers are bound to this start's flag: once another start has replaced it, they
    // change nothing on the panel.
    auto on_packet = [data = data_, flag](const SensorPacket& merged, const std::string& display,
                                          const std::vector<SensorPacket>& packets) {
        std::lock_guard lk(data->mu);
        if (data->stop_event != flag || flag->is_set()) return;
        data->on_packet(merged, display, packets);
    };
    auto on_status = [data = data_, flag, q = services_.ui_queue(), log = services_.log_fn(),
                      this](const monitor::SessionStatus& status) {
        bool current = false;
        {
            std::lock_guard lk(data->mu);
            current = data->stop_event == flag;
        }
        // Runs in the window's drain, so only while the window and this panel exist.
        if (current) q->post([this, text = status.text()] { _set_status(text); });
        if (status.concerns_commands()) log(status.text());
    };
    cmd_queue_ = std::make_shared<monitor::CommandQueue>();
    session_open_ = true;
    publish_state();
    TaskHandle h = services_.worker().submit(
        [c = services_.central(), dev, on_packet, on_status, flag, q = cmd_queue_] {
            return monitor::monitor(*c, dev, on_packet, on_status, flag,
                                    monitor::MONITOR_CONNECT_TIMEOUT_S, q);
        });
    services_.when_done(h, [this, flag](const TaskHandle& done) { _on_done(done, flag); });
}

bool DataMonitorPanel::queue_command(const ble::Bytes& data) {
    if (!running() || !cmd_queue_) return false;
    cmd_queue_->put(data);
    return true;
}

void DataMonitorPanel::stop() {
    if (!running()) return;
    {
        std::lock_guard lk(data_->mu);
        data_->stop_event->set();
    }
    services_.tcl().try_call({btn_stop_, "state", "disabled"});
    publish_state();
    _set_status("停止中");
    services_.log("データモニターを停止しました。");
}

void DataMonitorPanel::_toggle_stop() {
    if (running()) {
        stop();
        return;
    }
    if (!device_) return;
    if (model_.busy()) {
        services_.show_warning("処理中", "実行中の処理が終わってから受信を再開してください。");
        return;
    }
    start(*device_, name_);
}

void DataMonitorPanel::_set_status(const std::string& text) {
    try {
        services_.tcl().set_var(status_var_, text);
    } catch (...) {
    }
}

void DataMonitorPanel::_on_done(const TaskHandle& handle,
                                const std::shared_ptr<monitor::StopFlag>& flag) {
    flag->set();
    bool current = false;
    {
        std::lock_guard lk(data_->mu);
        current = data_->stop_event == flag;
    }
    if (current) {
        session_open_ = false;
        publish_state();
        if (device_)
            services_.tcl().try_call(
                {btn_stop_, "configure", "-text", "受信再開", "-state", "normal"});
        else
            services_.tcl().try_call({btn_stop_, "state", "disabled"});
    }
    if (const auto err = handle.error()) {
        const std::string text = err->message_or_kind();
        services_.log("❌ データモニター: " + text);
        if (current) _set_status("エラー: " + text);
    } else if (handle.result<monitor::SessionEnd>() == monitor::SessionEnd::link_lost) {
        // A failure, not a stop: the session's own closing texts are followed by this one.
        services_.log(std::string("❌ データモニター: ") + kLinkLost);
        if (current) _set_status(kLinkLost);
    }
}

void DataMonitorPanel::abandon_session() {
    const bool was_running = running();
    {
        std::lock_guard lk(data_->mu);
        data_->stop_event->set();
        // A fresh flag, already set: the abandoned session's consumers are no longer current.
        data_->stop_event = std::make_shared<monitor::StopFlag>();
        data_->stop_event->set();
    }
    session_open_ = false;
    publish_state();
    if (cmd_queue_) {
        const auto left = cmd_queue_->take_all();
        if (!left.empty())
            services_.log(monitor::SessionStatus::commands_discarded(left.size()).text());
    }
    if (device_)
        services_.tcl().try_call({btn_stop_, "configure", "-text", "受信再開", "-state", "normal"});
    else
        services_.tcl().try_call({btn_stop_, "state", "disabled"});
    if (was_running) _set_status("停止中");
}

// ---- ticks -----------------------------------------------------------------------------------

void DataMonitorPanel::_tick_rate() {
    if (!frame_exists()) return;
    _update_rates();
    after(services_.options().monitor_rate_ms, [this] { _tick_rate(); });
}

void DataMonitorPanel::_tick_view() {
    if (!frame_exists()) return;
    update_view();
    after(services_.options().monitor_view_ms, [this] { _tick_view(); });
}

void DataMonitorPanel::_update_rates() {
    monitor::StreamWindow window;
    std::int64_t count = 0;
    std::optional<std::int64_t> lost;
    {
        std::lock_guard lk(data_->mu);
        window = data_->tally.take_window();
        count = data_->tally.packets();
        lost = data_->tally.lost();
    }
    auto& tcl = services_.tcl();
    try {
        if (running()) {
            tcl.set_var(fps_var_, "約 " + std::to_string(window.frames) + " FPS");
            tcl.set_var(rate_var_,
                        "(推定 / 受信 " + std::to_string(window.packets) + " パケット/秒)");
        } else {
            tcl.set_var(fps_var_, "-- FPS");
            tcl.set_var(rate_var_, "");
        }
        std::string items;
        for (std::string_view key : RATE_KEYS) {
            auto it = window.keys.find(key);
            if (it == window.keys.end()) continue;  // never counted in this session
            if (!items.empty()) items += "   ";
            items +=
                std::string(monitor::section_label(key)) + " " + std::to_string(it->second) + "/秒";
        }
        tcl.set_var(key_rate_var_, items);
        tcl.set_var(count_var_, "累計 " + std::to_string(count) + " パケット" +
                                    (lost ? "   ロス推定 " + std::to_string(*lost) : ""));
    } catch (...) {
    }
}

void DataMonitorPanel::update_view() {
    SensorPacket shown;
    double mmax = 1.0;
    std::string raw;
    {
        std::lock_guard lk(data_->mu);
        for (std::size_t i = 0; i < shown.sections.size(); ++i)
            shown.sections[i] = data_->latest.sections[i];
        mmax = data_->mmax;
        raw = data_->raw;
    }
    auto& tcl = services_.tcl();
    try {
        tcl.call({canvas_, "delete", "all"});
        if (const auto* p = shown.section("p"); p && !p->empty()) {
            double W = std::stod(tcl.call({"winfo", "width", canvas_}));
            double H = std::stod(tcl.call({"winfo", "height", canvas_}));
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
                tcl.call({canvas_, "create", "rectangle", x0, H - bh - 28, x1, H - 28, "-fill",
                          "#3aa0ff", "-outline", ""});
                tcl.call({canvas_, "create", "text", cx, H - 20, "-text", monitor::format_number(v),
                          "-fill", "#ddd", "-font", small});
                std::string label = "m";
                label += std::to_string(i);
                tcl.call({canvas_, "create", "text", cx, H - 8, "-text", label, "-fill", "#888",
                          "-font", small});
            }
        }
        tcl.set_var(sensor_var_, sensor_text(shown));
        tcl.call({raw_txt_, "configure", "-state", "normal"});
        tcl.call({raw_txt_, "delete", "1.0", "end"});
        tcl.call({raw_txt_, "insert", "end", raw});
        tcl.call({raw_txt_, "configure", "-state", "disabled"});
    } catch (...) {
    }
}

}  // namespace slm::app
