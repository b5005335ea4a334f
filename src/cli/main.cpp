// solmara-cli: the updater's command-line front end for scripts and production lines.
// `solmara-cli --help` lists the commands; `solmara-cli COMMAND --help` their options.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "slm_updater/ble/backend.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = slm::cli::run(args, std::cout, std::cerr);
    const int code = slm::cli::interrupted() ? 130 : status;
    // Qt's thread ends here, while every static object it may use still exists; one that does
    // not end in time must not see them destroyed under it.
    if (!slm::ble::end_backends(slm::cli::end_wait())) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
