// solmara-cli: the updater's command-line front end for scripts and production lines.
// `solmara-cli --help` lists the commands; `solmara-cli COMMAND --help` their options.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = slm::cli::run(args, std::cout, std::cerr);
    return slm::cli::interrupted() ? 130 : status;
}
