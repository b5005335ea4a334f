// solmara-cli monitor: records the band's stream, one line per decoded packet, until
// --seconds have passed, Ctrl-C, or the link drops. Every line received is written; a
// recording that is cut off is still a valid file up to its last line.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <future>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/commands.hpp"
#include "cli/live.hpp"
#include "slm_updater/dfu/scan.hpp"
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

std::string csv_header() {
    std::string h = "t";
    for (int i = 0; i < 14; ++i) h += ",p" + std::to_string(i);
    for (const char* k : {"a", "g", "m"})
        for (int i = 0; i < 3; ++i) h += "," + std::string(k) + std::to_string(i);
    for (int i = 0; i < 4; ++i) h += ",q" + std::to_string(i);
    return h + ",seq,ms,bin";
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
    return row;
}

// Filled on the worker thread, emptied by the command's thread.
struct Recording {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::string> status;
    std::int64_t packets = 0, notifications = 0, lost = 0;
    std::optional<int> last_seq;
    std::map<std::string, std::int64_t, std::less<>> key_counts;
    bool link_lost = false;
};

struct MonitorOptions {
    std::string device;
    double seconds = 0;
    bool seconds_given = false;
    std::string format = "jsonl";
    std::string output;
};

int cmd_monitor(const Context& ctx, const MonitorOptions& o) {
    std::ostream& out = ctx.out;
    std::ostream& err = ctx.err;
    std::ofstream file;
    if (!o.output.empty()) {
        file.open(o.output, std::ios::binary | std::ios::trunc);
        if (!file) {
            err << "cannot write " << o.output << "\n";
            return 1;
        }
    }
    std::ostream& sink = o.output.empty() ? out : file;
    const bool csv = o.format == "csv";

    auto be = make_backend(ctx.global);
    AsyncWorker worker;
    auto wait = [](const TaskHandle& h) {
        std::promise<void> done;
        auto f = done.get_future();
        h.add_done_callback([&done](const TaskHandle&) { done.set_value(); });
        f.wait();
    };
    auto fail = [&](const ErrorValue& t) {
        err << sanitize_utf8(t.message.empty() ? t.kind : t.message) << "\n";
        worker.shutdown();
        return 1;
    };

    ble::BleDevice device{"", o.device};
    if (o.device.empty()) {
        TaskHandle scan = worker.submit([c = be.central.get()] { return scan_devices(*c, 4.0); });
        wait(scan);
        if (const auto e = scan.error()) return fail(*e);
        bool found = false;
        for (const auto& e : scan.result<std::vector<DeviceEntry>>()) {  // strongest first
            if (!e.is_dfu && e.name.starts_with("Q7K")) {
                device = e.device;
                found = true;
                break;
            }
        }
        if (!found) {
            err << "no device whose name begins with Q7K was found\n";
            worker.shutdown();
            return 1;
        }
    }

    auto rec = std::make_shared<Recording>();
    auto stop = std::make_shared<monitor::StopFlag>();
    auto on_packet = [rec, csv](const monitor::SensorPacket&, const std::string&,
                                const std::vector<monitor::SensorPacket>& packets) {
        const double t = wall_seconds();
        std::lock_guard lk(rec->mu);
        ++rec->notifications;
        for (const auto& p : packets) {
            ++rec->packets;
            for (auto k : p.keys()) ++rec->key_counts[std::string(k)];
            if (p.seq) {
                if (rec->last_seq) rec->lost += ((*p.seq - *rec->last_seq - 1) % 256 + 256) % 256;
                rec->last_seq = *p.seq;
            }
            if (csv) {
                rec->lines.push_back(csv_row(t, p));
            } else {
                const nlohmann::ordered_json values = packet_json(p);
                nlohmann::ordered_json j;
                j["t"] = std::round(t * 1e6) / 1e6;
                for (auto it = values.begin(); it != values.end(); ++it) j[it.key()] = it.value();
                rec->lines.push_back(
                    j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            }
        }
    };
    auto on_status = [rec](const std::string& text) {
        std::lock_guard lk(rec->mu);
        rec->status.push_back(text);
        if (text == "コマンド送信不可: 接続が切れました。") rec->link_lost = true;
    };

    InterruptScope interrupts;
    if (csv) sink << csv_header() << "\n" << std::flush;
    TaskHandle session = worker.submit([c = be.central.get(), device, on_packet, on_status, stop] {
        return monitor::monitor(*c, device, on_packet, on_status, stop);
    });

    // Writes what has arrived: whole lines only, flushed, so the file is valid at any moment.
    std::int64_t last_packets = 0, last_notifs = 0;
    std::map<std::string, std::int64_t, std::less<>> last_keys;
    auto drain = [&](bool report) {
        std::vector<std::string> lines, status;
        std::int64_t packets = 0, notifs = 0, lost = 0, fps = 0;
        bool seq_seen = false;
        {
            std::lock_guard lk(rec->mu);
            lines.swap(rec->lines);
            status.swap(rec->status);
            packets = rec->packets;
            notifs = rec->notifications;
            lost = rec->lost;
            seq_seen = rec->last_seq.has_value();
            if (report)
                for (const auto& [k, n] : rec->key_counts) {
                    fps = std::max(fps, n - last_keys[k]);
                    last_keys[k] = n;
                }
        }
        for (const auto& l : lines) sink << l << "\n";
        sink.flush();
        for (const auto& s : status) err << s << "\n";
        if (report) {
            if (fps == 0) fps = notifs - last_notifs;
            err << "rate: " << fps << " fps, " << packets - last_packets << " packets/s, "
                << notifs - last_notifs << " notifications/s, total " << packets
                << (seq_seen ? ", lost " + std::to_string(lost) : "") << "\n";
            last_packets = packets;
            last_notifs = notifs;
        }
    };

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto second = std::chrono::duration_cast<clock::duration>(scaled(1.0));
    const auto limit = std::chrono::duration_cast<clock::duration>(scaled(o.seconds));
    auto next_report = start + second;
    bool interrupted = false;
    while (!session.done()) {
        const auto now = clock::now();
        if (!stop->is_set()) {
            if (g_interrupted.load()) {
                interrupted = true;
                stop->set();
            } else if (o.seconds_given && now - start >= limit) {
                stop->set();
            }
        }
        const bool report = now >= next_report;
        if (report) next_report += second;
        drain(report);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    drain(false);
    worker.shutdown();
    if (const auto t = session.error()) {
        err << sanitize_utf8(t->message.empty() ? t->kind : t->message) << "\n";
        return 1;
    }
    bool link_lost = false;
    {
        std::lock_guard lk(rec->mu);
        link_lost = rec->link_lost;
    }
    if (interrupted) err << "interrupted: recording ended\n";
    if (link_lost) {
        err << "the link to the band was lost: the recording ends early\n";
        return 1;
    }
    return 0;
}

void register_monitor(CLI::App& app, Context& ctx) {
    CLI::App* sub = app.add_subcommand("monitor", "Record the band's live sensor stream");
    auto o = std::make_shared<MonitorOptions>();
    sub->add_option("--device", o->device,
                    "Address of the band (default: the strongest device of the scan whose name "
                    "begins with \"Q7K\")")
        ->type_name("ADDR");
    sub->add_option("--seconds", o->seconds, "Stop after S seconds (default: until Ctrl-C)")
        ->type_name("S")
        ->check(positive_number());
    sub->add_option("--format", o->format, "Output format")
        ->type_name("jsonl|csv")
        ->capture_default_str()
        ->check(CLI::IsMember({"jsonl", "csv"}));
    sub->add_option("--output", o->output, "Write the recording to FILE instead of stdout")
        ->type_name("FILE");
    sub->callback([&ctx, o, sub] {
        o->seconds_given = sub->count("--seconds") > 0;
        ctx.status = cmd_monitor(ctx, *o);
    });
}

const CommandRegistration kMonitor{"monitor", register_monitor};

}  // namespace

}  // namespace slm::cli
