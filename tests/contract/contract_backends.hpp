#pragma once
// The backends the central contract runs against, each serving a simulated world built from
// the same JSON (see slm_updater/ble/sim/config_json.hpp).
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "slm_updater/ble/central.hpp"

namespace slm::ble::testing {

class Backend {
  public:
    virtual ~Backend() = default;
    virtual Central& central() = 0;
    // Waits (real time, bounded) until the peripheral at `address` sees its link up or
    // down; false when it never does.
    virtual bool wait_peer_connected(const std::string& address, bool up) = 0;
};

struct PeerOptions {
    bool start_peer = true;  // qt: false = BlueZ is not running
    bool no_adapter = false;
};

// "sim", and "qt" in a Qt build.
std::vector<std::string> backend_names();
// nullptr when the backend cannot run here (qt outside the private bus).
std::unique_ptr<Backend> make_backend(const std::string& name, const nlohmann::json& world,
                                      const PeerOptions& opts = {});

}  // namespace slm::ble::testing
