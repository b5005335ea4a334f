// solmara-cli monitor: records the band's stream, one line per decoded packet (or per sensor
// frame), for --seconds of stream, until Ctrl-C or SIGTERM, or until the link drops. Lines reach
// the output through a bounded queue written by a thread of its own (LineSink); a line that
// cannot be written is never lost silently: a failed write or a full queue stops the recording
// with exit 1 (or, with --drop-when-behind, lines are dropped and counted). A recording that is
// cut off is still a valid file up to its last whole line.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>

#include <cerrno>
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
#include "slm_updater/text.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

namespace slm::cli {

namespace {

std::atomic<bool> g_interrupted{false};
extern "C" void on_sigint(int) {
    g_interrupted.store(true);
}

// Installs the Ctrl-C handler for its lifetime.
class InterruptScope {
  public:
    InterruptScope() {
        g_interrupted = false;
        prev_ = std::signal(SIGINT, on_sigint);
    }
    ~InterruptScope() { std::signal(SIGINT, prev_ == SIG_ERR ? SIG_DFL : prev_); }

  private:
    void (*prev_)(int) = SIG_DFL;
};

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string monitor_csv_header() {
    std::string h = "t";
    for (int i = 0; i < 14; ++i) h += ",p" + std::to_string(i);
    for (const char* k : {"a", "g", "m"})
        for (int i = 0; i < 3; ++i) h += "," + std::string(k) + std::to_string(i);
    for (int i = 0; i < 4; ++i) h += ",q" + std::to_string(i);
    return h + ",seq,ms,bin,saturated";
}

std::string time_text(double t) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(6) << t;
    return s.str();
}

// One CSV row: a column per value of the header; values beyond the header's columns are left
// out (the JSON lines keep them all).
std::string csv_row(double t, const monitor::SensorPacket& p) {
    std::string row = time_text(t);
    const std::pair<const char*, std::size_t> cols[] = {
        {"p", 14}, {"a", 3}, {"g", 3}, {"m", 3}, {"q", 4}};
    for (const auto& [key, n] : cols) {
        const auto* v = p.section(key);
        for (std::size_t i = 0; i < n; ++i) {
            row += ",";
            if (v && i < v->size()) {
                const auto& x = (*v)[i];
                row += monitor::is_integer(x) ? std::to_string(std::get<std::int64_t>(x))
                                              : nlohmann::json(std::get<double>(x)).dump();
            }
        }
    }
    row += ",";
    if (p.seq) row += std::to_string(*p.seq);
    row += ",";
    if (p.ms) row += std::to_string(*p.ms);
    row += ",";
    if (p.bin) row += hex(*p.bin);
    row += ",";
    for (const auto& k : saturated_keys(p)) row += k;
    return row;
}

// What the recording learned, written on the worker thread and read by the command's thread.
struct Recording {
    explicit Recording(bool frame_rows) : rows(frame_rows) {}
    std::mutex mu;
    std::vector<std::string> status;
    std::int64_t packets = 0, notifications = 0, lost = 0;
    std::optional<int> last_seq;
    std::map<std::string, std::int64_t, std::less<>> key_counts;
    RecordingRows rows;
    // When the session had connected and subscribed, and when the first notification came.
    std::optional<std::chrono::steady_clock::time_point> connected_at, first_at;
};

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

// The row of one packet (or of a notification's merged packet) at receive time `t`.
std::string row_text(bool csv, double t, const monitor::SensorPacket& p) {
    if (csv) return csv_row(t, p);
    const nlohmann::ordered_json values = packet_json(p);
    nlohmann::ordered_json j;
    j["t"] = std::round(t * 1e6) / 1e6;
    for (auto it = values.begin(); it != values.end(); ++it) j[it.key()] = it.value();
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Ignores a signal for its lifetime, so that a write to a closed pipe or beyond the file size
// limit fails with its reason (EPIPE, EFBIG) instead of ending the process.
class IgnoreSignal {
  public:
    explicit IgnoreSignal(int sig) : sig_(sig), prev_(std::signal(sig, SIG_IGN)) {}
    ~IgnoreSignal() { std::signal(sig_, prev_ == SIG_ERR ? SIG_DFL : prev_); }
    IgnoreSignal(const IgnoreSignal&) = delete;
    IgnoreSignal& operator=(const IgnoreSignal&) = delete;

  private:
    int sig_;
    void (*prev_)(int);
};

// Closes a file descriptor the command opened.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

int cmd_monitor(const Context& ctx, const MonitorOptions& o) {
    std::ostream& err = ctx.err;
    const IgnoreSignal no_sigpipe(SIGPIPE), no_sigxfsz(SIGXFSZ);
    FdCloser file;
    std::unique_ptr<LineOutput> output;
    std::string output_name = "standard output";
    if (!o.output.empty()) {
        output_name = o.output;
        file.fd = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (file.fd < 0) {
            err << "cannot write " << o.output << ": " << std::generic_category().message(errno)
                << "\n";
            return 1;
        }
        output = fd_output(file.fd);
    } else if (&ctx.out == &std::cout) {
        std::cout.flush();  // the writer thread writes to the descriptor from here on
        output = fd_output(STDOUT_FILENO);
    } else {
        output = stream_output(ctx.out);
    }
    const bool csv = o.format == "csv";
    const bool frame_rows = o.rows == "frame";

    const auto central = ble::make_central(ctx.global.central);
    AsyncWorker worker;
    auto fail = [&](const ErrorValue& t) {
        err << sanitize_utf8(t.message_or_kind()) << "\n";
        worker.shutdown();
        return 1;
    };

    // The band at --device, else the strongest band in its application; one that waits in its
    // bootloader or is held by another program is named as such at once.
    BandRequest asked;
    if (!o.device.empty()) asked.addresses = {o.device};
    asked.mode = DeviceMode::application;
    TaskHandle choice =
        worker.submit([c = central.get(), asked] { return find_bands(*c, asked, 4.0); });
    wait_interruptible(choice);
    if (const auto e = choice.error()) return fail(*e);
    const auto chosen = choice.result<BandChoice>();
    if (auto why = no_application_band(
            chosen, asked,
            "no device whose name begins with " + std::string(BAND_NAME_PREFIX) + " was found")) {
        err << sanitize_utf8(*why) << "\n";
        worker.shutdown();
        return 1;
    }
    const ble::BleDevice device = chosen.bands.front().device;

    auto sink = std::make_shared<LineSink>(std::move(output), kQueueBytes, o.drop_when_behind);
    auto rec = std::make_shared<Recording>(frame_rows);
    auto stop = std::make_shared<monitor::StopFlag>();
    auto push_rows = [sink, stop, csv](const std::vector<RecordingRow>& rows) {
        for (const RecordingRow& row : rows) {
            const auto r = sink->push(row_text(csv, row.t, row.packet));
            if (r == LineSink::Push::full || r == LineSink::Push::failed) stop->set();
        }
    };
    auto on_packet = [rec, push_rows](const monitor::SensorPacket&, const std::string& display,
                                      const std::vector<monitor::SensorPacket>& packets) {
        const double t = wall_seconds();
        std::vector<RecordingRow> rows;
        {
            std::lock_guard lk(rec->mu);
            if (!rec->first_at) rec->first_at = std::chrono::steady_clock::now();
            ++rec->notifications;
            for (const auto& p : packets) {
                ++rec->packets;
                for (auto k : p.keys()) ++rec->key_counts[std::string(k)];
                if (p.seq) {
                    if (rec->last_seq)
                        rec->lost += ((*p.seq - *rec->last_seq - 1) % 256 + 256) % 256;
                    rec->last_seq = *p.seq;
                }
            }
            rows = rec->rows.add(t, display, packets);
        }
        push_rows(rows);  // on the worker thread, notification after notification: in order
    };
    auto on_status = [rec](const monitor::SessionStatus& status) {
        std::lock_guard lk(rec->mu);
        rec->status.push_back(status.text);
        if (status.event == monitor::SessionEvent::receiving)
            rec->connected_at = std::chrono::steady_clock::now();
    };

    InterruptScope interrupts;
    if (csv) sink->push(monitor_csv_header());
    TaskHandle session = worker.submit([c = central.get(), device, on_packet, on_status, stop] {
        return monitor::monitor(*c, device, on_packet, on_status, stop);
    });

    using clock = std::chrono::steady_clock;
    // Status texts, and once a second the rates of the window that ended: each count divided
    // by the protocol time the window really lasted.
    std::int64_t last_packets = 0, last_notifs = 0;
    std::map<std::string, std::int64_t, std::less<>> last_keys;
    auto window_start = clock::now();
    std::optional<clock::time_point> stopped_at;  // when the main loop asked the session to end
    auto report = [&](bool rates) {
        std::vector<std::string> status;
        std::int64_t packets = 0, notifs = 0, lost = 0, frames = 0;
        bool seq_seen = false;
        {
            std::lock_guard lk(rec->mu);
            status.swap(rec->status);
            packets = rec->packets;
            notifs = rec->notifications;
            lost = rec->lost;
            seq_seen = rec->last_seq.has_value();
            if (rates)
                for (const auto& [k, n] : rec->key_counts) {
                    frames = std::max(frames, n - last_keys[k]);
                    last_keys[k] = n;
                }
        }
        for (const auto& s : status) err << s << "\n";
        if (!rates) return;
        const auto now = stopped_at ? std::min(clock::now(), *stopped_at) : clock::now();
        const double window =
            std::chrono::duration<double>(now - window_start).count() / time_scale();
        window_start = now;
        if (frames == 0) frames = notifs - last_notifs;
        auto per_second = [window](std::int64_t n) {
            std::ostringstream s;
            s << std::fixed << std::setprecision(1) << (window > 0 ? n / window : 0.0);
            return s.str();
        };
        err << "rate: " << per_second(frames) << " fps, " << per_second(packets - last_packets)
            << " packets/s, " << per_second(notifs - last_notifs) << " notifications/s, total "
            << packets << (seq_seen ? ", lost " + std::to_string(lost) : "");
        if (const auto d = sink->dropped()) err << ", dropped " << d << " lines";
        err << "\n";
        last_packets = packets;
        last_notifs = notifs;
    };

    const auto start = clock::now();
    const auto second = std::chrono::duration_cast<clock::duration>(scaled(1.0));
    const auto limit = std::chrono::duration_cast<clock::duration>(scaled(o.seconds));
    auto next_report = start + second;
    bool interrupted = false;
    bool data_seen = false;
    // --seconds count from the first notification, or from the connection while none came.
    std::optional<clock::time_point> counted_from;
    while (!session.done()) {
        const auto now = clock::now();
        if (!data_seen) {
            // The first window begins with the first notification, not with the connection.
            std::lock_guard lk(rec->mu);
            data_seen = rec->first_at.has_value();
            counted_from = data_seen ? rec->first_at : rec->connected_at;
            if (!data_seen) {
                window_start = now;
                next_report = now + second;
            }
        }
        if (!stop->is_set()) {
            if (sink->error() || sink->overflowed()) {
                stop->set();
            } else if (g_interrupted.load() || slm::cli::interrupted()) {  // Ctrl-C, SIGTERM
                interrupted = true;
                stop->set();
            } else if (o.seconds_given && counted_from && now - *counted_from >= limit) {
                stop->set();
            }
        }
        if (stop->is_set() && !stopped_at) stopped_at = now;
        const bool rates = now >= next_report;
        if (rates) next_report += second;
        report(rates);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The last window, up to the stop, when it has not been reported yet.
    report(data_seen && (!stopped_at || window_start < *stopped_at));
    worker.shutdown();
    {
        std::vector<RecordingRow> last;
        {
            std::lock_guard lk(rec->mu);
            last = rec->rows.finish();
        }
        push_rows(last);  // the frame that was still being joined
    }
    // What is still queued gets written unless the output has stopped taking data; a second
    // Ctrl-C gives up at once.
    const bool first_interrupt = g_interrupted.exchange(false);
    interrupted = interrupted || first_interrupt;
    const bool all_written = sink->finish(kFinishStall, [] { return g_interrupted.load(); });
    int status = 0;
    if (const auto t = session.error()) {
        err << sanitize_utf8(t->message_or_kind()) << "\n";
        status = 1;
    }
    const bool link_lost =
        !session.error() && session.result<monitor::SessionEnd>() == monitor::SessionEnd::link_lost;
    if (interrupted) err << "interrupted: recording ended\n";
    if (link_lost) {
        err << "the link to the band was lost: the recording ends early\n";
        status = 1;
    }
    const std::int64_t rows_written = std::max<std::int64_t>(0, sink->written() - (csv ? 1 : 0));
    if (const auto e = sink->error()) {
        err << "cannot write " << output_name << ": " << *e << "; the recording ended after "
            << rows_written << " rows\n";
        status = 1;
    } else if (sink->overflowed()) {
        err << "the output did not keep up with the band (" << kQueueBytes / 1024
            << " KiB of lines waiting): the recording stopped after " << rows_written
            << " rows; --drop-when-behind drops lines instead\n";
        status = 1;
    }
    const std::int64_t unwritten = sink->unwritten();
    if (o.drop_when_behind && (sink->dropped() > 0 || unwritten > 0)) {
        err << "dropped " << sink->dropped() + unwritten
            << " lines because the output fell behind\n";
    } else if (!all_written && !sink->error()) {
        err << unwritten << " lines were not written: " << output_name << " took no data for "
            << kFinishStall.count() << " ms\n";
        status = 1;
    }
    return status;
}

void register_monitor(CLI::App& app, Context& ctx) {
    CLI::App* sub = app.add_subcommand("monitor", "Record the band's live sensor stream");
    auto o = std::make_shared<MonitorOptions>();
    sub->add_option("--device", o->device,
                    "Address of the band (default: the strongest device of the scan whose name "
                    "begins with \"" +
                        std::string(BAND_NAME_PREFIX) + "\")")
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
