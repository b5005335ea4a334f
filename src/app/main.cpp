// Entry of the updater window.
//   --help, --version  print the usage or the version on standard output and end
//   --report FILE  append a run record of every write to FILE (as solmara-cli flash --report)
//   --smoke-test  show the window for 2 s, then print "SMOKE_OK <version>" and end
//   --simulate    run against the simulated band instead of a Bluetooth adapter
//     --sim-config FILE  the simulated world described by FILE (see ble/sim/config_json.hpp)
//     --time-scale F     the simulated world runs F times real time (e.g. 0.1)

// The system's headers come before tk.h: its X11 names (Status, None, Bool) are macros that
// break the Windows and CoreFoundation headers included after them.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#endif

#include <tk.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/tk/tcl.hpp"
#include "slm_updater/ble/backend.hpp"
#include "slm_updater/config.hpp"

namespace {

namespace fs = std::filesystem;

struct Args {
    bool help = false, version = false;
    bool smoke = false;
    slm::ble::CentralOptions central;  // --simulate, --sim-config, --time-scale
    std::string report;                // --report FILE
};

// Unknown arguments are ignored (a desktop may add its own). Gives nullopt after printing
// what is wrong.
std::optional<Args> parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            a.help = true;
        } else if (arg == "--version") {
            a.version = true;
        } else if (arg == "--smoke-test") {
            a.smoke = true;
        } else if (arg == "--report") {
            if (i + 1 >= argc) {
                std::cerr << "--report needs a file\n";
                return std::nullopt;
            }
            a.report = argv[++i];
        } else if (arg == "--simulate") {
            a.central.simulate = true;
        } else if (arg == "--sim-config") {
            if (i + 1 >= argc) {
                std::cerr << "--sim-config needs a file\n";
                return std::nullopt;
            }
            a.central.sim_config = argv[++i];
        } else if (arg == "--time-scale") {
            double v = -1;
            if (i + 1 < argc) {
                try {
                    v = std::stod(argv[++i]);
                } catch (...) {
                }
            }
            if (!(v > 0) || !std::isfinite(v)) {
                std::cerr << "--time-scale needs a positive number\n";
                return std::nullopt;
            }
            a.central.time_scale = v;
        }
    }
    if (!a.central.simulate && (!a.central.sim_config.empty() || a.central.time_scale != 1.0)) {
        std::cerr
            << "--sim-config and --time-scale only apply to the simulated band (--simulate)\n";
        return std::nullopt;
    }
    return a;
}

constexpr const char* kUsage =
    "Usage: solmara-updater [OPTIONS]\n"
    "Firmware updater window for the Solmara sensor band: checks Nordic DFU packages, scans\n"
    "for bands, writes their firmware over Bluetooth LE (Nordic Secure DFU), shows the live\n"
    "sensor stream and sends commands to the band.\n"
    "\n"
    "Options:\n"
    "  -h, --help           Print this help and exit\n"
    "  --version            Print the program's version and exit\n"
    "  --simulate           Run against the simulated band instead of a Bluetooth adapter\n"
    "  --sim-config FILE    With --simulate: the simulated band, its bootloader, link timing\n"
    "                       and injected faults, as JSON\n"
    "  --time-scale F       With --simulate: run the simulated world at F times real time\n"
    "  --report FILE        Append a record of every write, written or failed, to FILE (JSON\n"
    "                       lines, or CSV when FILE ends in .csv), as solmara-cli flash --report\n"
    "                       does; without it, the file chosen in the window (kept in its "
    "settings)\n"
    "  --smoke-test         Show the window for 2 s, print \"SMOKE_OK <version>\" and exit\n"
    "\n"
    "Environment:\n"
    "  RESOURCEPATH         The resource folder (prebuilt_firmwares) of a packaged build\n"
    "\n"
    "Exit status: 0 when the window was closed, 1 when it could not start, 2 for a wrong\n"
    "command line.\n";

// A packaged macOS application carries its own Tcl/Tk script libraries; the toolkit is
// pointed at them before it loads. Nothing happens anywhere else.
void prepare_toolkit_env() {
#if defined(__APPLE__)
    const auto libs = slm::config::toolkit_libraries_for(slm::config::resource_inputs());
    if (libs.tcl) setenv("TCL_LIBRARY", libs.tcl->c_str(), 1);
    if (libs.tk) setenv("TK_LIBRARY", libs.tk->c_str(), 1);
#endif
}

// The name the macOS menu bar and application menu show; must be in place before the root
// window exists. Any failure leaves the system's default.
void set_application_name() {
#if defined(__APPLE__)
    CFBundleRef bundle = CFBundleGetMainBundle();
    if (!bundle) return;
    CFDictionaryRef info = CFBundleGetLocalInfoDictionary(bundle);
    if (!info) info = CFBundleGetInfoDictionary(bundle);
    if (!info) return;
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, "Solmara アップデータ",
                                                 kCFStringEncodingUTF8);
    if (!name) return;
    // The bundle's dictionaries are mutable underneath; writing to them is how a running
    // program renames itself.
    auto dict = const_cast<CFMutableDictionaryRef>(info);
    CFDictionarySetValue(dict, CFSTR("CFBundleName"), name);
    CFDictionarySetValue(dict, CFSTR("CFBundleDisplayName"), name);
    CFRelease(name);
#endif
}

void declare_dpi_aware() {
#if defined(_WIN32)
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
        using Fn = HRESULT(WINAPI*)(int);
        // GetProcAddress gives a generic function pointer; the cast through void(*)() says so.
        if (auto fn = reinterpret_cast<Fn>(
                reinterpret_cast<void (*)()>(GetProcAddress(shcore, "SetProcessDpiAwareness"))))
            (void)fn(1);
    }
#endif
}

void set_icon(const slm::app::tk::Interp& tcl) {
#if defined(_WIN32)
    try {
        std::error_code ec;
        const fs::path ico = slm::config::resource_base() / "icon_win.ico";
        if (!fs::exists(ico, ec)) return;
        // Tcl takes UTF-8; the narrow string() would be in the ANSI code page.
        const std::u8string u8 = ico.u8string();
        tcl.try_call({"wm", "iconbitmap", ".", "-default", std::string(u8.begin(), u8.end())});
    } catch (...) {
        // A path that has no UTF-8 form (an unpaired surrogate) keeps the default icon.
    }
#else
    // The window manager's icon; an installed build ships it among its resources.
    std::error_code ec;
    const fs::path png = slm::config::resource_base() / "icon.png";
    if (fs::exists(png, ec) &&
        tcl.try_call({"image", "create", "photo", "slm_icon", "-file", png.string()}))
        tcl.try_call({"wm", "iconphoto", ".", "-default", "slm_icon"});
#endif
}

void check_tk_version(const slm::app::tk::Interp& tcl) {
    int major = 0, minor = 0;
    try {
        const std::string v = tcl.get_var("tk_version");
        std::sscanf(v.c_str(), "%d.%d", &major, &minor);
    } catch (...) {
        return;
    }
    if (major > 8 || (major == 8 && minor >= 6)) return;
    const std::string title = "Tk バージョン警告";
    const std::string msg =
        "Tk 8.6 以上が必要です (この Tk は " + std::to_string(major) + "." + std::to_string(minor) +
        ")。\nTk 8.6 以上でビルドされた環境から起動してください。\n古い Tk では画面が真っ白に"
        "なることがあります。";
    // Shown before the controller exists, so the box is filtered here as every box is.
    const bool shown = tcl.try_call({"tk_messageBox", "-icon", "warning", "-title",
                                     slm::config::T(title), "-message", slm::config::T(msg)});
    if (!shown) std::cout << title << ": " << msg << std::endl;
}

#if defined(__APPLE__)
void kick_redraw(const slm::app::tk::Interp& tcl) {
    try {
        tcl.call({"update", "idletasks"});
        int w = std::stoi(tcl.call({"winfo", "width", "."}));
        int h = std::stoi(tcl.call({"winfo", "height", "."}));
        if (w <= 1) w = 1240, h = 780;
        tcl.call({"wm", "geometry", ".", std::to_string(w + 1) + "x" + std::to_string(h + 1)});
        tcl.call({"update", "idletasks"});
        tcl.call({"wm", "geometry", ".", std::to_string(w) + "x" + std::to_string(h)});
        tcl.call({"raise", "."});
        tcl.call({"focus", "-force", "."});
    } catch (...) {
    }
}
#endif

void destroy_root(ClientData cd) {
    static_cast<slm::app::tk::Interp*>(cd)->try_call({"destroy", "."});
}

// Ends the process without running static destructors: a worker abandoned by the watchdog
// may still be running and must neither hold the exit back nor race with the teardown.
[[noreturn]] void finish(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Args> args = parse_args(argc, argv);
    if (!args) finish(2);
    if (args->help || args->version) {
        if (args->help)
            std::cout << kUsage;
        else
            std::cout << "solmara-updater " << slm::config::APP_VERSION << "\n";
        finish(0);
    }
    const bool smoke = args->smoke;

    // The simulated world is built before the window, so that a bad file ends the program
    // with its reason.
    std::shared_ptr<slm::ble::Central> central;
    try {
        central = slm::ble::make_central(args->central);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        finish(2);
    }
    slm::app::AppOptions opts;
    opts.settings_file = slm::app::default_settings_file();
    if (!args->report.empty())
        opts.report_file = fs::path(std::u8string(args->report.begin(), args->report.end()));
    if (args->central.simulate)
        opts.start_note = "(シミュレーションのバンドを使用中: 実機には接続しません)";
    else if (!slm::ble::has_system_backend())
        opts.start_note = slm::ble::no_backend_note();

    prepare_toolkit_env();
    declare_dpi_aware();
    set_application_name();
    slm::app::tk::init_process(argv[0]);

    Tcl_Interp* ip = nullptr;
    try {
        ip = slm::app::tk::create_root();
    } catch (const std::exception& e) {
        std::cerr << "Tk を初期化できません: " << e.what() << '\n';
        finish(1);
    }
    slm::app::tk::Interp tcl(ip);
    set_icon(tcl);
    check_tk_version(tcl);

    std::unique_ptr<slm::app::App> app;
    try {
        app = std::make_unique<slm::app::App>(ip, central, opts);
    } catch (const std::exception& e) {
        std::cerr << "ウィンドウを作成できません: " << e.what() << '\n';
        finish(1);
    }

    tcl.try_call({"update", "idletasks"});
    tcl.try_call({"wm", "deiconify", "."});
#if defined(__APPLE__)
    for (int ms : {30, 150, 400, 800}) slm::app::tk::after(ms, [&tcl] { kick_redraw(tcl); });
#endif
    tcl.try_call({"raise", "."});

    if (smoke) Tcl_CreateTimerHandler(2000, destroy_root, &tcl);
    Tk_MainLoop();
    if (smoke) std::cout << "SMOKE_OK " << slm::config::APP_VERSION << std::endl;
    finish(0);
}
