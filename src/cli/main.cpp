// solmara-cli: the updater's command-line front end for scripts and production lines.
//   solmara-cli [--simulate] scan [--seconds S] [--json]
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return slm::cli::run(args, std::cout, std::cerr);
}
