#pragma once
// The simulated backend of the BLE central facility.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/ble/sim/peripheral.hpp"

namespace slm::ble::sim {

// Faults of the host side (the adapter), as opposed to those of a peripheral.
struct AdapterFaults {
    bool adapter_off = false;      // discovery and connect fail with a clear BleError
    bool discovery_hangs = false;  // discovery never ends (until cancelled)
    bool refuse_connect = false;   // every connect fails
    bool connect_hangs = false;  // a connect never answers, whatever its timeout (until cancelled)
};

// Everything in radio range, and the adapter's radio that the links share. Thread-safe.
class SimWorld {
  public:
    SimWorld() : air_(std::make_shared<SharedAir>()) {}
    void add(std::shared_ptr<SimPeripheral> p);
    std::vector<std::shared_ptr<SimPeripheral>> peripherals() const;
    AdapterFaults faults() const;
    void set_faults(AdapterFaults f);
    // Discovery hears every advertiser once per this interval of protocol time.
    double advertising_interval_s = 0.1;
    // The adapter's radio: connection limit and the air time of every connected link.
    SharedAir& air() { return *air_; }
    std::shared_ptr<SharedAir> air_ptr() { return air_; }

  private:
    std::shared_ptr<SharedAir> air_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<SimPeripheral>> peripherals_;
    AdapterFaults faults_;
};

class SimCentral : public Central {
  public:
    explicit SimCentral(std::shared_ptr<SimWorld> world) : world_(std::move(world)) {}
    asio::awaitable<std::vector<Advertisement>> discover(double seconds) override;
    asio::awaitable<std::vector<Advertisement>> discover_until(double seconds,
                                                               EnoughHeard enough) override;
    asio::awaitable<std::unique_ptr<GattLink>> connect(const BleDevice& device,
                                                       double timeout_s) override;
    std::string describe() const override;
    std::optional<int> max_connections() const override;
    SimWorld& world() { return *world_; }

  private:
    std::shared_ptr<SimWorld> world_;
};

}  // namespace slm::ble::sim
