// Flash benchmark: a whole flash of the DFU engine against the simulated band.
//
//  1. For 200 KB, at the band's typical flash timing and at its worst case (the datasheet's
//     maximum figures, the simulated band's default), on the bootloader's link (MTU 247, 15 ms
//     connection interval, LE 1M): the band's floor (what its flash takes to erase the image's
//     pages and write its words, whatever the link), the time of the DFU procedure from the
//     open link to the result and its ratio to the ideal time (the sum of every delay the link
//     and flash model imposes on the protocol; the difference is what the client adds). Then
//     the DFU procedure at receipt intervals 0, 1, 8 and 16, at MTU 23, 185 and 247 and at
//     connection intervals of 7.5, 15 and 30 ms, each with its retries.
//  2. Zero-latency link: CPU time per MB of image written (client and simulated bootloader
//     together, both on the worker thread).
//
//  3. --resume: the re-flash after a link lost in the middle of a 200 KB image, on the
//     bootloader's link: resumed from the bootloader's offset (progress kept in its flash)
//     against started over (Nordic's default, where only the init packet survives the lost
//     link).
//
//  4. --line: bands waiting in their bootloaders, 4, 8 and 16 of them on 1, 2 and 4 adapters
//     (every band at once, spread over the adapters), on the bootloader's link with each
//     adapter's shared air time (the links' connection events interleave on its radio): wall
//     time of each line, its speed-up against one after another, and CPU time and peak memory
//     per band.
//
// Times are protocol time: the benchmark runs the simulated world faster than real time
// (--scale, 0.25 unless told; 1 is real time), and every figure is scaled back.
//
// Usage: bench_flash [--quick | --cpu | --resume | --line] [--scale S]
//   --quick: a 40 KB image and only the default settings; --cpu: only the zero-latency link
//   (2.), for a profiler such as `valgrind --tool=callgrind`.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "slm_updater/ble/adapters.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/dfu/flash_line.hpp"
#include "slm_updater/dfu/init_command.hpp"
#include "slm_updater/dfu/package_writer.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
#include "slm_updater/dfu/transfer.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace slm::ble::sim;
using Clock = std::chrono::steady_clock;

Bytes make_image(std::size_t size) {
    Bytes img(size);
    std::uint32_t x = 0x9E3779B9u;
    for (auto& b : img) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return img;
}

std::filesystem::path write_package(const Bytes& image, const std::string& name) {
    const auto init = slm::dfu::encode_init_packet(
        slm::dfu::make_application_init_command(image, 20500, 52, {0x0101}));
    const std::string manifest =
        nlohmann::json{
            {"manifest", {{"application", {{"bin_file", "a.bin"}, {"dat_file", "a.dat"}}}}}}
            .dump();
    const auto path = std::filesystem::temp_directory_path() / name;
    const auto m =
        std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());
    slm::dfu::write_zip(path, {{"manifest.json", m}, {"a.dat", init}, {"a.bin", image}});
    return path;
}

struct Run {
    double procedure_s = 0;  // from the open link to the success line
    double modelled_s = 0;
    bool ok = false;
    std::string error;
    int retries = 0;       // objects sent again
    int slowed_to = -1;    // the receipt interval after the last slow-down (-1: none)
    int receipt_lost = 0;  // receipts that did not come while the packets had arrived
};

// One flash of a band waiting in its bootloader (the DFU procedure on the first link).
Run time_flash(SimCentral& central, SimBand& band, const std::filesystem::path& pkg,
               int prn = slm::dfu::PRN_DEFAULT) {
    band.link_model().reset_counter();
    std::mutex mu;
    double t_connected = 0, t_done = 0;
    int retries = 0;
    int slowed_to = -1, receipt_lost = 0;
    slm::AsyncWorker worker;
    const slm::ble::BleDevice dev{"DfuTarg", band.bootloader_address()};
    auto h = worker.submit([&]() -> asio::awaitable<void> {
        slm::dfu::SecureDFU engine(central, [&](const std::string& line) {
            std::lock_guard lk(mu);
            if (line.rfind("接続: ", 0) == 0) t_connected = slm::protocol_now();
            if (line.rfind("✅", 0) == 0) t_done = slm::protocol_now();
            if (line.rfind("  再送", 0) == 0) ++retries;
            if (line.rfind("  パケットの欠落を検出", 0) == 0)
                slowed_to = std::stoi(line.substr(line.rfind("PRN=") + 4));
            if (line.rfind("  (受信通知を確認できませんでした", 0) == 0) ++receipt_lost;
        });
        engine.set_receipt_interval(prn);
        co_await engine.flash_package(pkg, dev);
    });
    h.wait();
    worker.shutdown();
    Run r;
    r.ok = !h.error();
    if (!r.ok) r.error = h.error().value_or(slm::ErrorValue{}).reason();
    std::lock_guard lk(mu);
    r.procedure_s = t_done - t_connected;
    r.modelled_s = band.link_model().modelled_seconds();
    r.retries = retries;
    r.slowed_to = slowed_to;
    r.receipt_lost = receipt_lost;
    return r;
}

Run flash_once(const std::filesystem::path& pkg, LinkTiming timing,
               int prn = slm::dfu::PRN_DEFAULT) {
    SimBandOptions o;
    o.start_in_bootloader = true;
    o.link = timing;
    auto w = make_default_world(o);
    SimCentral central(w.world);
    return time_flash(central, *w.band, pkg, prn);
}

// A flash whose link drops after `drop_after` bytes, then the timed re-flash.
Run reflash_after_drop(const std::filesystem::path& pkg, LinkTiming timing, bool keep_progress,
                       std::uint64_t drop_after) {
    SimBandOptions o;
    o.start_in_bootloader = true;
    o.link = timing;
    o.bootloader.save_progress_in_flash = keep_progress;
    auto w = make_default_world(o);
    SimCentral central(w.world);
    SimBandFaults f;
    f.drop_after_bytes = drop_after;
    w.band->set_faults(f);
    const Run first = time_flash(central, *w.band, pkg);
    if (first.ok) throw std::runtime_error("the interrupted flash succeeded");
    return time_flash(central, *w.band, pkg);
}

// The bootloader's link with the flash figures of `typical` or worst-case bands.
LinkTiming bootloader_link(bool typical) {
    LinkTiming t;
    t.mtu = 247;
    t.conn_interval_s = 0.015;
    t.page_erase_s = typical ? 0.085 : 0.0897;
    t.word_write_s = typical ? 41e-6 : 338e-6;
    return t;
}

int resume_mode() {
    LinkTiming real;
    real.mtu = 247;
    real.conn_interval_s = 0.015;
    const std::size_t size = 200 * 1024;
    const auto pkg = write_package(make_image(size), "bench_flash_resume.zip");
    const std::uint64_t drop_after = size / 2;  // init packet and half the image
    const Run over = reflash_after_drop(pkg, real, false, drop_after);
    const Run resumed = reflash_after_drop(pkg, real, true, drop_after);
    std::filesystem::remove(pkg);
    for (const Run* r : {&over, &resumed})
        if (!r->ok) {
            std::fprintf(stderr, "re-flash failed: %s\n", r->error.c_str());
            return 1;
        }
    std::printf("re-flash after a link lost at %llu bytes of a %zu-byte image (realistic link)\n",
                static_cast<unsigned long long>(drop_after), size);
    std::printf("  started over          %.3f s  (link model %.3f s)\n", over.procedure_s,
                over.modelled_s);
    std::printf("  resumed               %.3f s  (link model %.3f s)\n", resumed.procedure_s,
                resumed.modelled_s);
    std::printf("  saved                 %.3f s  (%.1f %%)\n",
                over.procedure_s - resumed.procedure_s,
                (1.0 - resumed.procedure_s / over.procedure_s) * 100.0);
    return 0;
}

double cpu_seconds();

// Resident memory of the process now (KB).
long rss_kb() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0, resident = 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct LineRun {
    double wall_s = 0;
    std::vector<slm::dfu::BandOutcome> bands;
    double air_busy_s = 0;
    double cpu_s = 0;
    long peak_kb = 0;  // above the resident memory before the line
};

// `n` bands waiting in their bootloaders over `adapters` adapters, band i heard best by adapter
// i % adapters (and weakly by the others), each adapter writing as many at once as it holds.
LineRun run_line(const std::filesystem::path& pkg, LinkTiming timing, int n, int adapters) {
    std::vector<SimBandOptions> opts;
    for (int i = 0; i < n; ++i) {
        SimBandOptions o;
        o.name = "Q7K-05-M22" + std::to_string(i);
        char addr[32];
        std::snprintf(addr, sizeof addr, "C4:7A:1E:05:%02X:%02X", (0x22 + i / 15) & 0xFF,
                      (i % 15 + 1) * 0x10);
        o.address = addr;
        o.start_in_bootloader = true;
        o.link = timing;
        opts.push_back(o);
    }
    auto w = make_world(opts, adapters);
    std::vector<std::unique_ptr<slm::ble::Central>> members;
    for (int a = 0; a < adapters; ++a) members.push_back(std::make_unique<SimCentral>(w.world, a));
    slm::ble::AdapterGroup central(std::move(members));
    std::vector<slm::dfu::DeviceEntry> entries;
    for (std::size_t i = 0; i < w.bands.size(); ++i) {
        auto& b = w.bands[i];
        const int best = static_cast<int>(i) % adapters;
        std::vector<std::optional<int>> reach(adapters, -80);
        reach[best] = -50;
        if (adapters > 1) w.world->set_reach(b.get(), reach);
        slm::dfu::DeviceEntry e;
        e.device = {"DfuTarg", b->bootloader_address()};
        e.name = "DfuTarg";
        e.address = e.device.address;
        e.rssi = b->options().rssi;
        e.is_dfu = true;
        e.adapter = slm::ble::sim::sim_adapter_name(best);
        entries.push_back(e);
    }
    slm::dfu::LineOptions lo;
    lo.parallel = slm::dfu::default_parallel(central);
    const long rss0 = rss_kb();
    std::atomic<bool> running{true};
    std::atomic<long> peak{rss0};
    std::thread sampler([&] {
        while (running) {
            peak = std::max(peak.load(), rss_kb());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    slm::AsyncWorker worker;
    const double t0 = slm::protocol_now();
    const double c0 = cpu_seconds();
    auto h = worker.submit([&]() -> asio::awaitable<std::vector<slm::dfu::BandOutcome>> {
        co_return co_await slm::dfu::flash_bands(central, pkg, entries, lo, {});
    });
    h.wait();
    LineRun r;
    r.wall_s = slm::protocol_now() - t0;
    r.cpu_s = cpu_seconds() - c0;
    running = false;
    sampler.join();
    r.peak_kb = peak - rss0;
    worker.shutdown();
    r.bands = h.result<std::vector<slm::dfu::BandOutcome>>();
    for (int a = 0; a < adapters; ++a) r.air_busy_s += w.world->air(a).busy_seconds();
    return r;
}

int line_mode() {
    const LinkTiming real = bootloader_link(false);
    const std::size_t size = 100 * 1024;
    const auto pkg = write_package(make_image(size), "bench_flash_line.zip");
    const LineRun one = run_line(pkg, real, 1, 1);
    std::printf(
        "bands waiting in their bootloaders, %zu-byte image each; bootloader's link (MTU 247, 15 "
        "ms interval, LE 1M, worst-case flash), each adapter one radio of %d links; one band "
        "alone %.2f s\n",
        size, AirSettings{}.max_connections, one.wall_s);
    int rc = 0;
    for (const int adapters : {1, 2, 4})
        for (const int bands : {4, 8, 16}) {
            const LineRun r = run_line(pkg, real, bands, adapters);
            for (const auto& b : r.bands)
                if (!b.ok) {
                    std::fprintf(stderr, "band %s failed: %s\n", b.band.address.c_str(),
                                 b.error.value_or(slm::ErrorValue{}).reason().c_str());
                    rc = 1;
                }
            // Against writing the same bands one after another.
            const double speedup = one.wall_s * bands / r.wall_s;
            std::printf(
                "  %2d bands on %d adapter%s  wall %6.2f s  %5.2fx one after another  CPU %5.1f "
                "ms/band  memory %5ld KB/band  (air busy %.2f s)\n",
                bands, adapters, adapters > 1 ? "s" : " ", r.wall_s, speedup,
                r.cpu_s / bands * 1000, r.peak_kb / bands, r.air_busy_s);
        }
    std::filesystem::remove(pkg);
    return rc;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 2. Zero-latency link: CPU per MB over `rounds` flashes after a warm-up.
int zero_latency(int rounds) {
    const std::size_t zsize = 360 * 1024;  // fits the band's application bank
    const auto zpkg = write_package(make_image(zsize), "bench_flash_zero.zip");
    flash_once(zpkg, LinkTiming::zero());  // warm-up
    const double c0 = cpu_seconds();
    const auto w0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const Run z = flash_once(zpkg, LinkTiming::zero());
        if (!z.ok) {
            std::fprintf(stderr, "flash failed: %s\n", z.error.c_str());
            return 1;
        }
    }
    const double cpu = cpu_seconds() - c0;
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    const double mb = static_cast<double>(zsize) * rounds / (1024.0 * 1024.0);
    std::printf("zero-latency link: %d flashes of %zu bytes\n", rounds, zsize);
    std::printf("  CPU time per MB       %.1f ms  (client + simulated bootloader)\n",
                cpu / mb * 1000);
    std::printf("  wall time per MB      %.1f ms\n", wall / mb * 1000);
    std::filesystem::remove(zpkg);
    return 0;
}

// 1. at one flash timing.
int timing_table(bool typical, std::size_t size, const std::filesystem::path& pkg, bool quick) {
    const LinkTiming real = bootloader_link(typical);
    const Run r = flash_once(pkg, real);
    if (!r.ok) {
        std::fprintf(stderr, "flash failed: %s\n", r.error.c_str());
        return 1;
    }
    const double floor_s = real.flash_floor_s(size);
    const auto kbs = [&](double s) { return static_cast<double>(size) / 1024.0 / s; };
    std::printf(
        "%s band flash (erase %.1f ms/page, write %.0f us/word, %d packet buffers); link MTU 247, "
        "15 ms interval, LE 1M\n",
        typical ? "typical" : "worst-case", real.page_erase_s * 1000, real.word_write_s * 1e6,
        real.rx_buffers);
    std::printf("  image                 %zu bytes\n", size);
    std::printf("  band's floor (flash)  %.3f s  (%.1f KB/s: erase and write of its pages)\n",
                floor_s, kbs(floor_s));
    std::printf("  ideal (link model)    %.3f s\n", r.modelled_s);
    std::printf("  DFU procedure         %.3f s  (%.1f KB/s, PRN %d)\n", r.procedure_s,
                kbs(r.procedure_s), slm::dfu::PRN_DEFAULT);
    std::printf("  ratio                 %.4f  (client adds %.2f %%); %.2fx the band's floor\n",
                r.procedure_s / r.modelled_s, (r.procedure_s / r.modelled_s - 1.0) * 100.0,
                r.procedure_s / floor_s);
    if (quick) return 0;
    struct Case {
        std::string what;
        int prn;
        int mtu;
        double interval_ms;
        int phy_mbps = 1;
    };
    std::vector<Case> cases;
    for (const int prn : {0, 1, 8, 16})
        cases.push_back({"PRN " + std::to_string(prn), prn, 247, 15});
    for (const int mtu : {23, 185}) cases.push_back({"MTU " + std::to_string(mtu), 8, mtu, 15});
    for (const double ms : {7.5, 30.0}) {
        char what[32];
        std::snprintf(what, sizeof what, "interval %.1f ms", ms);
        cases.push_back({what, 8, 247, ms});
    }
    cases.push_back({"LE 2M", 8, 247, 15, 2});
    std::printf(
        "  setting (else PRN 8, MTU 247, 15 ms)   DFU procedure           floor  retries\n");
    for (const auto& c : cases) {
        LinkTiming t = real;
        t.mtu = c.mtu;
        t.conn_interval_s = c.interval_ms / 1000.0;
        t.phy_mbps = c.phy_mbps;
        const bool as_default = c.prn == slm::dfu::PRN_DEFAULT && c.mtu == 247 &&
                                c.interval_ms == 15 && c.phy_mbps == 1;
        const Run p = as_default ? r : flash_once(pkg, t, c.prn);
        if (!p.ok) {
            std::printf("  %-38s failed: %s\n", c.what.c_str(), p.error.c_str());
            continue;
        }
        std::string then;
        if (p.slowed_to >= 0) then = " (then PRN " + std::to_string(p.slowed_to) + ")";
        std::printf("  %-38s %7.3f s  (%5.1f KB/s)  %.2fx  %d%s\n", c.what.c_str(), p.procedure_s,
                    kbs(p.procedure_s), p.procedure_s / floor_s, p.retries, then.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode;
    double scale = 0.25;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--scale" && i + 1 < argc)
            scale = std::stod(argv[++i]);
        else
            mode = a;
    }
    const bool quick = mode == "--quick";
    slm::set_time_scale(scale);
    if (mode == "--resume") return resume_mode();
    if (mode == "--line") return line_mode();
    if (mode == "--cpu") return zero_latency(4);

    const std::size_t size = quick ? 40 * 1024 : 200 * 1024;
    const auto pkg = write_package(make_image(size), "bench_flash_real.zip");
    int rc = 0;
    for (const bool typical : {true, false})
        if (rc == 0) rc = timing_table(typical, size, pkg, quick);
    std::filesystem::remove(pkg);
    if (rc != 0) return rc;
    return zero_latency(quick ? 2 : 8);
}
