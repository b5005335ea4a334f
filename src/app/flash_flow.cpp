// The writing step: flash, re-flash of a band waiting in its bootloader, the help text.
#include "app/app.hpp"

namespace slm::app {

void App::_on_flash() {}

void App::_on_rescan_reflash() {}

void App::_show_help() {}

}  // namespace slm::app
