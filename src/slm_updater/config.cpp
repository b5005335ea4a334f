#include "slm_updater/config.hpp"

#include <cstdlib>
#include <system_error>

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
fs::path running_exe() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

// A packaged build is one that does not run from the build tree it was compiled in: its
// executable lies outside that tree (or the tree is gone).
bool running_packaged(const fs::path& exe) {
    const fs::path bin = SLM_BINARY_DIR;
    std::error_code ec;
    if (bin.empty() || !fs::exists(bin, ec)) return true;
    auto rel = fs::weakly_canonical(exe, ec).lexically_relative(fs::weakly_canonical(bin, ec));
    return rel.empty() || *rel.begin() == "..";
}
}  // namespace

fs::path resource_base_for(bool packaged, const fs::path& exe_path, const char* env,
                           const fs::path& dev_resources) {
    if (!packaged) return dev_resources;
    if (env && *env) return fs::path(env);
    // <exe dir>/../Resources: the executable's path resolved, two levels up, then Resources.
    return exe_path.parent_path().parent_path() / "Resources";
}

fs::path resource_base() {
    const fs::path exe = running_exe();
    return resource_base_for(running_packaged(exe), exe, std::getenv("RESOURCEPATH"),
                             fs::path(SLM_DEV_RESOURCE_DIR));
}

const fs::path& PREBUILT_DIR() {
    static const fs::path dir = resource_base() / "prebuilt_firmwares";
    return dir;
}

std::string T(std::string_view text) {
    static constexpr std::string_view marks[][2] = {
        {"②", "①"}, {"③", "②"}, {"④", "③"}, {"⑤", "④"}};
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
