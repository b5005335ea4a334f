#pragma once
// Several adapters of one station used as one central.
//
// Threads: as Central; the group's routing table is guarded, since a Central may be used from
// several workers in turn.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "slm_updater/ble/central.hpp"

namespace slm::ble {

// Discovery runs on every adapter at once and hears each device once, on the adapter that heard
// it strongest (Advertisement::adapter names it). A connection goes through the adapter that
// last heard the device strongest (the first adapter for a device never heard). An adapter whose
// discovery fails (unplugged, off) is left out of that discovery; the discovery fails only when
// every adapter's did, with the first adapter's error. Each member keeps its own connection limit
// and its own discovery; a line takes the members (`adapters()`) and writes each band through
// its own.
class AdapterGroup : public Central {
  public:
    // `members`: at least one, each a central of one named adapter.
    explicit AdapterGroup(std::vector<std::unique_ptr<Central>> members);
    // Through the adapter that last heard the device strongest (the first for one never heard).
    asio::awaitable<std::unique_ptr<GattLink>> connect(const BleDevice& device,
                                                       double timeout_s) override;
    asio::awaitable<bool> remembers(const BleDevice& device) override;
    // What every member holds for someone else, each device once.
    asio::awaitable<std::vector<BleDevice>> held_elsewhere() override;
    asio::awaitable<std::vector<Advertisement>> discover(double seconds) override;
    asio::awaitable<std::vector<Advertisement>> discover_until(double seconds,
                                                               EnoughHeard enough) override;
    std::string describe() const override;
    // The least any member holds: what a line may open on each adapter.
    std::optional<int> max_connections() const override;
    bool gone() const override;
    bool powered_off() const override;
    std::vector<Central*> adapters() override;

  private:
    Central& route(const std::string& address);

    std::vector<std::unique_ptr<Central>> members_;
    std::mutex mu_;
    std::map<std::string, std::size_t> heard_best_;  // lower-case address → member
};

// Each device once, at its strongest record among `heard` (one list per adapter, named by
// `names`), with the name another adapter heard where that record has none. In the order first
// heard, adapter by adapter.
std::vector<Advertisement> strongest_of(const std::vector<std::vector<Advertisement>>& heard,
                                        const std::vector<std::string>& names);

}  // namespace slm::ble
