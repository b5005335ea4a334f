// The data monitor step: starting the live view in the side panel.
#include "app/app.hpp"

namespace slm::app {

void App::_open_data_monitor() {}

bool App::_data_monitor_running() const {
    return false;
}

void App::_stop_data_monitor() {}

void App::_maybe_open_data_monitor() {}

}  // namespace slm::app
