// Fault soak: many seeded flashes of the demo packages to the simulated band, each with random
// faults of the band (link drops at a byte or a request, lost and corrupted packets, lost
// receipts, silent responses, a bootloader that appears late or never, a band that comes back
// without a name). A flash that fails is followed by the operator's re-flash as the window
// offers it: a scan for the band waiting in its bootloader ("DfuTarg") and a flash to it, or,
// when none is found, a new scan and a flash to the band's own entry.
//
// Prints one table: outcomes of the first flash, error kinds, recoveries, wrong images accepted,
// flashes silent for longer than the window's watchdog allows, flashes that ended with an
// exception of no known kind, and the RSS at start and end. The same seed gives the same faults;
// the digest line summarises every outcome so two runs can be compared.
//
// Usage: bench_flash_soak [--flashes N] [--seed S] [--time-scale X] [--packages DIR] [--verbose]
//                         [--only I]
// --only I runs flash I of the seed alone and prints its log lines with the protocol time since
// the flash started and since its last progress report.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "slm_updater/ble/sim/random_faults.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/dfu/package.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

namespace {

namespace fs = std::filesystem;
using namespace slm::ble::sim;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The window's watchdog cancels a flash silent (no progress) for longer than this.
constexpr double kWatchdogSilenceS = 120.0;
// The window's re-flash scan and its discovery time.
constexpr double kScanS = 6.0;

struct Package {
    fs::path path;
    std::string name;
    Bytes image;
};

std::vector<Package> load_packages(const fs::path& dir) {
    std::vector<Package> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().extension() != ".zip") continue;
        out.push_back(
            {e.path(), e.path().filename().string(), slm::dfu::parse_package(e.path()).firmware});
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return out;
}

long rss_kb() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The soak's mix: up to three faults a flash, reaching further into the transfer.
const FaultMix kSoakMix{3, 8, 3, {0x01, 0x02, 0x03, 0x04, 0x06}};

// One flash on `worker`, watched as the window's watchdog would: progress reports are the
// only sign of life. A flash silent for longer than the watchdog's limit is cancelled and
// counted as a hang.
struct FlashRun {
    std::optional<slm::ErrorValue> error;
    bool hung = false;       // silent past the watchdog's limit
    bool abandoned = false;  // did not end even after the cancellation
    double max_silence_s = 0;
};

FlashRun flash(slm::AsyncWorker& worker, slm::ble::Central& central, const fs::path& pkg,
               const slm::ble::BleDevice& device, bool trace) {
    const double start = slm::protocol_now();
    auto last = std::make_shared<std::atomic<double>>(start);
    slm::dfu::LogFn log;
    if (trace)
        log = [start, last](const std::string& line) {
            const double now = slm::protocol_now();
            std::printf("  %7.1f s  %6.1f s  %s\n", now - start, now - last->load(), line.c_str());
        };
    auto h =
        worker.submit([&central, pkg, device, last, log, trace, start]() -> asio::awaitable<void> {
            slm::dfu::SecureDFU engine(central, log, [last, trace, start](double p) {
                const double now = slm::protocol_now();
                if (trace)
                    std::printf("  %7.1f s  %6.1f s  progress %.3f\n", now - start,
                                now - last->load(), p);
                last->store(now);
            });
            co_await engine.flash_package(pkg, device);
        });
    FlashRun r;
    double prev = last->load();
    while (!h.wait_for(std::chrono::milliseconds(1))) {
        const double now = slm::protocol_now();
        const double l = last->load();
        if (l != prev) {
            r.max_silence_s = std::max(r.max_silence_s, l - prev);
            prev = l;
        }
        if (now - l > kWatchdogSilenceS) {
            r.hung = true;
            h.cancel();
            if (!h.wait_for(std::chrono::seconds(5))) {
                r.abandoned = true;
                return r;
            }
            break;
        }
    }
    r.max_silence_s = std::max(r.max_silence_s, slm::protocol_now() - last->load());
    r.error = h.error();
    return r;
}

std::vector<slm::dfu::DeviceEntry> scan(slm::AsyncWorker& worker, slm::ble::Central& central) {
    auto h = worker.submit([&central]() -> asio::awaitable<std::vector<slm::dfu::DeviceEntry>> {
        co_return co_await slm::dfu::scan_devices(central, kScanS);
    });
    h.wait();
    if (h.error()) return {};
    return h.result<std::vector<slm::dfu::DeviceEntry>>();
}

// Waits (real time, bounded) for the band to run `image` after its restart.
bool band_runs(const SimBand& band, const Bytes& image) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        if (band.mode() == BandMode::application && band.installed().image == image) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

struct Tally {
    int flashes = 0;
    int ok_first = 0;
    std::map<std::string, int> error_kinds;  // first flash failures by kind
    int unclear_errors = 0;                  // failure with no known kind or an empty message
    int recovered_dfutarg = 0, recovered_entry = 0, not_recovered = 0;
    int wrong_image = 0;
    int success_but_old_image = 0;
    int hangs = 0, abandoned = 0;
    int unknown_exceptions = 0;
    double max_silence_s = 0;
    std::uint64_t digest = 1469598103934665603ull;
    void mix(const std::string& s) {
        for (unsigned char c : s) digest = (digest ^ c) * 1099511628211ull;
        digest = (digest ^ 0xff) * 1099511628211ull;
    }
};

std::atomic<int> g_current_flash{-1};
void on_fatal(int sig) {
    char buf[96];
    const int n = std::snprintf(buf, sizeof buf, "\nCRASH: signal %d during flash %d\n", sig,
                                g_current_flash.load());
    if (n > 0) (void)!write(2, buf, static_cast<std::size_t>(n));
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool known_kind(slm::ErrorKind kind) {
    using K = slm::ErrorKind;
    return kind == K::dfu || kind == K::ble || kind == K::cancelled || kind == K::runtime;
}

}  // namespace

int main(int argc, char** argv) {
    int flashes = 1000;
    unsigned seed = 1;
    // Protocol time runs 200 times faster than real time; the watchdog's 120 s are then 0.6 s
    // of real time, long enough that a busy machine does not fake a hang.
    double scale = 0.005;
    bool verbose = false;
    std::optional<int> only;
    fs::path packages = fs::path(SLM_DEMO_PACKAGE_DIR);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--flashes" && has_value)
            flashes = std::stoi(argv[++i]);
        else if (a == "--seed" && has_value)
            seed = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (a == "--time-scale" && has_value)
            scale = std::stod(argv[++i]);
        else if (a == "--packages" && has_value)
            packages = argv[++i];
        else if (a == "--verbose")
            verbose = true;
        else if (a == "--only" && has_value)
            only = std::stoi(argv[++i]);
        else {
            std::fprintf(stderr,
                         "usage: %s [--flashes N] [--seed S] [--time-scale X] [--packages DIR] "
                         "[--verbose] [--only I]\n",
                         argv[0]);
            return 2;
        }
    }
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_fatal);
    slm::set_time_scale(scale);

    const auto pkgs = load_packages(packages);
    if (pkgs.empty()) {
        std::fprintf(stderr, "no demo packages in %s\n", packages.string().c_str());
        return 1;
    }
    std::vector<std::uint32_t> init_sizes;
    for (const auto& p : pkgs)
        init_sizes.push_back(
            static_cast<std::uint32_t>(slm::dfu::parse_package(p.path).init_packet.size()));

    const long rss_start = rss_kb();
    long rss_warm = 0;
    const auto t0 = Clock::now();
    Tally t;
    for (int i = only.value_or(0); i < (only ? *only + 1 : flashes); ++i) {
        g_current_flash = i;
        std::seed_seq ss{seed, static_cast<unsigned>(i)};
        std::mt19937 rng(ss);
        const std::size_t k = rng() % pkgs.size();
        const Package& pkg = pkgs[k];
        SimBandOptions o;
        o.start_in_bootloader = rng() % 4 == 0;
        o.no_name_after_reset = rng() % 4 == 0;
        // Late: the bootloader (or the restarted application) advertises only after seconds,
        // at times after the engine's 30 s search has given up.
        if (rng() % 5 == 0) o.reset_time_s = 1.0 + static_cast<double>(rng() % 45);
        auto w = make_default_world(o);
        SimCentral central(w.world);
        const Bytes old_image = w.band->installed().image;
        w.band->set_faults(random_faults(rng, init_sizes[k],
                                         static_cast<std::uint32_t>(pkg.image.size()), kSoakMix));
        const slm::ble::BleDevice first_target =
            o.start_in_bootloader ? slm::ble::BleDevice{std::string(slm::config::BOOTLOADER_NAME),
                                                        w.band->bootloader_address()}
                                  : slm::ble::BleDevice{o.name, o.address};

        std::string outcome;
        auto worker = std::make_unique<slm::AsyncWorker>();
        if (only) std::printf("flash %d: %s\n", i, pkg.name.c_str());
        FlashRun r = flash(*worker, central, pkg.path, first_target, only.has_value());
        ++t.flashes;
        t.max_silence_s = std::max(t.max_silence_s, r.max_silence_s);
        if (r.hung) ++t.hangs;
        double silence = r.max_silence_s;  // this flash's longest, its re-flash included
        bool hung = r.hung;
        if (r.abandoned) {
            ++t.abandoned;
            (void)worker.release();  // its thread holds the hung flash; leave it
            outcome = "abandoned";
        } else if (!r.error) {
            ++t.ok_first;
            outcome = "ok";
            if (!band_runs(*w.band, pkg.image)) {
                ++t.success_but_old_image;
                outcome += " but-not-running";
            }
        } else {
            const auto e = r.error.value_or(slm::ErrorValue{});
            ++t.error_kinds[std::string(slm::kind_name(e.kind))];
            if (!known_kind(e.kind)) ++t.unknown_exceptions;
            if (e.message.empty() && !e.cancelled()) ++t.unclear_errors;
            outcome = std::string(slm::kind_name(e.kind)) + ": " + e.message;

            // The operator's re-flash: the band is power-cycled (faults over), the window scans
            // for "DfuTarg" and writes to the first found; when none is there the operator scans
            // again and writes to the band's own entry.
            w.band->set_faults({});
            std::optional<slm::ble::BleDevice> target;
            bool via_dfutarg = false;
            for (int attempt = 0; attempt < 4 && !target; ++attempt) {
                const auto entries = scan(*worker, central);
                for (const auto& en : entries)
                    if (en.is_dfu || en.name == slm::config::BOOTLOADER_NAME) {
                        target = en.device;
                        via_dfutarg = true;
                        break;
                    }
                if (!target)
                    for (const auto& en : entries)
                        if (en.address == o.address) {
                            target = en.device;
                            break;
                        }
            }
            if (!target) {
                ++t.not_recovered;
                outcome += " | band not found";
            } else {
                if (only) std::printf("re-flash to %s\n", target->address.c_str());
                const FlashRun again = flash(*worker, central, pkg.path, *target, only.has_value());
                if (again.hung) ++t.hangs;
                t.max_silence_s = std::max(t.max_silence_s, again.max_silence_s);
                silence = std::max(silence, again.max_silence_s);
                hung = hung || again.hung;
                if (again.abandoned) {
                    ++t.abandoned;
                    (void)worker.release();
                    ++t.not_recovered;
                    outcome += " | re-flash abandoned";
                } else if (!again.error && band_runs(*w.band, pkg.image)) {
                    ++(via_dfutarg ? t.recovered_dfutarg : t.recovered_entry);
                    outcome += via_dfutarg ? " | recovered via DfuTarg" : " | recovered via entry";
                } else {
                    ++t.not_recovered;
                    outcome += " | re-flash: " +
                               (again.error ? again.error.value_or(slm::ErrorValue{}).reason()
                                            : std::string("ok but not running"));
                }
            }
        }
        // Whatever happened, the band holds the old or the new image, and a final check that
        // passed passed on the new image.
        const Bytes now_image = w.band->installed().image;
        const auto last = w.band->last_outcome();
        if ((now_image != old_image && now_image != pkg.image) ||
            (last && last->ok && last->image != pkg.image) || w.band->failed_updates() != 0) {
            ++t.wrong_image;
            outcome += " | WRONG IMAGE";
        }
        if (worker) worker->shutdown();
        t.mix(outcome);
        if (verbose || only)
            std::printf("%4d %-36s %s (silent %.1f s%s)\n", i, pkg.name.c_str(), outcome.c_str(),
                        silence, hung ? ", HUNG" : "");
        if (i == 9) rss_warm = rss_kb();
    }
    g_current_flash = -1;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const long rss_end = rss_kb();

    const int failed = t.flashes - t.ok_first - t.abandoned;
    std::printf("flash soak: seed %u, %d flashes of %zu demo packages, time scale %g\n", seed,
                t.flashes, pkgs.size(), scale);
    std::printf("  %-52s %6d\n", "flashes", t.flashes);
    std::printf("  %-52s %6d\n", "ended with the new image (first flash)", t.ok_first);
    std::printf("  %-52s %6d\n", "ended with a clear error", failed - t.unclear_errors);
    for (const auto& [kind, n] : t.error_kinds) std::printf("    %-50s %6d\n", kind.c_str(), n);
    std::printf("  %-52s %6d\n", "ended with an error without a message", t.unclear_errors);
    std::printf("  %-52s %6d\n", "failures recovered by the re-flash",
                t.recovered_dfutarg + t.recovered_entry);
    std::printf("    %-50s %6d\n", "to \"DfuTarg\" found by the re-flash scan",
                t.recovered_dfutarg);
    std::printf("    %-50s %6d\n", "to the band's own entry (no DfuTarg)", t.recovered_entry);
    std::printf("  %-52s %6d\n", "failures not recovered by one re-flash", t.not_recovered);
    std::printf("  %-52s %6d\n", "success reported, band not on the new image",
                t.success_but_old_image);
    std::printf("  %-52s %6d\n", "wrong image accepted", t.wrong_image);
    std::printf("  %-52s %6d\n", "hangs past the watchdog's limit (120 s silent)", t.hangs);
    std::printf("    %-50s %6d\n", "of which did not end after the cancellation", t.abandoned);
    std::printf("  %-52s %6d\n", "crashes (exceptions of no known kind)", t.unknown_exceptions);
    std::printf("  %-52s %8.1f s\n", "longest silence without progress (protocol time)",
                t.max_silence_s);
    std::printf("  %-52s %6ld kB\n", "RSS at start", rss_start);
    std::printf("  %-52s %6ld kB\n", "RSS after 10 flashes", rss_warm);
    std::printf("  %-52s %6ld kB\n", "RSS at end", rss_end);
    std::printf("  %-52s %8.1f s\n", "wall time", wall);
    std::printf("  outcome digest %016llx\n", static_cast<unsigned long long>(t.digest));
    return t.wrong_image || t.hangs || t.unknown_exceptions || t.success_but_old_image ? 1 : 0;
}
