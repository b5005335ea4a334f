#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "slm_updater/config.hpp"
#include "temp_dir.hpp"

namespace slm {
namespace config_test {

TEST(ConfigT, MovesEachStepMarkDownByOne) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {
             Case{"②③④⑤", "①②③④"},
             Case{"①②", "①①"},
             Case{"⑥", "⑥"},
             Case{"③スキャン→④書き込み", "②スキャン→③書き込み"},
             Case{"⑤⑤ and ②", "④④ and ①"},
             Case{"no marks at all", "no marks at all"},
             Case{"", ""},
             Case{"(③で Solmara を選んでから / 表示は右のパネル)",
                  "(②で Solmara を選んでから / 表示は右のパネル)"},
         }) {
        EXPECT_EQ(config::T(c.in), c.out) << c.in;
    }
}

TEST(ConfigT, LeavesInvalidBytesAlone) {
    const std::string bytes("\xe2\x91\xa3\xff\xe2\x91", 6);  // "④", a stray byte, a cut mark
    EXPECT_EQ(config::T(bytes), std::string("\xe2\x91\xa2\xff\xe2\x91", 6));
}

namespace fs = std::filesystem;
using config::Platform;

// Each system's layout: the build tree, an executable inside it, and a packaged executable
// (an installed program on Linux and Windows, an application bundle on macOS).
struct Layout {
    Platform platform;
    fs::path build_dir, built_exe, packaged_exe, packaged_base;
};

const Layout kLayouts[] = {
    {Platform::gnu_linux, "/home/op/src/build", "/home/op/src/build/solmara-updater",
     "/opt/solmara/bin/solmara-updater", "/opt/solmara/Resources"},
    {Platform::windows, fs::path(u8"C:/Users/操作員/src/build"),
     fs::path(u8"C:/Users/操作員/src/build/solmara-updater.exe"),
     fs::path(u8"C:/Program Files/Solmara アップデータ/solmara-updater.exe"),
     fs::path(u8"C:/Program Files/Solmara アップデータ")},
    {Platform::macos, "/Users/op/src/build", "/Users/op/src/build/solmara-updater",
     "/Applications/Solmara.app/Contents/MacOS/solmara-updater",
     "/Applications/Solmara.app/Contents/Resources"},
};

config::ResourceInputs inputs(const Layout& l, const fs::path& exe,
                              std::optional<fs::path> resourcepath = std::nullopt) {
    return {.platform = l.platform,
            .exe = exe,
            .build_dir = l.build_dir,
            .build_resources = l.build_dir / "resources",
            .resourcepath = std::move(resourcepath)};
}

TEST(ConfigResourceBase, EachSystemsRules) {
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.packaged_exe.string());
        // From the build tree: its resources, RESOURCEPATH not consulted.
        EXPECT_EQ(config::resource_base_for(inputs(l, l.built_exe)), l.build_dir / "resources");
        EXPECT_EQ(config::resource_base_for(inputs(l, l.built_exe, fs::path("/elsewhere"))),
                  l.build_dir / "resources");
        // Packaged: RESOURCEPATH when set and not empty, else the system's own folder.
        EXPECT_EQ(config::resource_base_for(inputs(l, l.packaged_exe, fs::path("/elsewhere"))),
                  fs::path("/elsewhere"));
        EXPECT_EQ(config::resource_base_for(inputs(l, l.packaged_exe)), l.packaged_base);
        EXPECT_EQ(config::resource_base_for(inputs(l, l.packaged_exe, fs::path())),
                  l.packaged_base);
    }
}

TEST(ConfigResourceBase, WhatCountsAsPackaged) {
    const Layout& l = kLayouts[0];
    EXPECT_FALSE(config::is_packaged(inputs(l, l.built_exe)));
    EXPECT_FALSE(config::is_packaged(inputs(l, l.build_dir / "tests" / "gui_tests")));
    EXPECT_TRUE(config::is_packaged(inputs(l, l.packaged_exe)));
    // A sibling whose name merely starts like the build tree is outside it.
    EXPECT_TRUE(config::is_packaged(inputs(l, "/home/op/src/build2/solmara-updater")));
    // Build tree gone, or the system gave no executable path.
    auto gone = inputs(l, l.built_exe);
    gone.build_dir.clear();
    EXPECT_TRUE(config::is_packaged(gone));
    EXPECT_TRUE(config::is_packaged(inputs(l, fs::path())));
}

TEST(ConfigResourceBase, ThisProcessRunsFromItsBuildTree) {
    const config::ResourceInputs in = config::resource_inputs();
    EXPECT_EQ(in.platform, config::HOST_PLATFORM);
    EXPECT_TRUE(in.exe.is_absolute()) << in.exe;
    EXPECT_FALSE(config::is_packaged(in)) << in.exe << " in " << in.build_dir;
    EXPECT_EQ(config::resource_base(), in.build_resources);
}

TEST(ConfigToolkitLibraries, OnlyForAPackagedMacApplication) {
    testing::TempDir d;
    const fs::path rp = d.path();
    fs::create_directories(rp / "lib" / "tcl9.0");
    const Layout& mac = kLayouts[2];

    auto libs = config::toolkit_libraries_for(inputs(mac, mac.packaged_exe, rp));
    EXPECT_EQ(libs.tcl, rp / "lib" / "tcl9.0");
    EXPECT_FALSE(libs.tk);  // each folder on its own
    fs::create_directories(rp / "lib" / "tk9.0");
    libs = config::toolkit_libraries_for(inputs(mac, mac.packaged_exe, rp));
    EXPECT_EQ(libs.tk, rp / "lib" / "tk9.0");

    for (const auto& in : {inputs(mac, mac.built_exe, rp), inputs(mac, mac.packaged_exe),
                           inputs(kLayouts[0], kLayouts[0].packaged_exe, rp),
                           inputs(kLayouts[1], kLayouts[1].packaged_exe, rp)}) {
        libs = config::toolkit_libraries_for(in);
        EXPECT_FALSE(libs.tcl || libs.tk) << in.exe;
    }
}

}  // namespace config_test
}  // namespace slm
