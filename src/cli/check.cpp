#include "cli/commands.hpp"

namespace slm::cli {

int cmd_check(const Options&, std::ostream&, std::ostream& err) {
    err << "not implemented\n";
    return 2;
}

}  // namespace slm::cli
