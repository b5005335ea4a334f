// Round trip of a command from the window to the simulated band: from pressing "連続 ON" in
// the command tab until the band has the bytes, through a one-shot connection and then through
// a running data monitor's queue, in real protocol time (time scale 1). Needs a display
// (xvfb-run). Prints its figures.
//
//   xvfb-run -a build/bench/bench_command [ROUNDS]
#include <tk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/gui/window_probe.hpp"
#include "app/app.hpp"
#include "app/data_panel.hpp"
#include "app/tk/tcl.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool pump_until(const std::function<bool()>& pred, double cap_s = 30) {
    const auto until = Clock::now() + std::chrono::duration<double>(cap_s);
    while (!pred()) {
        if (Clock::now() > until) return false;
        if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    using namespace slm;
    set_time_scale(1.0);
    app::tk::init_process(argv[0]);
    Tcl_Interp* ip = app::tk::create_root();
    auto w = ble::sim::make_default_world();
    auto central = std::make_shared<ble::sim::SimCentral>(w.world);
    app::AppOptions opts;
    opts.box_answer = [](const app::ShownBox&) { return true; };
    opts.prebuilt_dir = std::filesystem::path("/nonexistent");
    test::Dialogs dialogs;
    dialogs.install(opts);
    auto window = std::make_unique<app::App>(ip, central, opts);
    auto a = std::make_unique<test::WindowProbe>(*window, dialogs);
    app::tk::Interp tcl(ip);

    // The band in the device list, selected (as after a scan).
    dfu::DeviceEntry e;
    e.device = {w.band->options().name, w.band->options().address};
    e.name = e.device.name;
    e.address = e.device.address;
    e.rssi = w.band->options().rssi;
    a->model().show_scan({e});
    a->model().select_device(0);

    a->build_side_tab("cmd");  // built when first shown; pressed here without showing it
    const std::string button = a->tab_cmd + ".vib.r1.on";
    // Presses the button; gives the press time and the milliseconds until the band had the
    // bytes, or nothing when it never got them.
    const auto press = [&](int round) -> std::optional<std::pair<Clock::time_point, double>> {
        const std::size_t before = w.band->commands().received().size();
        const auto t0 = Clock::now();
        tcl.call({button, "invoke"});
        if (!pump_until([&] { return w.band->commands().received().size() > before; })) {
            std::fprintf(stderr, "round %d: the band never got the command\n", round);
            return std::nullopt;
        }
        return std::pair{t0, ms_since(t0)};
    };
    std::vector<double> to_band, to_done;
    for (int i = 0; i < rounds; ++i) {
        const auto p = press(i);
        if (!p) return 1;
        const auto t0 = p->first;
        to_band.push_back(p->second);
        if (!pump_until([&] { return !a->model().busy(); })) {
            std::fprintf(stderr, "round %d: the command never completed\n", i);
            return 1;
        }
        to_done.push_back(ms_since(t0));
    }
    auto report = [&](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const auto at = [&](double q) { return v[static_cast<std::size_t>(q * (v.size() - 1))]; };
        std::printf("%-44s median %7.1f ms  p90 %7.1f ms  min %7.1f ms  max %7.1f ms\n", what,
                    at(0.5), at(0.9), v.front(), v.back());
    };
    std::printf("command round trip, one-shot connection, simulated link, %d rounds\n", rounds);
    report("press -> band has the bytes", to_band);
    report("press -> done handler (busy cleared)", to_done);

    // The same press while the data monitor runs: the command goes into the session's queue
    // and the session writes it through its open link.
    tcl.call({a->btn_monitor, "invoke"});
    const auto packets = [&] {
        std::lock_guard lk(a->data_panel->data->mu);
        return a->data_panel->data->tally.packets();
    };
    if (!pump_until([&] { return packets() > 0; })) {
        std::fprintf(stderr, "the data monitor never received\n");
        return 1;
    }
    std::vector<double> via_monitor;
    for (int i = 0; i < rounds; ++i) {
        const auto p = press(i);
        if (!p) return 1;
        via_monitor.push_back(p->second);
        // Presses a real operator could make: not faster than a few per second.
        pump_until([&] { return ms_since(p->first) > 250; });
    }
    std::printf("command round trip, through the running data monitor, %d rounds\n", rounds);
    report("press -> band has the bytes", via_monitor);
    a->model().stop_monitor_then(nullptr);
    pump_until([&] { return !a->model().monitor_running(); }, 5);

    a->worker->shutdown(2.0);
    a.reset();
    window.reset();
    Tcl_DeleteInterp(ip);
    return 0;
}
