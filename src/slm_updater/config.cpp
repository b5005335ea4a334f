/*
 * Decides where the program finds its shipped resources. resource_inputs() gathers the facts from
 * the system, and the functions ending in _for apply the rules to them, so a rule can be tried
 * with made-up inputs. The central question is whether the executable lies inside its build tree.
 */
#include "slm_updater/config.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

// Where a build made in this checkout keeps its resources (generated demo packages, the
// catalogue); set by the build system.
#ifndef SLM_DEV_RESOURCE_DIR
#define SLM_DEV_RESOURCE_DIR ""
#endif
#ifndef SLM_BINARY_DIR
#define SLM_BINARY_DIR ""
#endif

namespace slm::config {

namespace fs = std::filesystem;

namespace {

// The running executable as the system reports it; empty when it does not.
fs::path executable_path() {
#if defined(_WIN32)
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A result equal to the buffer size means the path was cut off, so the buffer doubles and
        // the call is repeated.
        if (n < buf.size()) return fs::path(buf.substr(0, n));
        if (buf.size() >= 32768) return {};  // beyond the longest path Windows has
        buf.resize(buf.size() * 2);
    }
#elif defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);  // asks for the size
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    return fs::path(buf.c_str());
#else
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
#endif
}

// Links and relative parts resolved where the file system allows it.
fs::path resolved(const fs::path& p) {
    if (p.empty()) return p;
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    // canonical() fails when part of the path does not exist; this variant resolves the part that
    // does.
    if (ec) r = fs::weakly_canonical(p, ec);
    return ec ? p : r;
}

std::optional<fs::path> env_path(const char* name) {
#if defined(_WIN32)
    // The wide environment: the narrow one is in the ANSI code page and loses other letters.
    const std::wstring wide(name, name + std::char_traits<char>::length(name));
    const wchar_t* v = _wgetenv(wide.c_str());
#else
    const char* v = std::getenv(name);
#endif
    if (!v) return std::nullopt;
    return fs::path(v);
}

}  // namespace

bool is_packaged(const ResourceInputs& in) {
    if (in.build_dir.empty() || in.exe.empty()) return true;
    const fs::path rel = in.exe.lexically_relative(in.build_dir);
    // With build tree /b, /b/bin/app gives bin/app and is not packaged, while /opt/app gives
    // ../opt/app and is. An empty result means no relative path exists, as between two Windows
    // drives.
    return rel.empty() || *rel.begin() == "..";
}

fs::path resource_base_for(const ResourceInputs& in) {
    if (!is_packaged(in)) return in.build_resources;
    if (in.resourcepath && !in.resourcepath->empty()) return *in.resourcepath;
    if (in.platform == Platform::windows) return in.exe.parent_path();
    return in.exe.parent_path().parent_path() / "Resources";
}

ResourceInputs resource_inputs() {
    ResourceInputs in;
    in.exe = resolved(executable_path());
    std::error_code ec;
    // The u8 prefix joins with the macro's literal, so the path is read as UTF-8 and not in the
    // system's narrow encoding.
    const fs::path build_dir(u8"" SLM_BINARY_DIR);
    // A tree that no longer exists leaves build_dir empty, which is_packaged() takes as packaged.
    if (!build_dir.empty() && fs::exists(build_dir, ec)) in.build_dir = resolved(build_dir);
    in.build_resources = fs::path(u8"" SLM_DEV_RESOURCE_DIR);
    in.resourcepath = env_path("RESOURCEPATH");
    return in;
}

fs::path resource_base() {
    return resource_base_for(resource_inputs());
}

ToolkitLibraries toolkit_libraries_for(const ResourceInputs& in) {
    ToolkitLibraries libs;
    if (in.platform != Platform::macos || !is_packaged(in) || !in.resourcepath ||
        in.resourcepath->empty())
        return libs;
    std::error_code ec;
    const fs::path tcl = *in.resourcepath / "lib" / "tcl9.0";
    const fs::path tk = *in.resourcepath / "lib" / "tk9.0";
    // The error code keeps an unreadable folder from throwing; it counts as absent.
    if (fs::is_directory(tcl, ec)) libs.tcl = tcl;
    if (fs::is_directory(tk, ec)) libs.tk = tk;
    return libs;
}

const fs::path& PREBUILT_DIR() {
    // Fixed at the first call, so later changes to RESOURCEPATH have no effect.
    static const fs::path dir = resource_base() / "prebuilt_firmwares";
    return dir;
}

std::string T(std::string_view text) {
    // The order matters: each mark is lowered before the next one turns into it. "②③" becomes
    // "①③", then "①②"; in reverse order every mark would end as ①.
    static constexpr std::string_view marks[][2] = {{"②", "①"}, {"③", "②"}, {"④", "③"}, {"⑤", "④"}};
    std::string s(text);
    for (const auto& m : marks) {
        for (size_t pos = 0; (pos = s.find(m[0], pos)) != std::string::npos;) {
            s.replace(pos, m[0].size(), m[1]);
            pos += m[1].size();
        }
    }
    return s;
}

}  // namespace slm::config
