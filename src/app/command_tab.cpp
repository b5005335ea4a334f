// The command tab and the band's power-off.
#include "app/app.hpp"

namespace slm::app {

void App::_shutdown_device() {}

}  // namespace slm::app
