#pragma once
// The simulated Solmara band: an nRF52832 running either its application (Nordic UART
// Service, buttonless DFU) or its Secure DFU bootloader ("DfuTarg" at address + 1).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "slm_updater/ble/sim/peripheral.hpp"

namespace slm::ble::sim {

struct SimBandOptions {
    std::string name = "Q7K-05-M220";
    std::string address = "C4:7A:1E:05:22:0A";
    int rssi = -58;
    bool bonded_buttonless = false;       // offers 8ec90004 instead of 8ec90003
    bool no_name_after_reset = false;     // re-advertises without a name after a restart
    bool start_in_bootloader = false;     // waits as "DfuTarg" from the start
    double reset_time_s = 0.4;            // from a reset until it advertises again
};

enum class BandMode { application, bootloader };

class SimBand : public SimPeripheral, public std::enable_shared_from_this<SimBand> {
public:
    explicit SimBand(SimBandOptions opts = {});

    std::optional<Advertisement> advertisement() override;
    std::shared_ptr<SimGattSession> accept(const std::string& address) override;

    const SimBandOptions& options() const { return opts_; }
    BandMode mode() const;
    std::string bootloader_address() const;  // the application's address + 1

    // Restarts the band into `mode` (drops a link it has open; silent for reset_time_s).
    void reset_into(BandMode mode);

private:
    friend class AppSession;
    std::shared_ptr<SimGattSession> make_bootloader_session();

    mutable std::mutex mu_;
    SimBandOptions opts_;
    BandMode mode_;
    double silent_until_ = 0;  // protocol time
    bool restarted_ = false;
    std::weak_ptr<SimGattSession> session_;  // the open connection, if any
};

// "C4:7A:1E:05:22:0A" + 1 → "C4:7A:1E:05:22:0B" (with carry).
std::string address_plus_one(const std::string& address);

}  // namespace slm::ble::sim
