// solmara-cli doctor: the station's Bluetooth as a whole (the backend's module, the system bus,
// BlueZ and its version, every adapter, whether a discovery starts), each finding with what to
// do; with --json one {"type":"doctor",…} object. Exit 0 when a flash could start, else 1.
#include "cli/doctor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "slm_updater/ble/sim/config_json.hpp"
#include "slm_updater/ble/sim/sim_central.hpp"
#include "slm_updater/text.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

extern char** environ;

namespace slm::cli {

namespace {

namespace fs = std::filesystem;
using Level = Finding::Level;

// What to do, in the words of README.md's section on real adapters.
constexpr const char* kAdviceBus =
    "D-Bus のシステムバスを起動してください (the system D-Bus must be up): `systemctl status dbus`";
constexpr const char* kAdviceBluez =
    "BlueZ を起動してください: `systemctl start bluetooth` (動いていない理由は `systemctl "
    "status bluetooth` でわかります)";
constexpr const char* kAdviceRestart = "BlueZ を再起動してください: `systemctl restart bluetooth`";
constexpr const char* kAdvicePermission =
    "Debian の /usr/share/dbus-1/system.d/bluetooth.conf は root とグループ `bluetooth` にだけ "
    "BlueZ の利用を許します: `adduser $USER bluetooth` のあと、ログインし直してください";
constexpr const char* kAdviceNoAdapter =
    "Bluetooth LE のアダプタをつないでください。BlueZ のアダプタは `bluetoothctl list` "
    "で一覧できます";
constexpr const char* kAdviceBlocked =
    "アダプタがブロックされています (rfkill): `rfkill unblock bluetooth` のあと `bluetoothctl "
    "power on`";
constexpr const char* kAdviceOldBluez =
    "BlueZ 5.62 以降はリンクの MTU を伝えます。古い BlueZ では書き込みが遅くなります: bluez "
    "パッケージを更新してください";
constexpr const char* kAdviceNoLe =
    "このアダプタには Bluetooth LE がありません (central の役割なし): Bluetooth 4.0 "
    "以降のアダプタを使ってください";
constexpr const char* kAdviceQtList =
    "Qt Bluetooth がこのアダプタを一覧しないため、このプログラムでは使えません: "
    "抜き差しするか、BlueZ を再起動してください: `systemctl restart bluetooth`";
constexpr const char* kAdviceDiscovery =
    "別のプログラムがアダプタを使っているかもしれません (`bluetoothctl show` の Discovering "
    "でわかります)。そうでなければ BlueZ を再起動してください: `systemctl restart bluetooth`";

std::string power_on_advice(const ble::AdapterReport& a, std::size_t adapters, bool simulated) {
    if (simulated)
        return "シミュレーションの世界でオフになっています: --sim-config のファイルから "
               "`\"adapter_off\": true` を外してください";
    std::string s = "電源を入れてください: `bluetoothctl power on`";
    if (adapters > 1 && !a.address.empty())
        s = "電源を入れてください: `bluetoothctl select " + a.address +
            "` のあと `bluetoothctl power on`";
    return s + "。`bluetoothctl show` が `Powered: yes` になります";
}

// "5.66" → {5, 66}.
std::pair<int, int> version_pair(const std::string& v) {
    int major = 0, minor = 0;
    std::sscanf(v.c_str(), "%d.%d", &major, &minor);
    return {major, minor};
}

std::string yes_no(bool b, const char* yes, const char* no) {
    return b ? yes : no;
}

// One adapter in a line: its name, address and alias, and what BlueZ tells of it.
std::string adapter_line(const ble::AdapterReport& a) {
    std::string s = a.name;
    if (!a.address.empty()) s += " " + a.address;
    if (!a.alias.empty()) s += " \"" + a.alias + "\"";
    s += ": " + yes_no(a.powered, "powered", "powered off");
    s += ", " + yes_no(a.discoverable, "discoverable", "not discoverable");
    if (a.blocked) s += ", " + yes_no(*a.blocked, "blocked (rfkill)", "not blocked");
    if (a.le) {
        std::string roles;
        for (const auto& r : a.roles) roles += (roles.empty() ? "" : ", ") + r;
        s += ", " + yes_no(*a.le, "LE", "no LE") + (roles.empty() ? "" : " (" + roles + ")");
    }
    s += ", " + (a.discovery_starts ? std::string("a discovery starts")
                                    : "no discovery starts (" + a.discovery_error + ")");
    return s;
}

// Why `a` cannot be used for a flash, with the advice; nullopt when it can.
struct AdapterProblem {
    std::string words;   // in the operator's words
    std::string detail;  // as BlueZ and Qt tell it
    std::string advice;
};
std::optional<AdapterProblem> adapter_problem(const ble::AdapterReport& a, std::size_t adapters,
                                              bool simulated) {
    if (a.blocked.value_or(false))
        return AdapterProblem{"ブロックされています", "blocked (rfkill)", kAdviceBlocked};
    if (!a.powered)
        return AdapterProblem{"電源が切れています", "powered off",
                              power_on_advice(a, adapters, simulated)};
    if (a.le && !*a.le)
        return AdapterProblem{"Bluetooth LE がありません", "no Bluetooth LE", kAdviceNoLe};
    if (a.qt_lists && !*a.qt_lists)
        return AdapterProblem{"Qt Bluetooth が一覧しません", "not listed by Qt Bluetooth",
                              kAdviceQtList};
    if (!a.discovery_starts)
        return AdapterProblem{"スキャンを始められません",
                              "no discovery starts: " + a.discovery_error, kAdviceDiscovery};
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_daemon_version(const std::string& output) {
    static const std::regex kVersion(R"(^\s*(\d+\.\d+(?:\.\d+)?)\s*$)");
    const std::string first = output.substr(0, output.find('\n'));
    std::smatch m;
    if (!std::regex_match(first, m, kVersion)) return std::nullopt;
    return m[1].str();
}

namespace {

void add_finding(Verdict& v, Level level, std::string check, std::string text,
                 std::string advice = {}, std::string adapter = {}) {
    v.findings.push_back(
        {level, std::move(check), std::move(adapter), std::move(text), std::move(advice)});
}

// The backend's module; false when the judgement ends there.
bool judge_backend(const ble::StationReport& r, Verdict& v) {
    if (r.backend == "simulated") {
        add_finding(v, Level::ok, "backend",
                    "シミュレーションのバンド (--simulate): Bluetooth アダプタ、D-Bus、BlueZ は"
                    "使いません (the simulated band: no Bluetooth adapter, D-Bus or BlueZ is "
                    "used)");
        return true;
    }
    if (r.backend == "none") {
        add_finding(v, Level::problem, "backend", r.module_error,
                    "Qt 6 Bluetooth 付きでビルドする (Debian `qt6-connectivity-dev`、cmake "
                    "-DSLM_WITH_QT=ON) か、--simulate でシミュレーションのバンドを使ってください");
        return false;
    }
    if (!r.module_loaded) {
        add_finding(v, Level::problem, "backend",
                    "Bluetooth バックエンドを読み込めません (" + r.module_error + ")",
                    "Qt 6 Bluetooth を入れる (Debian: `apt install libqt6bluetooth6`) か、"
                    "プログラムを入れ直してください (バックエンドのモジュールは "
                    "lib/solmara-updater/lib/ にあります)");
        return false;
    }
    add_finding(v, Level::ok, "backend",
                "Bluetooth バックエンドを読み込めます (the Qt Bluetooth backend loads)");
    return true;
}

// The system bus and BlueZ on it (the Qt backend); false when the judgement ends there.
bool judge_bluez(const ble::StationReport& r, Verdict& v) {
    if (!r.not_bluez.empty()) {
        // Nothing more is known here: no verdict either way.
        add_finding(v, Level::warning, "bluez",
                    "doctor がアダプタを読めるのは BlueZ (Linux) だけです (" + r.not_bluez +
                        ": doctor reads adapters through BlueZ (Linux) only)",
                    "足りないものは `solmara-cli scan` が 1 行で伝えます");
        return false;
    }
    if (!r.bus_connected) {
        add_finding(
            v, Level::problem, "system_bus",
            "D-Bus のシステムバスに接続できません (no D-Bus system bus: " + r.bus_error + ")",
            kAdviceBus);
        return false;
    }
    add_finding(v, Level::ok, "system_bus",
                "D-Bus のシステムバスが応答します (the D-Bus system bus answers)");
    const std::string& e = r.bluez_error_name;
    const auto refusal = ble::bluez_refusal(e);
    if (!r.bluez_running || refusal == ble::BluezRefusal::not_running) {
        add_finding(v, Level::problem, "bluez",
                    "BlueZ (bluetoothd) が動いていません (BlueZ is not running: no org.bluez on "
                    "the system bus)",
                    kAdviceBluez);
        return false;
    }
    if (refusal == ble::BluezRefusal::denied) {
        add_finding(
            v, Level::problem, "bluez",
            "BlueZ を使う権限がありません (permission refused: " + e + ": " + r.bluez_error + ")",
            kAdvicePermission);
        return false;
    }
    if (!e.empty()) {
        add_finding(
            v, Level::problem, "bluez",
            "BlueZ が応答しません (BlueZ does not answer: " + e + ": " + r.bluez_error + ")",
            kAdviceRestart);
        return false;
    }
    std::string owner = "BlueZ (org.bluez) が応答します";
    if (r.bluez_pid) owner += ": pid " + std::to_string(*r.bluez_pid);
    if (!r.bluez_program.empty()) owner += ", " + r.bluez_program;
    add_finding(v, Level::ok, "bluez", owner);
    return true;
}

void judge_bluez_version(const DaemonVersion& version, Verdict& v) {
    if (!version.version) {
        add_finding(v, Level::warning, "bluez_version",
                    "BlueZ のバージョンがわかりません (BlueZ's version is unknown: " +
                        version.source + ")");
    } else if (version_pair(*version.version) < std::pair{5, 62}) {
        add_finding(v, Level::warning, "bluez_version",
                    "BlueZ " + *version.version + " (" + version.source + ")", kAdviceOldBluez);
    } else {
        add_finding(v, Level::ok, "bluez_version",
                    "BlueZ " + *version.version + " (" + version.source + ")");
    }
}

// Every adapter, and which ones a flash can use.
void judge_adapters(const ble::StationReport& r, bool simulated, Verdict& v) {
    if (r.adapters.empty()) {
        add_finding(v, Level::problem, "adapters",
                    "Bluetooth アダプタが見つかりません (no Bluetooth adapter)", kAdviceNoAdapter);
        return;
    }
    std::vector<std::optional<AdapterProblem>> problems;
    for (const auto& a : r.adapters) {
        problems.push_back(adapter_problem(a, r.adapters.size(), simulated));
        if (!problems.back()) v.usable.push_back(a.name);
    }
    v.flash_can_start = !v.usable.empty();
    for (std::size_t k = 0; k < r.adapters.size(); ++k) {
        const auto& a = r.adapters[k];
        if (!problems[k]) {
            add_finding(v, Level::ok, "adapter",
                        "アダプタ " + a.name + " は使えます (" + adapter_line(a) + ")", {}, a.name);
            continue;
        }
        // Another adapter can write: this one only narrows the station.
        const AdapterProblem& p = *problems[k];
        add_finding(v, v.flash_can_start ? Level::warning : Level::problem, "adapter",
                    "アダプタ " + a.name + " は使えません: " + p.words + " (" + adapter_line(a) +
                        " — " + p.detail + ")",
                    p.advice, a.name);
    }
    // A flash without --adapter takes the default adapter (the first): say which one to name.
    if (v.flash_can_start && problems.front())
        add_finding(v, Level::warning, "adapters",
                    "既定のアダプタ " + r.adapters.front().name +
                        " では書き込めません (the default adapter " + r.adapters.front().name +
                        " cannot write)",
                    "使えるアダプタを指定してください: `--adapter " + v.usable.front() + "`");
}

}  // namespace

Verdict judge_station(const ble::StationReport& r, const DaemonVersion& version) {
    Verdict v;
    const bool simulated = r.backend == "simulated";
    if (!judge_backend(r, v)) return v;
    if (!simulated) {
        if (!judge_bluez(r, v)) return v;
        judge_bluez_version(version, v);
    }
    judge_adapters(r, simulated, v);
    return v;
}

namespace {

// Runs `program --version` (no shell) and gives its standard output, at most 4 KiB within 3 s.
std::optional<std::string> run_version(const std::string& program) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {program.c_str(), "--version", nullptr};
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[512];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > 4096) break;
    }
    ::close(out[0]);
    // Its output ended; it exits a moment later (or is ended at the bound).
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        ::usleep(5000);
    }
    return text;
}

DaemonVersion daemon_version(const ble::StationReport& r) {
    DaemonVersion v;
    if (!r.bluez_program.empty()) {
        if (fs::path(r.bluez_program).filename() != "bluetoothd") {
            v.source = "org.bluez is served by " + r.bluez_program +
                       ", not bluetoothd (BlueZ tells no version over D-Bus)";
            return v;
        }
        if (const auto out = run_version(r.bluez_program)) v.version = parse_daemon_version(*out);
        v.source = v.version ? "the running " + r.bluez_program + " --version"
                             : r.bluez_program + " --version gave no version";
        return v;
    }
    // The daemon's program could not be read (another user's process): the installed one.
    for (const char* p : {"/usr/libexec/bluetooth/bluetoothd", "/usr/lib/bluetooth/bluetoothd",
                          "/usr/sbin/bluetoothd"}) {
        std::error_code ec;
        if (!fs::exists(p, ec)) continue;
        if (const auto out = run_version(p)) v.version = parse_daemon_version(*out);
        if (v.version) {
            v.source = std::string("the installed ") + p +
                       "; the running daemon's program could not be read, it may differ";
            return v;
        }
    }
    v.source =
        "the running daemon's program could not be read, and no bluetoothd is installed "
        "where Debian puts it (BlueZ tells no version over D-Bus)";
    return v;
}

// The simulated world's adapters as a station: powered unless the world says `adapter_off`,
// and whether a short discovery runs on each.
ble::StationReport simulated_station(const ble::CentralOptions& o) {
    set_time_scale(o.time_scale);
    auto world = ble::sim::make_sim_world(o.sim_config).world;
    ble::StationReport r;
    r.backend = "simulated";
    r.module_loaded = true;
    AsyncWorker worker;  // each adapter's trial discovery
    for (int k = 0; k < world->adapter_count(); ++k) {
        if (world->removed(k)) continue;
        ble::AdapterReport a;
        a.name = ble::sim::sim_adapter_name(k);
        a.alias = "simulated adapter";
        const auto faults = world->faults(k);
        a.powered = !faults.adapter_off;
        a.roles = {"central"};
        a.le = true;
        if (faults.discovery_hangs) {
            a.discovery_error = "the simulated discovery never ends (discovery_hangs)";
        } else {
            auto h = worker.submit([world, k]() -> asio::awaitable<void> {
                ble::sim::SimCentral central(world, k);
                (void)co_await central.discover(0.05);
            });
            wait_interruptible(h);
            if (const auto e = h.error()) a.discovery_error = e->message_or_kind();
        }
        a.discovery_starts = a.discovery_error.empty();
        r.adapters.push_back(std::move(a));
    }
    worker.shutdown();
    return r;
}

nlohmann::json opt_json(const std::optional<std::string>& v) {
    return v ? nlohmann::json(sanitize_utf8(*v)) : nlohmann::json();
}
nlohmann::json opt_json(const std::optional<bool>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}
nlohmann::json text_or_null(const std::string& s) {
    return s.empty() ? nlohmann::json() : nlohmann::json(sanitize_utf8(s));
}

const char* level_key(Level l) {
    return l == Level::ok ? "ok" : l == Level::warning ? "warning" : "problem";
}
const char* level_mark(Level l) {
    return l == Level::ok ? "✅" : l == Level::warning ? "⚠" : "❌";
}

nlohmann::json doctor_json(const ble::StationReport& r, const DaemonVersion& version,
                           const Verdict& v) {
    nlohmann::json adapters = nlohmann::json::array();
    for (const auto& a : r.adapters) {
        nlohmann::json roles = nlohmann::json::array();
        for (const auto& role : a.roles) roles.push_back(sanitize_utf8(role));
        adapters.push_back({{"name", sanitize_utf8(a.name)},
                            {"address", text_or_null(a.address)},
                            {"alias", text_or_null(a.alias)},
                            {"powered", a.powered},
                            {"power_state", opt_json(a.power_state)},
                            {"blocked", opt_json(a.blocked)},
                            {"discoverable", a.discoverable},
                            {"discovering", a.discovering},
                            {"le", opt_json(a.le)},
                            {"roles", roles},
                            {"qt_lists", opt_json(a.qt_lists)},
                            {"discovery_starts", a.discovery_starts},
                            {"discovery_error", text_or_null(a.discovery_error)}});
    }
    nlohmann::json bluez;  // null for the simulated band and a build without Qt
    if (r.backend == "qt" && r.module_loaded)
        bluez = {{"system_bus", r.bus_connected},
                 {"bus_error", text_or_null(r.bus_error)},
                 {"running", r.bluez_running},
                 {"error",
                  r.bluez_error_name.empty()
                      ? nlohmann::json()
                      : nlohmann::json(sanitize_utf8(r.bluez_error_name + ": " + r.bluez_error))},
                 {"pid", r.bluez_pid ? nlohmann::json(*r.bluez_pid) : nlohmann::json()},
                 {"program", text_or_null(r.bluez_program)},
                 {"version", opt_json(version.version)},
                 {"version_source", text_or_null(version.source)}};
    nlohmann::json findings = nlohmann::json::array();
    for (const auto& f : v.findings)
        findings.push_back({{"level", level_key(f.level)},
                            {"check", f.check},
                            {"adapter", text_or_null(f.adapter)},
                            {"text", sanitize_utf8(f.text)},
                            {"advice", text_or_null(f.advice)}});
    nlohmann::json usable = nlohmann::json::array();
    for (const auto& u : v.usable) usable.push_back(sanitize_utf8(u));
    return {{"type", "doctor"},
            {"ok", v.flash_can_start},
            {"backend", r.backend},
            {"module", {{"loaded", r.module_loaded}, {"error", text_or_null(r.module_error)}}},
            {"bluez", bluez},
            {"adapters", adapters},
            {"usable_adapters", usable},
            {"findings", findings}};
}

// The verdict in one line: whether a flash can start, and on which adapters.
std::string doctor_verdict(const Verdict& v) {
    if (!v.flash_can_start)
        return "書き込みを始められません。上の ❌ を直してください (a flash cannot start)";
    std::string names;
    for (const auto& u : v.usable) names += (names.empty() ? "" : ", ") + u;
    return "書き込みを始められます (a flash can start; adapters: " + names + ")";
}

// What to do first: the advice of the first problem found.
std::string first_advice(const Verdict& v) {
    for (const auto& f : v.findings)
        if (f.level == Level::problem && !f.advice.empty()) return f.advice;
    return "solmara-cli doctor の指摘を上から順に直してください";
}

int cmd_doctor(const Context& ctx) {
    const auto& o = ctx.global.central;
    const ble::StationReport r = o.simulate ? simulated_station(o) : ble::system_station_report();
    const DaemonVersion version =
        r.backend == "qt" && r.bluez_running ? daemon_version(r) : DaemonVersion{};
    const Verdict v = judge_station(r, version);
    if (ctx.global.json) {
        nlohmann::json j = doctor_json(r, version, v);
        // A station that cannot write: the failure as every command tells one.
        if (!v.flash_can_start) {
            j["kind"] = nullptr;
            j["message"] = sanitize_utf8(doctor_verdict(v));
            j["hint"] = sanitize_utf8(first_advice(v));
            j["device"] = nullptr;
            j["file"] = nullptr;
        }
        ctx.out << j.dump() << "\n";
    } else {
        for (const auto& f : v.findings) {
            ctx.out << level_mark(f.level) << " " << sanitize_utf8(f.text) << "\n";
            if (!f.advice.empty()) ctx.out << "   → " << sanitize_utf8(f.advice) << "\n";
        }
        if (v.flash_can_start)
            ctx.out << "✅ " << sanitize_utf8(doctor_verdict(v)) << "\n";
        else
            ctx.out << "❌ " << sanitize_utf8(doctor_verdict(v)) << "\n";
    }
    return v.flash_can_start ? 0 : 1;
}

void register_doctor(CLI::App& app, Context& ctx) {
    CLI::App* sub = app.add_subcommand(
        "doctor",
        "Check the station's Bluetooth as a whole (backend, D-Bus, BlueZ, every adapter) and say "
        "what to do; exit 0 when a flash could start");
    sub->callback([&ctx] { ctx.status = cmd_doctor(ctx); });
}

const CommandRegistration kDoctor{"doctor", register_doctor};

}  // namespace

}  // namespace slm::cli
