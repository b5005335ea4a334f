// Window flash benchmark: the operator's whole flash in the real window, against the simulated
// band with its link and flash timing at real time (time scale 1.0).
//
// Scans with the scan button, selects the band, presses the write button (the confirmation is
// answered OK, the "完了" question No) and runs the event loop until the boot check reports
// "✅ 起動確認OK". Prints the wall time from the press to the flash's success and to the boot
// check's result, and the CPU time the UI thread (this thread) spent meanwhile.
//
// Usage (under a display, e.g. xvfb-run): bench_window_flash [--shots DIR] [--close-at F]
//   --close-at F|TEXT  closes the window once the write has reached the fraction F, or once its
//                figures line begins with TEXT (its phase: "接続", "ブートローダへ", "ブートローダ
//                (", "初期化"), answers the close question OK and prints the time from the answer
//                to the window's end, then ends the process as the program does
//   --shots DIR  also writes DIR/screenshot-flash-mid.png (progress at 50 %) and
//                DIR/screenshot-flash-verified.png with ImageMagick's `import`; the figures of
//                such a run include the screenshots.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "../tests/gui/window_probe.hpp"
#include "app/app.hpp"
#include "app/tk/tcl.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/timing.hpp"

extern char** environ;

namespace {

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

double wall_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Runs the event loop until `pred` holds; false after `cap_s` seconds.
bool pump_until(const std::function<bool()>& pred, double cap_s = 300) {
    const double until = wall_s() + cap_s;
    while (!pred()) {
        if (wall_s() > until) return false;
        Tcl_DoOneEvent(TCL_ALL_EVENTS);  // the UI-queue drain wakes it every 50 ms at most
    }
    return true;
}

// Writes a screenshot of the window; waits for it (the UI thread stands still meanwhile).
void screenshot(const slm::app::tk::Interp& tcl, const std::filesystem::path& file) {
    tcl.try_call({"update", "idletasks"});
    const std::string out = file.string();
    const std::string crop =
        tcl.call({"winfo", "width", "."}) + "x" + tcl.call({"winfo", "height", "."}) + "+" +
        tcl.call({"winfo", "rootx", "."}) + "+" + tcl.call({"winfo", "rooty", "."});
    char* argv[] = {const_cast<char*>("import"),     const_cast<char*>("-window"),
                    const_cast<char*>("root"),       const_cast<char*>("-crop"),
                    const_cast<char*>(crop.c_str()), const_cast<char*>("+repage"),
                    const_cast<char*>(out.c_str()),  nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "import", nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "screenshot: cannot run import (ImageMagick)\n");
        return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("screenshot: %s\n", out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path shots;
    std::string close_at;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--shots" && i + 1 < argc) shots = argv[++i];
        if (std::string(argv[i]) == "--close-at" && i + 1 < argc) close_at = argv[++i];
    }

    slm::set_time_scale(1.0);
    slm::app::tk::init_process(argv[0]);
    Tcl_Interp* ip = slm::app::tk::create_root();
    slm::app::tk::Interp tcl(ip);
    auto world = slm::ble::sim::make_default_world();
    auto central = std::make_shared<slm::ble::sim::SimCentral>(world.world);

    slm::app::AppOptions opts;
    opts.box_answer = [](const slm::app::ShownBox& b) {
        return b.title == "書き込み確認" || b.title == "終了確認";
    };
    slm::test::Dialogs dialogs;
    dialogs.install(opts);
    slm::app::App window(ip, central, opts);
    slm::test::WindowProbe app(window, dialogs);
    tcl.call({"wm", "deiconify", "."});
    if (!pump_until([&] { return tcl.call({"winfo", "viewable", app.dev_list}) == "1"; }, 10)) {
        std::fprintf(stderr, "the window did not show\n");
        return 1;
    }
    if (!app.model().package()) {
        std::fprintf(stderr, "no recommended package (build the demo_packages target)\n");
        return 1;
    }

    tcl.call({app.btn_scan, "invoke"});
    pump_until([&] { return !app.model().busy(); });
    int band_line = -1;
    for (std::size_t i = 0; i < app.model().devices().size(); ++i)
        if (app.model().devices()[i].name.starts_with("Q7K")) band_line = static_cast<int>(i);
    if (band_line < 0) {
        std::fprintf(stderr, "the band was not found by the scan\n");
        return 1;
    }
    app.model().select_device(band_line);

    const double t0 = wall_s(), c0 = thread_cpu_s(), p0 = process_cpu_s();
    tcl.call({app.btn_flash, "invoke"});
    if (!close_at.empty()) {
        char* end = nullptr;
        const double fraction = std::strtod(close_at.c_str(), &end);
        const bool by_fraction = end && *end == '\0';
        const bool reached = pump_until([&] {
            return by_fraction ? std::stod(tcl.get_var(app.flash_prog_var)) >= fraction
                               : tcl.get_var(app.flash_figures_var).starts_with(close_at);
        });
        if (!reached) {
            std::fprintf(stderr, "the write did not reach %s\n", close_at.c_str());
            return 1;
        }
        // The close question is answered at once: what follows is the exit.
        const double a = wall_s();
        tcl.call({tcl.call({"wm", "protocol", ".", "WM_DELETE_WINDOW"})});
        const double b = wall_s();
        std::printf("close at %s: answer -> window gone %.3f s (window %s)\n", close_at.c_str(),
                    b - a, tcl.root_exists() ? "still there" : "destroyed");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    bool mid_shot = shots.empty();
    const bool flashed = pump_until([&] {
        if (!mid_shot && std::stod(tcl.get_var(app.flash_prog_var)) >= 0.5) {
            mid_shot = true;
            screenshot(tcl, shots / "screenshot-flash-mid.png");
        }
        return app.model().boot_check_due() || (!app.model().busy() && !app.watched);
    });
    const double t1 = wall_s(), c1 = thread_cpu_s();
    if (!flashed || !app.model().boot_check_due()) {
        std::fprintf(stderr, "the flash did not succeed: %s\n",
                     tcl.get_var(app.flash_state_var).c_str());
        return 1;
    }
    const bool verified =
        pump_until([&] { return tcl.get_var(app.flash_state_var).starts_with("✅ 起動確認OK"); });
    const double t2 = wall_s(), c2 = thread_cpu_s(), p2 = process_cpu_s();
    if (!verified) {
        std::fprintf(stderr, "no boot check result: %s\n",
                     tcl.get_var(app.flash_state_var).c_str());
        return 1;
    }
    if (!shots.empty()) {
        pump_until([&] { return !app.model().busy(); });
        screenshot(tcl, shots / "screenshot-flash-verified.png");
    }

    const auto pkg = app.model().package()->filename().string();
    std::printf("package: %s (%ju bytes)\n", pkg.c_str(),
                static_cast<std::uintmax_t>(std::filesystem::file_size(*app.model().package())));
    std::printf("press -> flash success:     %.2f s wall, UI thread CPU %.3f s\n", t1 - t0,
                c1 - c0);
    std::printf("press -> 起動確認OK:        %.2f s wall, UI thread CPU %.3f s (%.2f %%)\n",
                t2 - t0, c2 - c0, 100.0 * (c2 - c0) / (t2 - t0));
    std::printf("  of which boot check wait + scan: %.2f s (6 s delay + 6 s scan)\n", t2 - t1);
    std::printf("process CPU (all threads) press -> OK: %.3f s\n", p2 - p0);
    std::printf("state line: %s\n", tcl.get_var(app.flash_state_var).c_str());
    app.worker->shutdown(3.0);
    return 0;
}
