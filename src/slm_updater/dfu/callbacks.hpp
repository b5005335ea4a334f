#pragma once
// Callbacks that the device-side operations report through. They are called on the worker
// thread; the front end makes them safe to call from there (the GUI posts to its UI queue).
#include <functional>
#include <string>

namespace slm::dfu {

// One log line (UTF-8 text, may quote device names as received).
using LogFn = std::function<void(const std::string&)>;
// A progress fraction from 0.0 to 1.0.
using ProgressFn = std::function<void(double)>;

}  // namespace slm::dfu
