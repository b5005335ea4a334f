// solmara-cli monitor: records the band's stream, one line per decoded packet (or per sensor
// frame), for --seconds of stream, until Ctrl-C or SIGTERM, or until the link drops. Lines reach
// the output through a bounded queue written by a thread of its own (LineSink); a line that
// cannot be written is never lost silently: a failed write or a full queue stops the recording
// with exit 1 (or, with --drop-when-behind, lines are dropped and counted). A recording that is
// cut off is still a valid file up to its last whole line.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "cli/line_sink.hpp"
#include "cli/live.hpp"
#include "slm_updater/dfu/bands.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/monitor/session.hpp"
#include "slm_updater/monitor/tally.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

namespace slm::cli {

namespace {

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct MonitorOptions {
    std::string device;
    double seconds = 0;
    bool seconds_given = false;
    std::string format = "jsonl";
    std::string rows = "packet";
    std::string output;
    bool drop_when_behind = false;
};

// Lines may wait for the output up to this many bytes: a few seconds of the fastest stream
// (250 binary frames per second as JSON lines, some 70 KB/s).
constexpr std::size_t kQueueBytes = 256 * 1024;
// At the end of a run, an output that takes no byte for this long gets no more time.
constexpr std::chrono::milliseconds kFinishStall{1000};

using Clock = std::chrono::steady_clock;

// Closes a file descriptor the command opened.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Where the recording's lines go: --output's file, else standard output (or an in-process
// caller's stream).
struct RecordingOutput {
    std::unique_ptr<LineOutput> lines;
    std::string name = "standard output";
    FdCloser file;
};

// A failure of the recording that is no escaped error (the output, the link), as a value.
ErrorValue recording_error(ErrorKind kind, std::string message, ErrorCause cause) {
    ErrorValue e;
    e.kind = kind;
    e.message = std::move(message);
    e.cause = cause;
    return e;
}

// "出力 X に書き込めません (cannot write X: reason)".
std::string cannot_write_text(const std::string& name, const std::string& reason) {
    return "出力 " + name + " に書き込めません (cannot write " + name + ": " + reason + ")";
}

// What an output that stopped taking lines (a full disk, a closed pipe, the file size limit)
// leaves the operator to change.
const char* const kWriteHint =
    "出力先の空き容量、書き込み権限とファイルサイズの上限 (ulimit -f) を確かめてから、"
    "同じコマンドをもう一度実行してください。";

// What an output that falls behind leaves the operator to change.
const char* const kBehindHint =
    "出力を読む側を速くするか、--output FILE でファイルに記録するか、--drop-when-behind "
    "で遅れた行を捨てて記録を続けてください。";

// Opens the output; false after saying why --output cannot be written.
bool open_recording_output(const Context& ctx, const MonitorOptions& o, RecordingOutput& out) {
    if (!o.output.empty()) {
        out.name = o.output;
        out.file.fd = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out.file.fd < 0) {
            const std::string reason = std::generic_category().message(errno);
            report_failure(
                ctx, Failure("monitor",
                             recording_error(ErrorKind::system, cannot_write_text(o.output, reason),
                                             ErrorCause::file),
                             nullptr, o.output));
            return false;
        }
        out.lines = fd_output(out.file.fd);
    } else if (&ctx.out == &std::cout) {
        std::cout.flush();  // the writer thread writes to the descriptor from here on
        out.lines = fd_output(STDOUT_FILENO);
    } else {
        out.lines = stream_output(ctx.out);
    }
    return true;
}

// The band a failure concerns: the one chosen, else the one asked for by --device.
nlohmann::json monitor_band_json(const MonitorOptions& o,
                                 const std::optional<ble::BleDevice>& band) {
    dfu::DeviceEntry e;
    if (band) {
        e.name = band->name;
        e.address = band->address;
    } else if (!o.device.empty()) {
        e.address = o.device;
    } else {
        return nullptr;
    }
    return device_json(e, nlohmann::json::object());
}

// A failure of the monitor, its message alone on the ❌ line as the window's data monitor
// shows it.
int monitor_failure(const Context& ctx, const MonitorOptions& o,
                    const std::optional<ble::BleDevice>& band, const ErrorValue& e,
                    const std::string& file = {}, const std::string& hint = {}) {
    Failure f("monitor", e, monitor_band_json(o, band), file);
    f.line = e.message_or_kind();
    f.hint = hint;
    return report_failure(ctx, f);
}

// The band at --device, else the strongest band in its application; one that waits in its
// bootloader or is held by another program is named as such at once. Nullopt after saying why
// there is none (an interrupted search included).
std::optional<ble::BleDevice> choose_monitor_band(const Context& ctx, const MonitorOptions& o,
                                                  ble::Central& central, AsyncWorker& worker) {
    dfu::BandRequest asked;
    if (!o.device.empty()) asked.addresses = {o.device};
    asked.mode = dfu::DeviceMode::application;
    TaskHandle choice =
        worker.submit([c = &central, asked] { return dfu::find_bands(*c, asked, 4.0); });
    wait_interruptible(choice);
    if (const auto e = choice.error()) {
        monitor_failure(ctx, o, std::nullopt, *e);
        return std::nullopt;
    }
    const auto chosen = choice.result<dfu::BandChoice>();
    const std::string prefix(dfu::BAND_NAME_PREFIX);
    if (auto why = dfu::no_application_band(
            chosen, asked,
            "バンドが見つかりません: 名前が " + prefix +
                " で始まるデバイスが聞こえませんでした (no device whose name begins with " +
                prefix + " was found)")) {
        monitor_failure(ctx, o, std::nullopt,
                        recording_error(ErrorKind::ble, why->message, why->cause));
        return std::nullopt;
    }
    return chosen.bands.front().device;
}

// What the recording learned, written on the worker thread and read by the command's thread;
// every field is guarded by `mu`.
struct Recording {
    explicit Recording(bool frame_rows) : rows(frame_rows) {}
    std::mutex mu;
    std::vector<std::string> status;  // status texts not reported yet
    monitor::StreamTally tally;
    RecordingRows rows;
    // When the session had connected and subscribed, and when the first notification came.
    std::optional<Clock::time_point> connected_at, first_at;
};

// Queues rows for the output; a full or failed sink stops the session.
void push_recording_rows(LineSink& sink, monitor::StopFlag& stop, bool csv,
                         const std::vector<RecordingRow>& rows) {
    for (const RecordingRow& row : rows) {
        const auto r = sink.push(row_text(csv, row.t, row.packet));
        if (r == LineSink::Push::full || r == LineSink::Push::failed) stop.set();
    }
}

// The session's consumers, on the worker thread: each notification is tallied and its rows go
// to the sink in stream order; status texts wait in `rec` for the report.
monitor::PacketFn recording_packet_consumer(std::shared_ptr<Recording> rec,
                                            std::shared_ptr<LineSink> sink,
                                            std::shared_ptr<monitor::StopFlag> stop, bool csv) {
    return [rec, sink, stop, csv](const monitor::SensorPacket&, const std::string& display,
                                  const std::vector<monitor::SensorPacket>& packets) {
        const double t = wall_seconds();
        std::vector<RecordingRow> rows;
        {
            std::lock_guard lk(rec->mu);
            if (!rec->first_at) rec->first_at = Clock::now();
            rec->tally.add(packets);
            rows = rec->rows.add(t, display, packets);
        }
        push_recording_rows(*sink, *stop, csv, rows);  // notification after notification
    };
}

monitor::SessionStatusFn recording_status_consumer(std::shared_ptr<Recording> rec) {
    return [rec](const monitor::SessionStatus& status) {
        std::lock_guard lk(rec->mu);
        rec->status.push_back(status.text());
        if (status.event() == monitor::SessionEvent::receiving) rec->connected_at = Clock::now();
    };
}

// Standard error while the session runs: the status texts as they come, and once a second the
// rates of the window that ended (each count divided by the protocol time the window really
// lasted), the total and the loss. The command's thread only.
class RateReport {
  public:
    RateReport(std::ostream& err, Recording& rec, const LineSink& sink)
        : err_(err), rec_(rec), sink_(sink), window_start_(Clock::now()) {}

    // Before the first notification: the first window begins with it, not with the connection.
    void hold(Clock::time_point now) { window_start_ = now; }
    // The session was asked to end at `at` (the first call counts): no window reaches beyond.
    void stop_at(Clock::time_point at) {
        if (!stopped_at_) stopped_at_ = at;
    }
    // Whether a window began before the stop, so that stream time is left to report.
    bool window_open() const { return !stopped_at_ || window_start_ < *stopped_at_; }
    // The status texts that came; with `rates`, the window that ends now.
    void report(bool rates);

  private:
    std::ostream& err_;
    Recording& rec_;
    const LineSink& sink_;
    Clock::time_point window_start_;
    std::optional<Clock::time_point> stopped_at_;
};

void RateReport::report(bool rates) {
    std::vector<std::string> status;
    std::int64_t total = 0;
    std::optional<std::int64_t> lost;
    monitor::StreamWindow window;
    {
        std::lock_guard lk(rec_.mu);
        status.swap(rec_.status);
        total = rec_.tally.packets();
        lost = rec_.tally.lost();
        if (rates) window = rec_.tally.take_window();
    }
    for (const auto& s : status) err_ << s << "\n";
    if (!rates) return;
    const auto now = stopped_at_ ? std::min(Clock::now(), *stopped_at_) : Clock::now();
    const double seconds =
        std::chrono::duration<double>(now - window_start_).count() / time_scale();
    window_start_ = now;
    auto per_second = [seconds](std::int64_t n) {
        std::ostringstream s;
        s << std::fixed << std::setprecision(1) << monitor::StreamWindow::per_second(n, seconds);
        return s.str();
    };
    err_ << "受信レート (rate): " << per_second(window.frames) << " fps, "
         << per_second(window.packets) << " packets/s, " << per_second(window.notifications)
         << " notifications/s, 累計 (total) " << total
         << (lost ? ", 欠損 (lost) " + std::to_string(*lost) : "");
    if (const auto d = sink_.dropped()) err_ << ", 破棄 (dropped) " << d << " 行";
    err_ << "\n";
}

// How the watch over the session ended.
struct WatchEnd {
    bool interrupted = false;  // Ctrl-C or SIGTERM asked for the end
    bool data_seen = false;    // a notification came
};

// The command's thread while the session runs: asks it to end after --seconds of stream
// (counted from the first notification, or from the connection while none came), on a failed
// or full output, on Ctrl-C or SIGTERM; reports as it goes. Returns once the session ended.
WatchEnd watch_recording(const MonitorOptions& o, const TaskHandle& session, Recording& rec,
                         const LineSink& sink, monitor::StopFlag& stop, const OrderlyCtrlC& ctrl_c,
                         RateReport& report) {
    const auto second = std::chrono::duration_cast<Clock::duration>(scaled(1.0));
    const auto limit = std::chrono::duration_cast<Clock::duration>(scaled(o.seconds));
    auto next_report = Clock::now() + second;
    WatchEnd end;
    std::optional<Clock::time_point> counted_from;
    while (!session.done()) {
        const auto now = Clock::now();
        if (!end.data_seen) {
            std::lock_guard lk(rec.mu);
            end.data_seen = rec.first_at.has_value();
            counted_from = end.data_seen ? rec.first_at : rec.connected_at;
            if (!end.data_seen) {
                report.hold(now);
                next_report = now + second;
            }
        }
        if (!stop.is_set()) {
            if (sink.error() || sink.overflowed()) {
                stop.set();
            } else if (ctrl_c.presses() > 0 || interrupted()) {  // Ctrl-C, SIGTERM
                end.interrupted = true;
                stop.set();
            } else if (o.seconds_given && counted_from && now - *counted_from >= limit) {
                stop.set();
            }
        }
        if (stop.is_set()) report.stop_at(now);
        const bool rates = now >= next_report;
        if (rates) next_report += second;
        report.report(rates);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The last window, up to the stop, when it has not been reported yet.
    report.report(end.data_seen && report.window_open());
    return end;
}

// The closing report: what ended the recording and how much was written, on standard error;
// the first failure also as the command's failure (one JSON object with --json). The exit
// status.
int recording_summary(const Context& ctx, const MonitorOptions& o, const RecordingOutput& output,
                      const ble::BleDevice& band, const TaskHandle& session, const LineSink& sink,
                      bool was_interrupted, bool all_written) {
    std::ostream& err = ctx.err;
    struct Problem {
        ErrorValue error;
        std::string file, hint;
    };
    std::vector<Problem> problems;
    if (const auto t = session.error()) problems.push_back({*t, {}, {}});
    const bool link_lost =
        !session.error() && session.result<monitor::SessionEnd>() == monitor::SessionEnd::link_lost;
    if (was_interrupted) err << "中断しました: 記録を終えました (interrupted: recording ended)\n";
    if (link_lost)
        problems.push_back({recording_error(ErrorKind::ble,
                                            "バンドとの接続が切れました: 記録は途中で終わります "
                                            "(the link to the band was lost: the recording ends "
                                            "early)",
                                            ErrorCause::none),
                            {},
                            {}});
    const std::int64_t header = o.format == "csv" ? 1 : 0;
    const std::int64_t rows_written = std::max<std::int64_t>(0, sink.written() - header);
    const std::string rows = std::to_string(rows_written);
    const std::string file = o.output.empty() ? std::string() : o.output;
    if (const auto e = sink.error()) {
        problems.push_back(
            {recording_error(ErrorKind::system,
                             cannot_write_text(output.name, *e) + "。記録は " + rows +
                                 " 行で終わりました (the recording ended "
                                 "after " +
                                 rows + " rows)",
                             ErrorCause::file),
             file, kWriteHint});
    } else if (sink.overflowed()) {
        const std::string kib = std::to_string(kQueueBytes / 1024);
        problems.push_back(
            {recording_error(ErrorKind::runtime,
                             "出力がバンドに追いつきませんでした (" + kib +
                                 " KiB の行が待機中)。記録は " + rows +
                                 " 行で止まりました (the output did not keep up with the band: "
                                 "the recording stopped after " +
                                 rows + " rows)",
                             ErrorCause::none),
             file, kBehindHint});
    }
    const std::int64_t unwritten = sink.unwritten();
    if (o.drop_when_behind && (sink.dropped() > 0 || unwritten > 0)) {
        const std::string n = std::to_string(sink.dropped() + unwritten);
        err << "出力が遅れたため " << n << " 行を捨てました (dropped " << n
            << " lines because the output fell behind)\n";
    } else if (!all_written && !sink.error()) {
        const std::string n = std::to_string(unwritten);
        const std::string ms = std::to_string(kFinishStall.count());
        problems.push_back({recording_error(ErrorKind::runtime,
                                            n + " 行を書き込めませんでした: " + output.name +
                                                " が " + ms + " ms データを受け取りませんでした (" +
                                                n + " lines were not written: " + output.name +
                                                " took no data for " + ms + " ms)",
                                            ErrorCause::none),
                            file, kBehindHint});
    }
    if (problems.empty()) return 0;
    const std::optional<ble::BleDevice> concerned = band;
    if (ctx.global.json) {  // one object: the first failure
        const Problem& p = problems.front();
        return monitor_failure(ctx, o, concerned, p.error, p.file, p.hint);
    }
    for (const Problem& p : problems) monitor_failure(ctx, o, concerned, p.error, p.file, p.hint);
    return 1;
}

int cmd_monitor(const Context& ctx, const MonitorOptions& o) {
    const IgnoredSignal no_sigpipe(SIGPIPE), no_sigxfsz(SIGXFSZ);
    RecordingOutput output;
    if (!open_recording_output(ctx, o, output)) return 1;
    const bool csv = o.format == "csv";

    const auto central = ble::make_central(ctx.global.central);
    AsyncWorker worker;
    const std::optional<ble::BleDevice> device = choose_monitor_band(ctx, o, *central, worker);
    if (!device) {
        worker.shutdown();
        return 1;
    }

    auto sink =
        std::make_shared<LineSink>(std::move(output.lines), kQueueBytes, o.drop_when_behind);
    auto rec = std::make_shared<Recording>(o.rows == "frame");
    auto stop = std::make_shared<monitor::StopFlag>();
    const OrderlyCtrlC ctrl_c;  // Ctrl-C ends the recording in order, exit 0
    if (csv) sink->push(monitor_csv_header());
    TaskHandle session = worker.submit([c = central.get(), device = *device,
                                        on_packet = recording_packet_consumer(rec, sink, stop, csv),
                                        on_status = recording_status_consumer(rec), stop] {
        return monitor::monitor(*c, device, on_packet, on_status, stop);
    });
    RateReport report(ctx.err, *rec, *sink);
    const WatchEnd end = watch_recording(o, session, *rec, *sink, *stop, ctrl_c, report);
    worker.shutdown();

    std::vector<RecordingRow> last;
    {
        std::lock_guard lk(rec->mu);
        last = rec->rows.finish();
    }
    push_recording_rows(*sink, *stop, csv, last);  // the frame that was still being joined
    // What is still queued gets written unless the output has stopped taking data; another
    // Ctrl-C gives up at once.
    const int presses = ctrl_c.presses();
    const bool all_written =
        sink->finish(kFinishStall, [&ctrl_c, presses] { return ctrl_c.presses() > presses; });
    return recording_summary(ctx, o, output, *device, session, *sink,
                             end.interrupted || presses > 0, all_written);
}

void register_monitor(CLI::App& app, Context& ctx) {
    CLI::App* sub = app.add_subcommand("monitor", "Record the band's live sensor stream");
    auto o = std::make_shared<MonitorOptions>();
    sub->add_option("--device", o->device,
                    "Address of the band (default: the strongest device of the scan whose name "
                    "begins with \"" +
                        std::string(dfu::BAND_NAME_PREFIX) + "\")")
        ->type_name("ADDR");
    sub->add_option("--seconds", o->seconds,
                    "Record S seconds of stream, from the first notification (default: until "
                    "Ctrl-C)")
        ->type_name("S")
        ->check(positive_number());
    sub->add_option("--format", o->format, "Output format")
        ->type_name("jsonl|csv")
        ->capture_default_str()
        ->check(CLI::IsMember({"jsonl", "csv"}));
    sub->add_option("--rows", o->rows,
                    "One row per decoded packet, or per sensor frame with its packets merged")
        ->type_name("packet|frame")
        ->capture_default_str()
        ->check(CLI::IsMember({"packet", "frame"}));
    sub->add_option("--output", o->output, "Write the recording to FILE instead of stdout")
        ->type_name("FILE");
    sub->add_flag("--drop-when-behind", o->drop_when_behind,
                  "When the output falls behind, drop lines (and count them) instead of stopping");
    sub->callback([&ctx, o, sub] {
        o->seconds_given = sub->count("--seconds") > 0;
        ctx.status = cmd_monitor(ctx, *o);
    });
}

const CommandRegistration kMonitor{"monitor", register_monitor};

}  // namespace

}  // namespace slm::cli
