#include "cli/commands.hpp"

#include <future>
#include <nlohmann/json.hpp>
#include <optional>

#include "slm_updater/ble/backend.hpp"
#include "slm_updater/ble/sim/config_json.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

namespace slm::cli {

namespace {

const char* kUsage =
    "usage: solmara-cli [--simulate] scan [--seconds S] [--json]\n"
    "       solmara-cli check PACKAGE [--json]\n"
    "       solmara-cli [--simulate [--sim-config FILE]] flash PACKAGE [--device ADDR] [--json]\n"
    "       solmara-cli [--simulate] send [--device ADDR] vib on|off|MS | rate FPS [--json]\n"
    "       solmara-cli [--simulate] power-off [--device ADDR] [--json]\n"
    "  --time-scale F  (with --simulate) runs the simulated world F times real time, e.g. 0.01\n";

std::optional<Options> parse(const std::vector<std::string>& args, std::ostream& err) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--simulate") {
            o.simulate = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--seconds" || a == "--time-scale") {
            double v = -1;
            if (i + 1 < args.size()) {
                try {
                    v = std::stod(args[++i]);
                } catch (...) {
                }
            }
            if (!(v > 0)) {
                err << a << " needs a positive number\n";
                return std::nullopt;
            }
            (a == "--seconds" ? o.seconds : o.time_scale) = v;
        } else if (a == "--device" || a == "--sim-config") {
            if (i + 1 >= args.size()) {
                err << a << " needs a value\n";
                return std::nullopt;
            }
            (a == "--device" ? o.device : o.sim_config) = args[++i];
        } else if (a.starts_with("--")) {
            err << "unknown option: " << a << "\n" << kUsage;
            return std::nullopt;
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            o.positional.push_back(a);
        }
    }
    if (o.time_scale != 1.0 && !o.simulate) {
        err << "--time-scale only applies to the simulated band (--simulate)\n";
        return std::nullopt;
    }
    return o;
}

}  // namespace

Backend make_backend(const Options& o) {
    set_time_scale(o.time_scale);
    if (!o.simulate) return {ble::make_unavailable_central(), nullptr};
    auto w = o.sim_config.empty() ? ble::sim::make_default_world()
                                  : ble::sim::load_world_config(o.sim_config);
    return {std::make_unique<ble::sim::SimCentral>(w.world), w.band};
}

int cmd_scan(const Options& o, std::ostream& out, std::ostream& err) {
    auto be = make_backend(o);
    AsyncWorker worker;
    auto h = worker.submit([&]() { return scan_devices(*be.central, o.seconds); });
    std::promise<void> finished;
    h.add_done_callback([&](const TaskHandle&) { finished.set_value(); });
    finished.get_future().wait();
    worker.shutdown();
    try {
        for (const auto& e : h.result<std::vector<DeviceEntry>>()) {
            if (o.json) {
                nlohmann::json j = {{"name", sanitize_utf8(e.name)},
                                    {"address", sanitize_utf8(e.address)},
                                    {"rssi", e.rssi ? nlohmann::json(*e.rssi) : nlohmann::json()},
                                    {"is_dfu", e.is_dfu}};
                out << j.dump() << "\n";
            } else {
                out << sanitize_utf8(device_line(e)) << "\n";
            }
        }
    } catch (...) {
        const auto t = describe_error(std::current_exception());
        err << (t.message.empty() ? t.kind : t.message) << "\n";
        return 1;
    }
    return 0;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto o = parse(args, err);
    if (!o) return 2;
    try {
        if (o->command == "scan") return cmd_scan(*o, out, err);
        if (o->command == "check") return cmd_check(*o, out, err);
        if (o->command == "flash") return cmd_flash(*o, out, err);
        if (o->command == "send") return cmd_send(*o, out, err);
        if (o->command == "power-off") return cmd_power_off(*o, out, err);
    } catch (const std::exception& e) {  // e.g. a --sim-config file that builds no world
        err << e.what() << "\n";
        return 2;
    }
    err << kUsage;
    return 2;
}

}  // namespace slm::cli
