#pragma once
// Writing ZIP archives of DFU packages (the demo-package tool, tests and benchmarks).
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace slm::dfu {

struct ZipMember {
    std::string name;  // UTF-8
    std::span<const std::uint8_t> data;
};

// Writes `members` deflated, in order, replacing `path`. With `mtime`, every member carries
// that time, so the same input gives the same bytes. Throws std::runtime_error on failure
// (nothing half-written is left behind).
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members,
               std::optional<std::time_t> mtime = std::nullopt);

}  // namespace slm::dfu
