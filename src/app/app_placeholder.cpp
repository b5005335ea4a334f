namespace slm::app {}
