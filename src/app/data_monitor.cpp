// The data monitor step: starting the live view in the side panel.
#include "app/app.hpp"

namespace slm::app {

void App::_open_data_monitor() {}

}  // namespace slm::app
