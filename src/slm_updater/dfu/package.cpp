#include "slm_updater/dfu/package.hpp"

#include <stdexcept>

namespace slm {

ValidationResult validate_package(const std::filesystem::path&) {
    return {false, PackageInfo::object(), "not implemented"};
}

PackageImages parse_package(const std::filesystem::path&) {
    throw std::runtime_error("not implemented");
}

}  // namespace slm
