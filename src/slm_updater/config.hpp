#pragma once
// Compiled-in configuration of the updater. There is no settings file.
#include <filesystem>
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

// The folder that holds the shipped resources (prebuilt_firmwares/, icon_win.ico).
//  - packaged build: $RESOURCEPATH if set and not empty; else <exe>/../../Resources;
//  - run from the build tree it was built in: that tree's resources/ folder, which the build
//    fills (demo packages and their catalogue); RESOURCEPATH is not consulted.
std::filesystem::path resource_base();
std::filesystem::path resource_base_for(bool packaged, const std::filesystem::path& exe_path,
                                        const char* resourcepath_env,
                                        const std::filesystem::path& dev_resources);

// Resource base + "prebuilt_firmwares"; computed once.
const std::filesystem::path& PREBUILT_DIR();

// The display filter: moves the step marks ②③④⑤ down by one (public edition).
std::string T(std::string_view text);

}  // namespace slm::config
