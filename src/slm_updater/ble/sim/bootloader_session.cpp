// Placeholder bootloader: exposes the DFU characteristics but answers nothing yet.
#include "slm_updater/ble/sim/band.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"

namespace slm::ble::sim {

namespace {
class NullBootloader : public SimGattSession {
public:
    std::vector<Characteristic> characteristics() const override {
        return {{std::string(config::CP_UUID), 0x30}, {std::string(config::PKT_UUID), 0x32}};
    }
    asio::awaitable<void> on_write(const Characteristic&, Bytes, bool) override {
        throw BleError("not implemented");
        co_return;
    }
    asio::awaitable<void> on_subscribe(const Characteristic&, bool) override { co_return; }
};
}  // namespace

std::shared_ptr<SimGattSession> SimBand::make_bootloader_session() {
    return std::make_shared<NullBootloader>();
}

}  // namespace slm::ble::sim
