// Entry of the updater window.
//   --smoke-test  show the window for 2 s, then print "SMOKE_OK <version>" and end
//   --simulate    run against the simulated band instead of a Bluetooth adapter
#include <tk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/tk/tcl.hpp"
#include "slm_updater/ble/backend.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/config.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

void prepare_toolkit_env() {
#if defined(__APPLE__)
    // A packaged application carries its own Tcl/Tk libraries under its resources.
    if (const char* rp = std::getenv("RESOURCEPATH"); rp && *rp) {
        std::error_code ec;
        const fs::path tcl = fs::path(rp) / "lib" / "tcl9.0", tk = fs::path(rp) / "lib" / "tk9.0";
        if (fs::is_directory(tcl, ec)) setenv("TCL_LIBRARY", tcl.c_str(), 1);
        if (fs::is_directory(tk, ec)) setenv("TK_LIBRARY", tk.c_str(), 1);
    }
#endif
}

void declare_dpi_aware() {
#if defined(_WIN32)
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
        using Fn = HRESULT(WINAPI*)(int);
        if (auto fn = reinterpret_cast<Fn>(GetProcAddress(shcore, "SetProcessDpiAwareness")))
            (void)fn(1);
    }
#endif
}

void set_icon(const slm::tk::Interp& tcl) {
#if defined(_WIN32)
    std::error_code ec;
    const fs::path ico = slm::config::resource_base() / "icon_win.ico";
    if (fs::exists(ico, ec)) tcl.try_call({"wm", "iconbitmap", ".", "-default", ico.string()});
#else
    (void)tcl;
#endif
}

void check_tk_version(const slm::tk::Interp& tcl) {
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
void kick_redraw(const slm::tk::Interp& tcl) {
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
    static_cast<slm::tk::Interp*>(cd)->try_call({"destroy", "."});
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
    bool smoke = false, simulate = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke-test") == 0) smoke = true;
        if (std::strcmp(argv[i], "--simulate") == 0) simulate = true;
    }

    prepare_toolkit_env();
    declare_dpi_aware();
    slm::tk::init_process(argv[0]);

    Tcl_Interp* ip = nullptr;
    try {
        ip = slm::tk::create_root();
    } catch (const std::exception& e) {
        std::cerr << "Tk を初期化できません: " << e.what() << '\n';
        finish(1);
    }
    slm::tk::Interp tcl(ip);
    set_icon(tcl);
    check_tk_version(tcl);

    std::shared_ptr<slm::ble::Central> central;
    slm::app::AppOptions opts;
    if (simulate) {
        auto world = slm::ble::sim::make_default_world();
        central = std::make_shared<slm::ble::sim::SimCentral>(world.world);
        opts.start_note = "(シミュレーションのバンドを使用中: 実機には接続しません)";
    } else {
        central = slm::ble::make_system_central();
        if (!slm::ble::has_system_backend()) opts.start_note = slm::ble::no_backend_note();
    }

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
    for (int ms : {30, 150, 400, 800}) slm::tk::after(ms, [&tcl] { kick_redraw(tcl); });
#endif
    tcl.try_call({"raise", "."});

    if (smoke) Tcl_CreateTimerHandler(2000, destroy_root, &tcl);
    Tk_MainLoop();
    if (smoke) std::cout << "SMOKE_OK " << slm::config::APP_VERSION << std::endl;
    finish(0);
}
