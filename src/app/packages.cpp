// The package step: the prebuilt catalogue, the drop-down list and the file chooser.
#include "app/app.hpp"

namespace slm::app {

// Fills the drop-down list from the catalogue and may choose the recommended package.
void App::_load_prebuilts() {}

void App::_on_prebuilt_selected() {}

void App::_choose_zip() {}

}  // namespace slm::app
