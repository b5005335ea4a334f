// solmara-cli flash PACKAGE [--device ADDR] [--seconds S]: writes a package to the band.
//
// Output: the engine's log lines (the same lines as the window's log), a progress bar with
// speed and remaining time when stdout is a terminal, and the result; with --json one JSON
// object per line instead: {"event":"log","text":…}, {"event":"progress","fraction":…},
// {"event":"device",…} and finally {"event":"result","ok":…} (keys in README.md). Exit
// status 0 only when the band was written; 1 when the flash failed; 2 for a usage error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "slm_updater/ble/central.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/dfu/package.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/worker.hpp"

namespace slm::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Prints the events of one flash. Called from the worker thread (log, progress) and the
// main thread (result); one lock keeps lines whole.
class FlashPrinter {
  public:
    FlashPrinter(std::ostream& out, std::ostream& err, bool json, bool tty, std::size_t fw_bytes)
        : out_(out), err_(err), json_(json), tty_(tty), fw_bytes_(fw_bytes) {}

    void log(const std::string& line) {
        std::lock_guard lk(mu_);
        const std::string text = sanitize_utf8(config::T(line));
        if (json_) {
            out_ << nlohmann::json{{"event", "log"}, {"text", text}}.dump() << "\n" << std::flush;
            return;
        }
        clear_bar();
        out_ << text << "\n";
        draw_bar();
        out_ << std::flush;
    }

    void progress(double p) {
        std::lock_guard lk(mu_);
        if (json_) {
            out_ << nlohmann::json{{"event", "progress"}, {"fraction", p}}.dump() << "\n"
                 << std::flush;
            return;
        }
        const auto now = Clock::now();
        if (p > 0 && !first_) first_ = {now, p};
        fraction_ = p;
        last_ = now;
        clear_bar();
        draw_bar();
        out_ << std::flush;
    }

    void device(const DeviceEntry& e) {
        std::lock_guard lk(mu_);
        if (json_)
            out_ << device_json(e, {{"event", "device"}}).dump() << "\n" << std::flush;
        else
            err_ << "device: " << sanitize_utf8(device_line(e)) << "\n";
    }

    void result(std::exception_ptr error) {
        std::lock_guard lk(mu_);
        if (!json_ && bar_shown_) {
            clear_bar();
            bar_shown_ = false;
        }
        if (!error) {
            if (json_) out_ << nlohmann::json{{"event", "result"}, {"ok", true}}.dump() << "\n";
            out_ << std::flush;
            return;
        }
        const ErrorText t = describe_error(error);
        const std::string hint = sanitize_utf8(config::T(dfu::error_recovery_hint(error)));
        const std::string reason = sanitize_utf8(t.reason());
        if (json_) {
            out_ << nlohmann::json{{"event", "result"}, {"ok", false},
                                   {"kind", t.kind},    {"message", sanitize_utf8(t.message)},
                                   {"reason", reason},  {"hint", hint}}
                        .dump()
                 << "\n"
                 << std::flush;
        } else {
            out_ << std::flush;
            err_ << "❌ " << reason << "\n" << hint << "\n";
        }
    }

  private:
    void clear_bar() {
        if (tty_ && bar_shown_) out_ << "\r\033[K";
    }

    void draw_bar() {
        if (!tty_ || !fraction_) return;
        const double p = *fraction_;
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(p * kWidth + 0.5);
        std::ostringstream s;
        s << "[" << std::string(filled, '#') << std::string(kWidth - filled, '-') << "] "
          << std::fixed << std::setprecision(1) << std::setw(5) << p * 100 << "%";
        if (first_ && p > first_->second && last_ > first_->first) {
            const double secs = std::chrono::duration<double>(last_ - first_->first).count();
            const double rate = (p - first_->second) * static_cast<double>(fw_bytes_) / secs;
            const double left = (1.0 - p) * static_cast<double>(fw_bytes_) / rate;
            const int eta = static_cast<int>(left + 0.5);
            s << "  " << std::setprecision(1) << rate / 1024.0 << " KB/s  ETA " << eta / 60 << ":"
              << std::setw(2) << std::setfill('0') << eta % 60;
        }
        out_ << s.str();
        bar_shown_ = true;
    }

    std::mutex mu_;
    std::ostream& out_;
    std::ostream& err_;
    bool json_, tty_;
    std::size_t fw_bytes_;
    std::optional<double> fraction_;
    std::optional<std::pair<Clock::time_point, double>> first_;
    Clock::time_point last_;
    bool bar_shown_ = false;
};

// The band to write: the device at `address` when given, else the strongest device whose name
// begins with "Q7K" or that waits in its bootloader.
std::optional<DeviceEntry> choose_target(const std::vector<DeviceEntry>& found,
                                         const std::string& address) {
    for (const auto& e : found) {  // strongest first
        if (!address.empty()) {
            if (ble::lower(e.address) == ble::lower(address)) return e;
        } else if (e.is_dfu || e.name.starts_with("Q7K")) {
            return e;
        }
    }
    return std::nullopt;
}

struct FlashOptions {
    std::string package;
    std::string device;    // empty: the strongest band of the scan
    double seconds = 6.0;  // scan before choosing the band
};

int cmd_flash(const Context& ctx, const FlashOptions& o) {
    std::ostream& out = ctx.out;
    std::ostream& err = ctx.err;
    const std::filesystem::path package = o.package;
    // The package is read again by the engine; this only sizes the progress figures.
    const auto checked = validate_package(package);
    const std::size_t fw_bytes =
        checked.ok ? checked.info.value("bin_bytes", std::size_t{0}) : std::size_t{0};

    auto be = make_backend(ctx.global);
    const bool tty = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
    FlashPrinter printer(out, err, ctx.global.json, tty, fw_bytes);

    AsyncWorker worker;
    auto op = [&]() -> asio::awaitable<void> {
        const auto found = co_await scan_devices(*be.central, o.seconds);
        const auto target = choose_target(found, o.device);
        if (!target)
            throw BleError(o.device.empty()
                               ? "no band found: no device whose name begins with Q7K or that "
                                 "waits in DFU mode was heard"
                               : "device " + o.device + " was not found in the scan");
        printer.device(*target);
        dfu::SecureDFU engine(
            *be.central, [&](const std::string& l) { printer.log(l); },
            [&](double p) { printer.progress(p); });
        co_await engine.flash_package(package, target->device);
    };
    auto h = worker.submit(op);
    std::promise<void> finished;
    h.add_done_callback([&](const TaskHandle&) { finished.set_value(); });
    wait_interruptible(finished.get_future(), h);
    worker.shutdown();
    printer.result(h.error());
    return h.error() ? 1 : 0;
}

void register_flash(CLI::App& app, Context& ctx) {
    CLI::App* sub = app.add_subcommand("flash", "Write a DFU package to a band over the air");
    auto o = std::make_shared<FlashOptions>();
    sub->add_option("PACKAGE", o->package, "The DFU package (.zip)")->type_name("FILE")->required();
    sub->add_option(
           "--device", o->device,
           "Address of the band to write (default: the strongest device of the scan whose name "
           "begins with \"Q7K\" or that waits in DFU mode)")
        ->type_name("ADDR");
    sub->add_option("--seconds", o->seconds, "How long to scan for the band, in seconds")
        ->type_name("S")
        ->capture_default_str()
        ->check(positive_number());
    sub->callback([&ctx, o] { ctx.status = cmd_flash(ctx, *o); });
}

const CommandRegistration kFlash{"flash", register_flash};

}  // namespace

}  // namespace slm::cli
