/*
 * Shows a live sensor stream and can record it to a file. Each start submits a session to the
 * worker; its packet callback fills a shared data block under a mutex, and two repeating timers on
 * the UI side read that block into rates, bars, text and a time plot. The stop flag in the block
 * does double duty: being set means not running, and its identity tells which session is current,
 * so callbacks of a replaced session are ignored. A stopped session still counts as open until its
 * task reports back. The recording has its own mutex and hangs on the packet path, independent of
 * the timers.
 */
#include "app/data_panel.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "cli/live.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/timing.hpp"

namespace slm::app {

using monitor::Number;
using monitor::SensorPacket;
using tk::list;

namespace {
// The Tcl commands have fixed global names in the interpreter: build registers them for one panel,
// and the destructor deletes them.
const char* const kStatusWrapCmd = "::slm_app_mon_status_wrap";

// A channel's canvas tag or label: "m3", "a0". (Appended, not `"m" + std::to_string(i)`: GCC
// 12 takes that for an overlapping copy in an optimised build.)
std::string indexed_tag(const char* prefix, int i) {
    std::string tag = prefix;
    tag += std::to_string(i);
    return tag;
}
const char* const kRecordCmd = "::slm_app_mon_toggle_recording";
const char* const kRecordStart = "記録開始…";
const char* const kRecordStop = "記録停止";

// Receive times of a recording: seconds since the epoch, as the command line's.
double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
const char* const kFitCmd = "::slm_app_mon_fit_height";
// fit_height moves the bar chart between its two heights and the raw text between one line and
// kRawLines; the last value is the height the time plot asks for.
constexpr int kChartPx = 150, kChartMinPx = 90, kRawLines = 4, kPlotMinPx = 56;
// A session that lost its link: what the log and the status say.
const char* const kLinkLost = "接続が切れました。";
}  // namespace

// ---- shared session data ---------------------------------------------------------------------

void MonitorData::reset() {
    // The recording and the stop flag are left alone, so a recording runs on into the same file
    // when the monitor is restarted. mmax begins at 1.0, which keeps the bar scale away from zero.
    tally.reset();
    latest = SensorPacket{};
    raw.clear();
    mmax = 1.0;
    plot.clear();
}

// The caller holds the data mutex. `merged` updates the shown values, while `packets` goes to the
// tally one by one.
void MonitorData::on_packet(const SensorPacket& merged, const std::string& display,
                            const std::vector<SensorPacket>& packets, double t) {
    raw = display;
    tally.add(packets);
    if (!merged.empty()) latest.merge(merged);
    // The sample is taken from `latest`, not from `merged`: a notification with muscle values
    // alone still carries the last known acceleration, so both groups of lines get a point. A
    // notification with neither section adds no sample.
    if (merged.section("p") || merged.section("a")) {
        PlotSample sample{t, {}, {}};
        for (auto [key, out] : {std::pair{"p", &sample.p}, std::pair{"a", &sample.a}})
            if (const auto* v = latest.section(key))
                for (const Number& n : *v) out->push_back(monitor::as_double(n));
        plot.push_back(std::move(sample));
        while (!plot.empty() && plot.front().t < t - PLOT_SECONDS) plot.pop_front();
    }
    // The peak only grows within a session, so the bars do not jump in scale. Peaks of 0.4, 8, -12
    // and 5 leave mmax at 1, 8, 12 and 12.
    if (const auto* m = merged.section("p"); m && !m->empty()) {
        double top = 0;
        for (const Number& v : *m) top = std::max(top, std::fabs(monitor::as_double(v)));
        if (top > mmax) mmax = top;
    }
}

// Works in two passes: the first finds the channel counts and value ranges of the visible samples,
// the second turns them into flat x, y lists as a canvas line takes them. The muscle channels
// share one range and the acceleration axes another. The caller must keep `samples` from changing
// meanwhile.
PlotLines plot_lines(const std::deque<PlotSample>& samples, double now, int width, int height,
                     int accel_px) {
    PlotLines out;
    if (width < 2 || height < 2) return out;
    // The acceleration strip is taken off the bottom; a canvas of 30 px with a 40 px strip still
    // leaves the muscle part 1 px, not a negative height.
    const int muscle_px = std::max(1, height - accel_px);
    std::size_t np = 0, na = 0;
    bool any_p = false, any_a = false;
    double plo = 0, phi = 0, alo = 0, ahi = 0;
    for (const auto& s : samples) {
        // Old samples are dropped from the deque only when new ones arrive, so their age is
        // checked again here. The second pass must use the same test: np and na, which size the
        // output, count just the samples that pass it.
        if (s.t < now - MonitorData::PLOT_SECONDS) continue;
        np = std::max(np, s.p.size());
        na = std::max(na, s.a.size());
        for (double v : s.p) {
            plo = any_p ? std::min(plo, v) : v;
            phi = any_p ? std::max(phi, v) : v;
            any_p = true;
        }
        for (double v : s.a) {
            alo = any_a ? std::min(alo, v) : v;
            ahi = any_a ? std::max(ahi, v) : v;
            any_a = true;
        }
    }
    // A flat signal still gets a range to sit in.
    if (phi - plo < 1) phi = plo + 1;
    // The ranges are also divisors in y_of, so they must not be zero. A constant 5 on the muscle
    // channels gets the range 5 to 6 and is drawn along the bottom.
    if (ahi - alo < 0.1) ahi = alo + 0.1;
    out.muscle_lo = plo, out.muscle_hi = phi, out.accel_lo = alo, out.accel_hi = ahi;
    out.muscle.assign(np, {});
    out.accel.assign(na, {});
    // Leaves 2 px free above and below, and flips the axis because canvas y grows downwards. In a
    // strip of 100 px at top 0 with the range 0 to 10, the value 0 lands at 98, 5 at 50 and 10 at
    // 2.
    const auto y_of = [](double v, double lo, double hi, double top, double px) {
        return top + px - 2 - (v - lo) / (hi - lo) * (px - 4);
    };
    int last_column = -1;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const PlotSample& s = samples[k];
        if (s.t < now - MonitorData::PLOT_SECONDS) continue;
        // Age sets the position: a sample taken at `now` sits at width - 1, one PLOT_SECONDS old
        // at 0.
        const double x = (1.0 - (now - s.t) / MonitorData::PLOT_SECONDS) * (width - 1);
        // Thins the stream to one point per pixel column, so the drawing cost follows the width
        // and not the packet rate. Samples at x 10.2, 10.7 and 11.1 give points at 10.7 and 11.1.
        const int column = static_cast<int>(x);
        // The column's last sample stands for it.
        if (k + 1 < samples.size() &&
            static_cast<int>((1.0 - (now - samples[k + 1].t) / MonitorData::PLOT_SECONDS) *
                             (width - 1)) == column)
            continue;
        // Keeps the limit of one point per column even if a later sample falls back into the
        // column just drawn.
        if (column == last_column) continue;
        last_column = column;
        // A sample with fewer channels adds no point to the missing ones; their lines run straight
        // from the point before the gap to the one after it.
        for (std::size_t i = 0; i < s.p.size(); ++i) {
            out.muscle[i].push_back(x);
            out.muscle[i].push_back(y_of(s.p[i], plo, phi, 0, muscle_px));
        }
        for (std::size_t i = 0; i < s.a.size(); ++i) {
            out.accel[i].push_back(x);
            out.accel[i].push_back(y_of(s.a[i], alo, ahi, muscle_px, accel_px));
        }
    }
    // A canvas line needs two points, which is four numbers. A channel with a single point is
    // emptied, and update_plot then parks it out of sight.
    for (auto* lines : {&out.muscle, &out.accel})
        for (auto& l : *lines)
            if (l.size() < 4) l.clear();
    return out;
}

// The caller holds the recording's mutex. The first failure is final, so later packets are not
// written after a gap. `rows` counts what was handed to the stream; buffered data can still fail
// on close, which stop_recording checks.
void StreamRecording::write(double t, const std::vector<SensorPacket>& packets) {
    if (failed) return;
    for (const SensorPacket& p : packets) {
        out << cli::row_text(csv, t, p) << '\n';
        ++rows;
    }
    if (!out) failed = true;
}

// The muted set marks values that are kept on screen after a session has ended, or before a new
// one has delivered data.
ViewColours view_colours(bool live) {
    if (live) return {"#3aa0ff", "#ddd", "#888", "", "#8f8"};
    return {"#3b4652", "#6b6b6b", "#555", "#8a8a8a", "#5f6f5f"};
}

// One line per section in a fixed order, skipping those that are absent or empty. The muscle
// section is left out, as the bar chart shows it.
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
      btn_stop_(parent_ + ".bottom.stop"),
      plot_(parent_ + ".plot.c"),
      btn_plot_pause_(parent_ + ".plot_title.pause"),
      btn_record_(parent_ + ".bottom.record") {
    // From here on stop_event is never null: running() follows it unchecked, and the places that
    // replace it put another flag in.
    data_->stop_event = std::make_shared<monitor::StopFlag>();
    data_->stop_event->set();  // idle: not running
}

// The recording is first taken out of the shared data, so later packets find none, and then closed
// under its own mutex, which lets a write in progress finish. The Tcl commands capture `this` and
// must go with the panel, unless the interpreter is already being deleted.
DataMonitorPanel::~DataMonitorPanel() {
    std::shared_ptr<StreamRecording> recording;
    {
        std::lock_guard lk(data_->mu);
        recording = std::move(data_->recording);
    }
    if (recording) {
        std::lock_guard lk(recording->mu);
        recording->out.close();
    }
    Tcl_Interp* ip = services_.tcl().raw();
    if (ip && !Tcl_InterpDeleted(ip)) {
        Tcl_DeleteCommand(ip, "::slm_app_mon_toggle_stop");
        Tcl_DeleteCommand(ip, "::slm_app_mon_toggle_plot");
        Tcl_DeleteCommand(ip, kFitCmd);
        Tcl_DeleteCommand(ip, kRecordCmd);
        Tcl_DeleteCommand(ip, kStatusWrapCmd);
    }
}

// A pending timer can outlive the panel. It holds a weak reference to alive_, which dies with the
// panel, so a late timer does nothing instead of calling into a destroyed object.
void DataMonitorPanel::after(int ms, std::function<void()> fn) {
    tk::after(ms, [alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
        if (alive.lock()) fn();
    });
}

// An error while asking counts as "gone", because the ticks use the answer to decide whether to go
// on at all.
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
    // start calls build too, so a session begun before the tab was ever shown has its widgets. The
    // flag goes up first, so a second call cannot create the same paths or timers again.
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
    // The wrap length is a starting value, the least panel width less the 18 px of padding on both
    // sides; the <Configure> binding below replaces it with the real width.
    tcl.call({"ttk::label", status, "-textvariable", status_var_, "-foreground", "#555", "-justify",
              "left", "-anchor", "w", "-wraplength", SIDE_MIN_W - 36});
    tcl.call({"pack", status, "-side", "top", "-fill", "x", "-padx", 18, "-pady", list({0, 4})});
    tcl.command(
        kStatusWrapCmd,
        [this, status] {
            auto& t = services_.tcl();
            const int width = std::stoi(t.call({"winfo", "width", status}));
            // Tk reports a width of 1 for a widget not laid out yet, and wrapping at that would
            // put each character on its own line.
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
    tcl.call({"canvas", canvas_, "-height", kChartPx, "-background", "#0f0f12",
              "-highlightthickness", 0});
    tcl.call({"pack", canvas_, "-fill", "x", "-padx", 6, "-pady", 6});

    // Sensor values.
    const std::string sens = p + ".sensor";
    tcl.call({"ttk::labelframe", sens, "-text", "加速度 / ジャイロ / 地磁気 / クォータニオン"});
    tcl.call({"pack", sens, "-side", "top", "-fill", "x", "-padx", 8, "-pady", 4});
    tcl.set_var(sensor_var_, "(データ待ち)");
    tcl.call({"ttk::label", sens + ".l", "-textvariable", sensor_var_, "-font",
              list({config::MONO_FAMILY, 11}), "-justify", "left", "-anchor", "w"});
    tcl.call({"pack", sens + ".l", "-side", "top", "-fill", "x", "-padx", 8, "-pady", 6});

    // Bottom row (packed before the plot and the raw data, so that the plot takes what is
    // left).
    const std::string bot = p + ".bottom";
    tcl.call({"ttk::frame", bot});
    tcl.call({"pack", bot, "-side", "bottom", "-fill", "x", "-padx", 8, "-pady", 4});
    const std::string toggle = "::slm_app_mon_toggle_stop";
    tcl.command(
        toggle, [this] { _toggle_stop(); }, [](std::exception_ptr) {});
    // Disabled until the first start, since there is no device to resume before that.
    tcl.call(
        {"ttk::button", btn_stop_, "-text", "受信停止", "-command", toggle, "-state", "disabled"});
    tcl.set_var(count_var_, "累計 0 パケット");
    tcl.call({"ttk::label", bot + ".count", "-textvariable", count_var_, "-foreground", "#666"});
    tcl.call({"pack", btn_stop_, "-side", "left"});
    tcl.command(
        kRecordCmd, [this] { _toggle_recording(); }, [](std::exception_ptr) {});
    tcl.call({"ttk::button", btn_record_, "-text", kRecordStart, "-command", kRecordCmd});
    tcl.call({"pack", btn_record_, "-side", "right"});
    // Its right margin gives way to the recording button in the narrowest panel.
    tcl.call({"pack", bot + ".count", "-side", "left", "-padx", list({10, 4})});

    // Raw data: the latest notification, four lines (packed from the bottom, above the row).
    const std::string raw = p + ".raw";
    tcl.call({"ttk::labelframe", raw, "-text", "受信生データ (最新)"});
    tcl.call({"pack", raw, "-side", "bottom", "-fill", "x", "-padx", 8, "-pady", 4});
    tcl.call({"text", raw_txt_, "-height", 4, "-wrap", "char", "-background", "#111", "-foreground",
              "#8f8", "-font", list({config::MONO_FAMILY, 10}), "-state", "disabled"});
    tcl.call({"pack", raw_txt_, "-fill", "x", "-padx", 6, "-pady", 6});

    // The time plot: what a larger window gives the tab goes to it. Its title carries its
    // pause button.
    const std::string plot = p + ".plot";
    const std::string title = p + ".plot_title";
    // The title is a child of the panel and is made before the frame it belongs to, because
    // -labelwidget needs a widget that already exists.
    tcl.call({"ttk::frame", title});
    tcl.call({"ttk::label", title + ".text", "-text",
              "推移 (直近 " + std::to_string(static_cast<int>(MonitorData::PLOT_SECONDS)) +
                  " 秒: 筋変位 m0〜m" + std::to_string(MUSCLE_N - 1) + " / 加速度)"});
    const std::string pause_cmd = "::slm_app_mon_toggle_plot";
    tcl.command(
        pause_cmd, [this] { _toggle_plot_pause(); }, [](std::exception_ptr) {});
    tcl.call({"ttk::button", btn_plot_pause_, "-text", "一時停止", "-style", "Toolbutton",
              "-command", pause_cmd});
    tcl.call({"pack", title + ".text", btn_plot_pause_, "-side", "left", "-padx", list({0, 6})});
    tcl.call({"ttk::labelframe", plot, "-labelwidget", title});
    tcl.call({"pack", plot, "-side", "top", "-fill", "both", "-expand", 1, "-padx", 8, "-pady", 4});
    // The height is merely what the canvas asks for; -fill and -expand give it the space the other
    // rows leave.
    tcl.call({"canvas", plot_, "-height", kPlotMinPx, "-background", "#0f0f12",
              "-highlightthickness", 0});
    tcl.call({"pack", plot_, "-fill", "both", "-expand", 1, "-padx", 6, "-pady", 6});
    // A short window takes lines from the raw data and height from the bar chart before the
    // plot goes below its least height.
    tcl.command(
        kFitCmd, [this] { fit_height(); }, [](std::exception_ptr) {});
    tcl.call({"bind", p, "<Configure>", kFitCmd});

    // Each tick arms its own successor, so the two chains must be started once only. A second rate
    // chain would take windows from the tally in between and split its counts.
    after(services_.options().monitor_rate_ms, [this] { _tick_rate(); });
    after(services_.options().monitor_view_ms, [this] { _tick_view(); });
}

// ---- state -----------------------------------------------------------------------------------

bool DataMonitorPanel::running() const {
    // Locks the data mutex itself, so the code here calls it after giving up that lock.
    std::lock_guard lk(data_->mu);
    return !data_->stop_event->is_set();
}

bool DataMonitorPanel::transitioning() const {
    // The flag is set but _on_done has not come yet: the worker is still letting go of the band.
    return !running() && session_open_;
}

void DataMonitorPanel::publish_state() {
    // session_open_ is true during a running session as well, so running must be tested first.
    // Call this after each change to the stop flag or session_open_, or the model keeps the old
    // state.
    model_.set_monitor(running()         ? MonitorState::running
                       : transitioning() ? MonitorState::transitioning
                                         : MonitorState::idle);
}

// ---- start, stop, resume ---------------------------------------------------------------------

void DataMonitorPanel::start(const ble::BleDevice& dev, const std::string& dev_name) {
    // A restart stops the old session and tries again after a delay. The device and name are
    // copied into the timer, as the references may be gone by then. If another session is running
    // at that moment, it is stopped in the same way.
    if (running()) {
        stop();
        after(RESTART_DELAY_MS, [this, dev, dev_name] { start(dev, dev_name); });
        return;
    }
    build();
    device_ = dev;
    name_ = dev_name;
    // Each session gets a flag of its own. Reusing the old one would clear a stop the previous
    // session may not have seen yet.
    auto flag = std::make_shared<monitor::StopFlag>();
    {
        // The flag and the data change under one lock, so no packet of the previous session can
        // land in the cleared data.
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
        // The plot compares ages on this clock, while the recording below takes wall time; the two
        // must not be mixed.
        const double t = protocol_now();
        std::shared_ptr<StreamRecording> recording;
        {
            std::lock_guard lk(data->mu);
            // The first test turns away a session that has been replaced, the second one that was
            // stopped but is still delivering packets.
            if (data->stop_event != flag || flag->is_set()) return;
            data->on_packet(merged, display, packets, t);
            recording = data->recording;
        }
        // The file is written after the data mutex is released, so a slow disk does not hold up
        // the UI's reads. The shared pointer copied above keeps the recording alive if it is
        // stopped in the meantime.
        if (recording) {
            std::lock_guard lk(recording->mu);
            recording->write(wall_seconds(), packets);
        }
    };
    // Set on the UI thread and read in the session's status callback, hence atomic. A new one per
    // session keeps commands of an earlier link from counting for this one.
    commands_queued_ = std::make_shared<std::atomic<bool>>(false);
    auto on_status = [data = data_, flag, q = services_.ui_queue(), log = services_.log_fn(),
                      queued = commands_queued_, this](const monitor::SessionStatus& status) {
        bool current = false;
        {
            std::lock_guard lk(data->mu);
            current = data->stop_event == flag;
        }
        // Runs in the window's drain, so only while the window and this panel exist.
        if (current) q->post([this, text = status.text()] { _set_status(text); });
        // A lost link concerns commands only when one was queued on it.
        if (status.concerns_commands() &&
            (status.event() != monitor::SessionEvent::link_lost || queued->load()))
            log(status.text());
        // Command reports are passed on even from a session that is no longer current: the command
        // tab matches them by order, so leaving one out would credit each later outcome to the
        // wrong command.
        const auto event = status.event();
        if (event == monitor::SessionEvent::command_written ||
            event == monitor::SessionEvent::command_failed ||
            event == monitor::SessionEvent::commands_discarded) {
            // A discard can cover several commands at once; a write or a failure stands for one.
            const std::size_t count =
                event == monitor::SessionEvent::commands_discarded ? status.count() : 1;
            q->post([this, event, count] { model_.report_monitor_command(event, count); });
        }
    };
    cmd_queue_ = std::make_shared<monitor::CommandQueue>();
    // Set before publishing and before the task exists, so a stop right after this already shows
    // as transitioning.
    session_open_ = true;
    publish_state();
    // The session shares ownership of the flag and the queue, so both stay valid for it after a
    // restart or an abandon has replaced the panel's own pointers.
    TaskHandle h = services_.worker().submit(
        [c = services_.central(), dev, on_packet, on_status, flag, q = cmd_queue_] {
            return monitor::monitor(*c, dev, on_packet, on_status, flag,
                                    monitor::MONITOR_CONNECT_TIMEOUT_S, q);
        });
    services_.when_done(h, [this, flag](const TaskHandle& done) { _on_done(done, flag); });
}

// True means queued, not written; the outcome follows through the status callback. False means
// that no session took the command.
bool DataMonitorPanel::queue_command(const ble::Bytes& data) {
    if (!running() || !cmd_queue_) return false;
    cmd_queue_->put(data);
    if (commands_queued_) commands_queued_->store(true);
    return true;
}

// Only asks for the stop: the worker ends the session in its own time. session_open_ stays true,
// so the published state is transitioning, and the button stays disabled until _on_done turns it
// into "resume".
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
    // start does not look at the busy flag itself, so resuming has to check it here.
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
    // A session can end by itself, through an error or a lost link. Without this the flag would
    // stay clear and running() would go on saying true.
    flag->set();
    bool current = false;
    {
        std::lock_guard lk(data_->mu);
        current = data_->stop_event == flag;
    }
    // The end of an older session must not close the state of the one that replaced it. Its
    // outcome is still logged below, but the button, status and model are left alone.
    if (current) {
        session_open_ = false;
        publish_state();
        if (device_)
            services_.tcl().try_call(
                {btn_stop_, "configure", "-text", "受信再開", "-state", "normal"});
        else
            services_.tcl().try_call({btn_stop_, "state", "disabled"});
    }
    // The result is read only when there is no error. A normal stop matches neither branch and
    // keeps the status text it has.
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

// Closes the session on the panel's side without waiting for its task. The old flag is set first,
// so that the session stops if it still looks at it, and only then replaced.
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
    // Commands still in the queue are reported as discarded, so that the command tab does not go
    // on waiting for them and mismatch later reports.
    if (cmd_queue_) {
        const auto left = cmd_queue_->take_all();
        if (!left.empty()) {
            services_.log(monitor::SessionStatus::commands_discarded(left.size()).text());
            model_.report_monitor_command(monitor::SessionEvent::commands_discarded, left.size());
        }
    }
    if (device_)
        services_.tcl().try_call({btn_stop_, "configure", "-text", "受信再開", "-state", "normal"});
    else
        services_.tcl().try_call({btn_stop_, "state", "disabled"});
    // A session that had already ended keeps its last status, such as an error text.
    if (was_running) _set_status("停止中");
}

// ---- ticks -----------------------------------------------------------------------------------

void DataMonitorPanel::_tick_rate() {
    // Returning without arming the next timer ends the chain for good once the frame is gone.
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
        // The three figures are read under one lock, so they belong to the same moment. The Tcl
        // calls come after it, so the worker is not held up by the UI.
        std::lock_guard lk(data_->mu);
        window = data_->tally.take_window();
        count = data_->tally.packets();
        lost = data_->tally.lost();
    }
    auto& tcl = services_.tcl();
    try {
        // When stopped, the rates are blanked, but the total and the estimated loss below stay for
        // reading.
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

// Copies what it needs under the lock and draws from the copies, so the packet callback does not
// wait for Tk.
void DataMonitorPanel::update_view() {
    SensorPacket shown;
    double mmax = 1.0;
    std::string raw;
    bool live = false;
    {
        std::lock_guard lk(data_->mu);
        for (std::size_t i = 0; i < shown.sections.size(); ++i)
            shown.sections[i] = data_->latest.sections[i];
        mmax = data_->mmax;
        raw = data_->raw;
        // A session that is still connecting has a clear flag but no notification yet, and is
        // drawn as not live.
        live = !data_->stop_event->is_set() && data_->tally.notifications() > 0;
    }
    const ViewColours colours = view_colours(live);
    auto& tcl = services_.tcl();
    try {
        // The bars are rebuilt from nothing on each pass, so the number of channels may change
        // from one to the next.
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
                // Of the height, 28 px at the bottom hold the two text rows and 8 px stay free at
                // the top. With H 150, scale 12 and the value -6, the bar is 57 px high and runs
                // from y 65 to 122; the sign shows only in the printed number.
                const double bh = std::fabs(monitor::as_double(v)) / scale * (H - 36);
                // Each bar gives up 3 px on both sides. At 440 px and ten channels a slot is 44 px
                // wide, so bar 1 runs from 47 to 85.
                const double x0 = static_cast<double>(i) * bw + 3;
                const double x1 = static_cast<double>(i + 1) * bw - 3;
                const double cx = (x0 + x1) / 2;
                tcl.call({canvas_, "create", "rectangle", x0, H - bh - 28, x1, H - 28, "-fill",
                          colours.bar, "-outline", ""});
                tcl.call({canvas_, "create", "text", cx, H - 20, "-text", monitor::format_number(v),
                          "-fill", colours.value, "-font", small});
                tcl.call({canvas_, "create", "text", cx, H - 8, "-text", indexed_tag("m", i),
                          "-fill", colours.channel, "-font", small});
            }
        }
        tcl.set_var(sensor_var_, sensor_text(shown));
        tcl.call({parent_ + ".sensor.l", "configure", "-foreground", colours.text});
        // A disabled text widget ignores inserts and deletes from code too, so it is enabled for
        // the update and then locked again.
        tcl.call({raw_txt_, "configure", "-state", "normal", "-foreground", colours.raw});
        tcl.call({raw_txt_, "delete", "1.0", "end"});
        tcl.call({raw_txt_, "insert", "end", raw});
        tcl.call({raw_txt_, "configure", "-state", "disabled"});
    } catch (...) {
    }
    // Outside the try block, so a failure in the bars does not keep the plot from moving. Pausing
    // skips the drawing only; samples are still collected.
    if (!plot_paused_) update_plot(live);
}

namespace {
// The plot's line colours: the muscle channels, then the acceleration's x, y, z.
const char* const kPlotColours[] = {"#3aa0ff", "#ff6b6b", "#ffd166", "#06d6a0", "#c77dff",
                                    "#f78c6b", "#4cc9f0", "#e9ff70", "#ff99c8", "#90be6d",
                                    "#f9844a", "#43aa8b", "#b8c0ff", "#ffafcc"};
const char* const kAccelColours[] = {"#ff4d4d", "#4dff88", "#4da6ff"};
constexpr int kAccelPx = 40;  // the acceleration's strip under the muscle channels
}  // namespace

void DataMonitorPanel::update_plot(bool live) {
    auto& tcl = services_.tcl();
    try {
        const int width = std::stoi(tcl.call({"winfo", "width", plot_}));
        const int height = std::stoi(tcl.call({"winfo", "height", plot_}));
        PlotLines lines;
        {
            std::lock_guard lk(data_->mu);
            // A running session's plot moves on with time; a stopped one stays where it ended.
            const double now = live || data_->plot.empty() ? protocol_now() : data_->plot.back().t;
            // Runs under the lock because it reads the shared deque directly. The Tk calls follow
            // after the lock is released.
            lines = plot_lines(data_->plot, now, width, height, kAccelPx);
        }
        // The lines are created once, outside the visible area, and afterwards only moved and
        // recoloured. The flag goes up first, so an error part-way does not lead to a second set
        // with the same tags.
        if (!plot_items_) {
            plot_items_ = true;
            for (int i = 0; i < MUSCLE_N; ++i)
                tcl.call({plot_, "create", "line", -10, -10, -10, -10, "-tags", indexed_tag("m", i),
                          "-width", 1});
            for (int i = 0; i < 3; ++i)
                tcl.call({plot_, "create", "line", -10, -10, -10, -10, "-tags", indexed_tag("a", i),
                          "-width", 1});
            tcl.call({plot_, "create", "line", 0, 0, 0, 0, "-tags", "split", "-fill", "#333"});
        }
        tcl.call({plot_, "coords", "split", 0, height - kAccelPx, width, height - kAccelPx});
        const auto draw = [&](const std::string& tag, const std::vector<double>& pts,
                              const char* colour) {
            std::vector<tk::Word> words{plot_, "coords", tag};
            // A canvas line cannot have fewer than two points, so a channel without data is moved
            // to two equal points at -10, -10, beyond the edge.
            if (pts.empty()) {
                for (int k = 0; k < 4; ++k) words.emplace_back(-10);
            } else {
                words.reserve(pts.size() + 3);
                for (double v : pts) words.emplace_back(v);
            }
            tcl.call(words);
            tcl.call({plot_, "itemconfigure", tag, "-fill", live ? colour : "#4a4f57"});
        };
        // The session may deliver fewer channels than there are lines; the rest are parked.
        // kPlotColours is indexed by channel, so it must hold at least MUSCLE_N colours.
        for (int i = 0; i < MUSCLE_N; ++i)
            draw(indexed_tag("m", i),
                 static_cast<std::size_t>(i) < lines.muscle.size() ? lines.muscle[i]
                                                                   : std::vector<double>{},
                 kPlotColours[i]);
        for (int i = 0; i < 3; ++i)
            draw(indexed_tag("a", i),
                 static_cast<std::size_t>(i) < lines.accel.size() ? lines.accel[i]
                                                                  : std::vector<double>{},
                 kAccelColours[i]);
    } catch (...) {
    }
}

void DataMonitorPanel::fit_height() {
    auto& tcl = services_.tcl();
    try {
        const int height = std::stoi(tcl.call({"winfo", "height", parent_}));
        // Tk gives a height of 1 before the tab is laid out, and fitting to that would shrink
        // everything to its least size.
        if (height <= 1) return;
        // What the tab asks for with the raw data and the chart at their full size.
        const int lines = std::stoi(tcl.call({raw_txt_, "cget", "-height"}));
        const int chart = std::stoi(tcl.call({canvas_, "cget", "-height"}));
        const int line_px =
            std::stoi(tcl.call({"font", "metrics", tcl.call({raw_txt_, "cget", "-font"}),
                                "-displayof", raw_txt_, "-linespace"}));
        // The requested height already reflects earlier shrinking, so that is added back.
        // Otherwise a shrunk tab would seem to fit, grow again and flip between two sizes. With
        // 700 px requested, 2 lines of 15 px and a chart of 120, the full height is 760.
        const int full = std::stoi(tcl.call({"winfo", "reqheight", parent_})) +
                         (kRawLines - lines) * line_px + (kChartPx - chart);
        int over = full - height;
        // Lines go first, rounded up to whole ones. For a full height of 760 in a window of 700,
        // 60 px are over: that asks for four lines, but one must stay, so three go.
        const int want_lines =
            std::clamp(kRawLines - (std::max(over, 0) + line_px - 1) / line_px, 1, kRawLines);
        over -= (kRawLines - want_lines) * line_px;
        // The chart gives what is still missing, 15 px in that example, and ends at 135. A tab
        // with room to spare has a negative excess and gets both back at full size.
        const int want_chart = std::clamp(kChartPx - std::max(over, 0), kChartMinPx, kChartPx);
        // Sizes are set only when they differ, because a change can raise <Configure> again and
        // bring the code back here.
        if (want_lines != lines) tcl.call({raw_txt_, "configure", "-height", want_lines});
        if (want_chart != chart) tcl.call({canvas_, "configure", "-height", want_chart});
    } catch (...) {
    }
}

// A recording does not depend on a session: it may be started while idle, and rows follow once
// packets arrive.
void DataMonitorPanel::_toggle_recording() {
    bool recording = false;
    {
        std::lock_guard lk(data_->mu);
        recording = data_->recording != nullptr;
    }
    if (recording) {
        stop_recording();
        return;
    }
    const std::string name =
        local_time_text(std::time(nullptr), "solmara-monitor-%Y%m%d-%H%M%S.jsonl");
    const std::string chosen = services_.ask_save_file(
        {"受信データを記録", name, ".jsonl", "JSON Lines / CSV", "*.jsonl *.csv"});
    if (chosen.empty()) return;
    // The chosen name is UTF-8. Going through u8string says so, where a plain string would be read
    // in the system's narrow encoding on Windows.
    const std::filesystem::path file(std::u8string(chosen.begin(), chosen.end()));
    auto rec = std::make_shared<StreamRecording>();
    std::string ext = path_text(file.extension());
    // The cast matters: tolower is undefined for negative values, which bytes beyond ASCII can be.
    // Lowering the case lets ".CSV" select CSV; other extensions keep the default format.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rec->csv = ext == ".csv";
    // Binary mode keeps line ends as a single '\n' on Windows too; an existing file is replaced.
    rec->out.open(file, std::ios::binary | std::ios::trunc);
    if (rec->csv) rec->out << cli::monitor_csv_header() << '\n';
    // Tested after the header, so that a failed open and a failed first write are both caught
    // before the recording is put to use.
    if (!rec->out) {
        services_.show_error("受信データを記録", "このファイルには記録できません。\n" + chosen);
        return;
    }
    {
        // From here on the packet callback may write to the file, so everything above had to be
        // finished first, the header included.
        std::lock_guard lk(data_->mu);
        data_->recording = rec;
    }
    recording_path_ = chosen;
    services_.tcl().try_call({btn_record_, "configure", "-text", kRecordStop});
    services_.log("受信データの記録を開始しました: " + chosen);
}

void DataMonitorPanel::stop_recording() {
    std::shared_ptr<StreamRecording> rec;
    {
        std::lock_guard lk(data_->mu);
        // Taking the pointer out stops new packets from finding the recording; a second call gets
        // null and returns.
        rec = std::move(data_->recording);
    }
    if (!rec) return;
    std::int64_t rows = 0;
    bool failed = false;
    {
        // Waits for a write in progress. Closing flushes what is buffered, so the stream is
        // checked once more afterwards: a full disk may show up only then.
        std::lock_guard lk(rec->mu);
        rec->out.close();
        rows = rec->rows;
        failed = rec->failed || rec->out.fail();
    }
    services_.tcl().try_call({btn_record_, "configure", "-text", kRecordStart});
    if (failed)
        services_.log("❌ 受信データの記録に失敗しました: " + recording_path_ + " (" +
                      std::to_string(rows) + " 行まで)");
    else
        services_.log("受信データの記録を終えました: " + recording_path_ + " (" +
                      std::to_string(rows) + " 行)");
}

void DataMonitorPanel::_toggle_plot_pause() {
    plot_paused_ = !plot_paused_;
    services_.tcl().try_call(
        {btn_plot_pause_, "configure", "-text", plot_paused_ ? "再開" : "一時停止"});
    // Draws at once, so the plot catches up with the samples gathered during the pause without
    // waiting for the next tick.
    if (!plot_paused_) update_view();
}

}  // namespace slm::app
