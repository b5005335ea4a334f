// solmara-cli: the updater's command-line front end for scripts and production lines.
// `solmara-cli --help` lists the commands; `solmara-cli COMMAND --help` their options.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return slm::cli::run(args, std::cout, std::cerr);
}
