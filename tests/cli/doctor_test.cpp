// `solmara-cli doctor`'s judgement of a station, case by case, and the command on the
// simulated band (the system's stations are run against the BlueZ look-alike by qt_doctor.sh).
#include "cli/doctor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../unit/temp_dir.hpp"
#include "cli/commands.hpp"

namespace doctor_test {

using slm::ble::AdapterReport;
using slm::ble::StationReport;
using slm::cli::DaemonVersion;
using slm::cli::Finding;
using Level = Finding::Level;

AdapterReport working(const std::string& name, const std::string& address) {
    AdapterReport a;
    a.name = name;
    a.address = address;
    a.powered = true;
    a.power_state = "on";
    a.blocked = false;
    a.roles = {"central", "peripheral"};
    a.le = true;
    a.qt_lists = true;
    a.discovery_starts = true;
    return a;
}

StationReport bluez_station(std::vector<AdapterReport> adapters) {
    StationReport r;
    r.backend = "qt";
    r.module_loaded = true;
    r.bus_connected = true;
    r.bluez_running = true;
    r.bluez_pid = 812;
    r.bluez_program = "/usr/libexec/bluetooth/bluetoothd";
    r.adapters = std::move(adapters);
    return r;
}

const DaemonVersion k566{"5.66", "the running bluetoothd --version"};

// The finding that decides: the last problem, else the last warning.
const Finding* worst(const std::vector<Finding>& fs) {
    const Finding* w = nullptr;
    for (const auto& f : fs)
        if (f.level != Level::ok && (!w || f.level >= w->level)) w = &f;
    return w;
}

TEST(Doctor, EachStationAsAFlashWouldMeetIt) {
    const AdapterReport hci0 = working("hci0", "00:1A:7D:DA:71:13");
    const AdapterReport hci1 = working("hci1", "00:1A:7D:DA:71:14");
    auto with = [](AdapterReport a, auto change) {
        change(a);
        return a;
    };
    const AdapterReport off = with(hci0, [](AdapterReport& a) {
        a.powered = false;
        a.power_state = "off";
        a.discovery_starts = false;
        a.discovery_error = "org.bluez.Error.NotReady: Resource Not Ready";
    });
    const AdapterReport blocked = with(off, [](AdapterReport& a) {
        a.power_state = "off-blocked";
        a.blocked = true;
    });
    StationReport no_module;
    no_module.backend = "qt";
    no_module.module_error = "could not load the Qt Bluetooth backend: libQt6Bluetooth.so.6";
    StationReport no_qt;
    no_qt.backend = "none";
    no_qt.module_error = "built without Qt Bluetooth";
    StationReport no_bus = bluez_station({});
    no_bus.bus_connected = false;
    no_bus.bus_error = "Failed to connect to socket /run/dbus/system_bus_socket";
    StationReport not_running = bluez_station({});
    not_running.bluez_running = false;
    not_running.bluez_error_name = "org.freedesktop.DBus.Error.ServiceUnknown";
    StationReport not_bluez = bluez_station({});
    not_bluez.not_bluez = "this system's Bluetooth is not BlueZ";
    StationReport denied = bluez_station({});
    denied.bluez_error_name = "org.freedesktop.DBus.Error.AccessDenied";

    const struct {
        const char* name;
        StationReport station;
        DaemonVersion version;
        bool can_start;
        std::vector<std::string> usable;
        Level worst;         // of the findings (ok: none but ok)
        std::string says;    // in the worst finding's text
        std::string advice;  // in its advice
    } cases[] = {
        {"ready", bluez_station({hci0}), k566, true, {"hci0"}, Level::ok, "", ""},
        {"no module",
         no_module,
         {},
         false,
         {},
         Level::problem,
         "libQt6Bluetooth",
         "libqt6bluetooth6"},
        {"built without Qt", no_qt, {}, false, {}, Level::problem, "without Qt", "--simulate"},
        {"no system bus", no_bus, {}, false, {}, Level::problem, "no D-Bus system bus", "dbus"},
        {"BlueZ not running",
         not_running,
         {},
         false,
         {},
         Level::problem,
         "not running",
         "systemctl start bluetooth"},
        {"permission refused",
         denied,
         {},
         false,
         {},
         Level::problem,
         "permission refused",
         "adduser $USER bluetooth"},
        {"no adapter",
         bluez_station({}),
         k566,
         false,
         {},
         Level::problem,
         "no Bluetooth adapter",
         "bluetoothctl list"},
        {"powered off",
         bluez_station({off}),
         k566,
         false,
         {},
         Level::problem,
         "powered off",
         "bluetoothctl power on"},
        {"blocked",
         bluez_station({blocked}),
         k566,
         false,
         {},
         Level::problem,
         "blocked (rfkill)",
         "rfkill unblock bluetooth"},
        {"no LE",
         bluez_station({with(hci0,
                             [](AdapterReport& a) {
                                 a.roles.clear();
                                 a.le = false;
                             })}),
         k566,
         false,
         {},
         Level::problem,
         "no Bluetooth LE",
         "Bluetooth 4.0"},
        {"not listed by Qt",
         bluez_station({with(hci0, [](AdapterReport& a) { a.qt_lists = false; })}),
         k566,
         false,
         {},
         Level::problem,
         "not listed by Qt",
         "systemctl restart bluetooth"},
        {"discovery refused",
         bluez_station({with(hci0,
                             [](AdapterReport& a) {
                                 a.discovery_starts = false;
                                 a.discovery_error =
                                     "org.bluez.Error.InProgress: Operation already in progress";
                             })}),
         k566,
         false,
         {},
         Level::problem,
         "InProgress",
         "bluetoothctl show"},
        {"two adapters",
         bluez_station({hci0, hci1}),
         k566,
         true,
         {"hci0", "hci1"},
         Level::ok,
         "",
         ""},
        // The default adapter cannot write, the second can: a flash can start if told where.
        {"default adapter off",
         bluez_station({off, hci1}),
         k566,
         true,
         {"hci1"},
         Level::warning,
         "default adapter hci0",
         "--adapter hci1"},
        {"BlueZ older than 5.62",
         bluez_station({hci0}),
         {"5.55", "the running bluetoothd"},
         true,
         {"hci0"},
         Level::warning,
         "BlueZ 5.55",
         "5.62 以降"},
        {"version unknown",
         bluez_station({hci0}),
         {std::nullopt, "served by slm-bluez-peer"},
         true,
         {"hci0"},
         Level::warning,
         "slm-bluez-peer",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = slm::cli::judge_station(c.station, c.version);
        EXPECT_EQ(v.flash_can_start, c.can_start);
        EXPECT_EQ(v.usable, c.usable);
        const Finding* w = worst(v.findings);
        if (c.worst == Level::ok) {
            EXPECT_EQ(w, nullptr) << w->text;
            continue;
        }
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->level, c.worst);
        EXPECT_NE(w->text.find(c.says), std::string::npos) << w->text;
        EXPECT_NE(w->advice.find(c.advice), std::string::npos) << w->advice;
        if (c.worst == Level::problem) {
            EXPECT_FALSE(w->advice.empty());
        }
    }
}

TEST(Doctor, DaemonVersionFromItsOutput) {
    EXPECT_EQ(slm::cli::parse_daemon_version("5.66\n"), "5.66");
    EXPECT_EQ(slm::cli::parse_daemon_version("5.72.1\n"), "5.72.1");
    EXPECT_EQ(slm::cli::parse_daemon_version("usage: slm-bluez-peer ...\n"), std::nullopt);
    EXPECT_EQ(slm::cli::parse_daemon_version(""), std::nullopt);
}

struct DoctorRun {
    int status;
    std::string out, err;
};
DoctorRun doctor(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = slm::cli::run(args, out, err);
    return {status, out.str(), err.str()};
}

// The simulated band's adapters, told as they are: both ready, or both off as the world says.
TEST(Doctor, SimulatedBand) {
    const DoctorRun ready = doctor({"--simulate", "--time-scale", "0.01", "doctor", "--json"});
    ASSERT_EQ(ready.status, 0) << ready.err;
    const auto j = nlohmann::json::parse(ready.out);
    EXPECT_EQ(j["type"], "doctor");
    EXPECT_EQ(j["backend"], "simulated");
    EXPECT_TRUE(j["bluez"].is_null());
    ASSERT_EQ(j["adapters"].size(), 2u);
    EXPECT_EQ(j["adapters"][0]["name"], "hci0");
    EXPECT_EQ(j["adapters"][1]["name"], "hci1");
    EXPECT_TRUE(j["adapters"][0]["blocked"].is_null()) << "the simulated world tells no rfkill";
    EXPECT_EQ(j["usable_adapters"], nlohmann::json({"hci0", "hci1"}));

    slm::testing::TempDir dir;
    const auto config = (dir.path() / "off.json").string();
    std::ofstream(config) << R"({"adapter":{"adapter_off":true}})";
    // The world's "adapter" faults switch hci0 off: a flash can start on hci1 if told so.
    const DoctorRun off = doctor({"--simulate", "--sim-config", config, "doctor"});
    EXPECT_EQ(off.status, 0) << off.out;
    EXPECT_NE(off.out.find("⚠ アダプタ hci0 は使えません: 電源が切れています (hci0 \"simulated "
                           "adapter\": powered off"),
              std::string::npos)
        << off.out;
    EXPECT_NE(off.out.find("adapter_off"), std::string::npos) << off.out;
    EXPECT_EQ(off.out.find("bluetoothctl"), std::string::npos) << off.out;
    EXPECT_NE(off.out.find("`--adapter hci1`"), std::string::npos) << off.out;
    EXPECT_NE(off.out.find("書き込みを始められます (a flash can start; adapters: hci1)"),
              std::string::npos)
        << off.out;
}

}  // namespace doctor_test
