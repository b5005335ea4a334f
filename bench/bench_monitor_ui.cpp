// UI-thread CPU share of the window while the data monitor shows the simulated band's binary
// stream at a given rate: the view is redrawn on its own ticks, so the share should not grow
// with the rate. Needs a display (xvfb-run).
//   bench_monitor_ui [RATE_HZ [SECONDS]]   (defaults 250 and 10)
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "../tests/gui/window_probe.hpp"
#include "app/app.hpp"
#include "app/data_panel.hpp"
#include "app/tk/tcl.hpp"
#include "slm_updater/ble/sim/sim_central.hpp"
#include "slm_updater/ble/sim/world.hpp"

namespace {
double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}
double wall_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Runs the event loop for `s` seconds.
void pump(double s) {
    const double until = wall_s() + s;
    while (wall_s() < until) {
        if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
}  // namespace

int main(int argc, char** argv) {
    using namespace slm;
    const int rate = argc > 1 ? std::atoi(argv[1]) : 250;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    app::tk::init_process(argv[0]);
    Tcl_Interp* ip = app::tk::create_root();

    ble::sim::DemoFirmware fw;
    fw.version = "2.5.0";
    fw.stream = ble::sim::DemoFirmware::Stream::binary;
    fw.frame_rate_hz = static_cast<std::uint16_t>(rate);
    ble::sim::SimBandOptions b;
    b.installed_image = ble::sim::encode_demo_header(fw);
    b.installed_image.resize(4096);
    auto world = ble::sim::make_default_world(b);
    auto central = std::make_shared<ble::sim::SimCentral>(world.world);

    test::Dialogs dialogs;
    app::AppOptions opts;
    dialogs.install(opts);
    app::App window(ip, central, opts);
    test::WindowProbe a(window, dialogs);
    app::tk::Interp tcl(ip);
    tcl.call({"wm", "deiconify", "."});
    pump(0.5);
    dfu::DeviceEntry e;
    e.device = {"Q7K-05-M220", "C4:7A:1E:05:22:0A"};
    e.name = e.device.name;
    e.address = e.device.address;
    e.rssi = -58;
    a.model().show_scan({e});
    a.model().select_device(0);
    tcl.call({a.btn_monitor, "invoke"});
    pump(2.5);  // connected, ticks warmed up

    const double c0 = thread_cpu_s(), w0 = wall_s();
    std::int64_t n0 = 0, n1 = 0;
    {
        std::lock_guard lk(a.data_panel->data->mu);
        n0 = a.data_panel->data->tally.notifications();
    }
    pump(seconds);
    const double cpu = thread_cpu_s() - c0, wall = wall_s() - w0;
    {
        std::lock_guard lk(a.data_panel->data->mu);
        n1 = a.data_panel->data->tally.notifications();
    }
    std::printf(
        "rate %d Hz: %.0f notifications/s received, UI thread CPU %.3f s in %.1f s = %.2f %%\n",
        rate, (n1 - n0) / wall, cpu, wall, 100.0 * cpu / wall);
    std::fflush(stdout);
    tcl.call({tcl.call({"wm", "protocol", ".", "WM_DELETE_WINDOW"})});  // not busy: exits
    return 0;
}
