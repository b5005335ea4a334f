#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace slm::cli {

// Runs one command line (without the program name); returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace slm::cli
