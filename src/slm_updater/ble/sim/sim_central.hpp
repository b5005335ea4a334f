#pragma once
// The simulated backend of the BLE central facility.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    // Switched off (power_off_adapter) once this many bytes were written over its links.
    std::optional<std::uint64_t> off_after_bytes = std::nullopt;
};

// The host's adapters in the simulated world unless it says otherwise: "hci0" (the default
// one) and "hci1". A world has at most kMaxSimAdapters.
inline constexpr int kSimAdapters = 2;
inline constexpr int kMaxSimAdapters = 16;
// "hci0" for 0, "hci1" for 1.
std::string sim_adapter_name(int adapter);

// Everything in radio range, and the host's adapters: each with its own radio (connection
// limit and the air time of its links) and its own faults. Every peripheral is in range of every
// adapter at its advertised RSSI unless `set_reach` says otherwise. Thread-safe. The functions
// without an adapter concern the default adapter (hci0).
class SimWorld {
  public:
    // `adapters`: 1 to kMaxSimAdapters, "hci0" to "hci{adapters - 1}".
    explicit SimWorld(int adapters = kSimAdapters);
    int adapter_count() const;
    void add(std::shared_ptr<SimPeripheral> p);
    std::vector<std::shared_ptr<SimPeripheral>> peripherals() const;
    AdapterFaults faults(int adapter = 0) const;
    void set_faults(AdapterFaults f) { set_faults(0, f); }
    void set_faults(int adapter, AdapterFaults f);
    // Discovery hears every advertiser once per this interval of protocol time.
    double advertising_interval_s() const { return advertising_interval_s_; }
    // The adapter's radio: connection limit and the air time of every connected link.
    SharedAir& air(int adapter = 0) { return *adapters_.at(adapter).air; }
    std::shared_ptr<SharedAir> air_ptr(int adapter = 0) { return adapters_.at(adapter).air; }

    // Which adapters hear `p`, each at its own RSSI (one entry per adapter; nullopt: out of that
    // adapter's range). The RSSI replaces the advertised one.
    void set_reach(const SimPeripheral* p, std::vector<std::optional<int>> rssi);
    // What `adapter` hears of `p` now: its advertisement at the RSSI that adapter hears, or
    // nullopt (not advertising, or out of range).
    std::optional<Advertisement> heard(SimPeripheral& p, int adapter) const;
    // Whether `p` is in `adapter`'s range (whether or not it advertises now).
    bool reaches(const SimPeripheral& p, int adapter) const;

    // Unplugs `adapter`: its links drop at once, and every further discovery and connection on
    // it fails with a BleError naming it. Any thread.
    void remove_adapter(int adapter);
    bool removed(int adapter) const;
    // Switches `adapter` off (its `adapter_off` fault): its links drop at once, and every
    // further discovery and connection on it fails as on an adapter that is off. Any thread.
    void power_off_adapter(int adapter);
    // Counts `bytes` written over a link of `adapter`: past its `off_after_bytes`, it is
    // switched off. Any thread.
    void count_written(int adapter, std::size_t bytes);
    // A link made through `adapter`, dropped should the adapter be removed.
    void track(int adapter, std::weak_ptr<SimGattSession> session);

  private:
    struct Adapter {
        std::shared_ptr<SharedAir> air = std::make_shared<SharedAir>();
        AdapterFaults faults;
        bool removed = false;
        std::uint64_t written = 0;
        std::vector<std::weak_ptr<SimGattSession>> links;
    };
    const double advertising_interval_s_ = 0.1;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<SimPeripheral>> peripherals_;
    std::vector<Adapter> adapters_;
    std::map<const SimPeripheral*, std::vector<std::optional<int>>> reach_;
};

// A central on one adapter of the simulated world (the default adapter unless told).
class SimCentral : public Central {
  public:
    explicit SimCentral(std::shared_ptr<SimWorld> world, int adapter = 0)
        : world_(std::move(world)), adapter_(adapter) {}
    asio::awaitable<std::vector<Advertisement>> discover(double seconds) override;
    asio::awaitable<std::vector<Advertisement>> discover_until(double seconds,
                                                               EnoughHeard enough) override;
    asio::awaitable<std::unique_ptr<GattLink>> connect(const BleDevice& device,
                                                       double timeout_s) override;
    // The peripherals in this adapter's range that another program on the host holds.
    asio::awaitable<std::vector<BleDevice>> held_elsewhere() override;
    std::string describe() const override;
    std::optional<int> max_connections() const override;
    std::string adapter() const override { return sim_adapter_name(adapter_); }
    bool gone() const override { return world_->removed(adapter_); }
    bool powered_off() const override { return world_->faults(adapter_).adapter_off; }
    SimWorld& world() { return *world_; }

  private:
    // Throws what an operation on this adapter meets first: its removal, or its being off.
    void ensure_usable() const;

    std::shared_ptr<SimWorld> world_;
    int adapter_;
};

}  // namespace slm::ble::sim
