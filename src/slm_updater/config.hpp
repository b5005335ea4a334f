#pragma once
// Compiled-in configuration of the updater. There is no settings file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace slm::config {

inline constexpr std::string_view APP_VERSION = "1.14";
inline constexpr bool PUBLIC_MODE = true;

// BLE identifiers, lower-case 8-4-4-4-12 text.
inline constexpr std::string_view DFU_SERVICE_UUID = "0000fe59-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view CP_UUID = "8ec90001-f315-4f60-9fb8-838830daea50";
inline constexpr std::string_view PKT_UUID = "8ec90002-f315-4f60-9fb8-838830daea50";
inline constexpr std::string_view BUTTONLESS_UUID = "8ec90003-f315-4f60-9fb8-838830daea50";
inline constexpr std::string_view BUTTONLESS_BONDED_UUID = "8ec90004-f315-4f60-9fb8-838830daea50";
inline constexpr std::string_view BOOTLOADER_NAME = "DfuTarg";
inline constexpr std::string_view NUS_SERVICE_UUID = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr std::string_view NUS_TX_UUID = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr std::string_view NUS_RX_UUID = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";

// Look. Linux has neither Consolas/Segoe UI nor Menlo/Helvetica with Japanese glyphs, so
// it uses the Noto CJK families (Debian: fonts-noto-cjk), which cover kana and kanji.
inline constexpr std::string_view LOG_BG = "#202020";
inline constexpr std::string_view LOG_FG = "#ffffff";
inline constexpr std::string_view ACCENT = "#0a58ca";
inline constexpr std::string_view DANGER = "#b02a37";
#if defined(_WIN32)
inline constexpr std::string_view MONO_FAMILY = "Consolas";
inline constexpr std::string_view UI_FAMILY = "Segoe UI";
inline constexpr int UI_FONT_SIZE = 10;
#elif defined(__APPLE__)
inline constexpr std::string_view MONO_FAMILY = "Menlo";
inline constexpr std::string_view UI_FAMILY = "Helvetica";
inline constexpr int UI_FONT_SIZE = 12;
#else
inline constexpr std::string_view MONO_FAMILY = "Noto Sans Mono CJK JP";
inline constexpr std::string_view UI_FAMILY = "Noto Sans CJK JP";
inline constexpr int UI_FONT_SIZE = 12;
#endif
inline constexpr int MONO_FONT_SIZE = 12;

// The system the program was built for; the resource rules below take it as an input so that
// every system's rule can be checked on any one of them.
enum class Platform { gnu_linux, windows, macos };
#if defined(_WIN32)
inline constexpr Platform HOST_PLATFORM = Platform::windows;
#elif defined(__APPLE__)
inline constexpr Platform HOST_PLATFORM = Platform::macos;
#else
inline constexpr Platform HOST_PLATFORM = Platform::gnu_linux;
#endif

// What the resource base is chosen from. Paths are resolved (absolute, links followed).
struct ResourceInputs {
    Platform platform = HOST_PLATFORM;
    std::filesystem::path exe;        // the running executable; empty when the system won't say
    std::filesystem::path build_dir;  // the build tree it was compiled in; empty when gone
    std::filesystem::path build_resources;              // that tree's resources/ folder
    std::optional<std::filesystem::path> resourcepath;  // RESOURCEPATH; nullopt when unset
};

// A packaged build is one whose executable does not lie inside the build tree it was
// compiled in (or whose tree is gone).
bool is_packaged(const ResourceInputs& in);

// The folder that holds the shipped resources (prebuilt_firmwares/, icon_win.ico):
//  - packaged build: RESOURCEPATH if set and not empty; else, on Windows, the folder of the
//    executable, into which the installer puts the resources; else the executable's
//    folder's sibling "Resources" (<exe>/../../Resources, a macOS bundle's Contents/Resources);
//  - run from the build tree it was built in: that tree's resources/ folder, which the build
//    fills (demo packages and their catalogue); RESOURCEPATH is not consulted.
// Pure: touches neither the file system nor the environment.
std::filesystem::path resource_base_for(const ResourceInputs& in);

// The inputs of this process: its executable (the system's own call, resolved), its build
// tree and its environment.
ResourceInputs resource_inputs();
std::filesystem::path resource_base();

// The Tcl and Tk script libraries a packaged macOS application carries under RESOURCEPATH
// (lib/tcl9.0, lib/tk9.0), each given only where its folder exists; none elsewhere. The
// toolkit must be pointed at them (TCL_LIBRARY, TK_LIBRARY) before it loads.
struct ToolkitLibraries {
    std::optional<std::filesystem::path> tcl, tk;
};
ToolkitLibraries toolkit_libraries_for(const ResourceInputs& in);

// Resource base + "prebuilt_firmwares"; computed once.
const std::filesystem::path& PREBUILT_DIR();

// The display filter: moves the step marks ②③④⑤ down by one (public edition).
std::string T(std::string_view text);

}  // namespace slm::config
