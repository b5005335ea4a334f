// solmara-cli: the updater's command-line front end for scripts and production lines.
//   solmara-cli [--simulate] scan [--seconds S] [--json]
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = slm::cli::run(args, std::cout, std::cerr);
    return slm::cli::interrupted() ? 130 : status;
}
