#include "slm_updater/ble/backend.hpp"

#include "slm_updater/errors.hpp"

namespace slm::ble {

namespace {
constexpr const char* kNoBackend =
    "この環境で使える Bluetooth バックエンドがありません (no Bluetooth backend is available; "
    "start with --simulate to use the simulated band)";

class UnavailableCentral : public Central {
public:
    asio::awaitable<std::vector<Advertisement>> discover(double) override {
        throw BleError(kNoBackend);
        co_return std::vector<Advertisement>{};
    }
    asio::awaitable<std::unique_ptr<GattLink>> connect(const BleDevice&, double) override {
        throw BleError(kNoBackend);
        co_return nullptr;
    }
    std::string describe() const override { return "no Bluetooth backend"; }
};
}  // namespace

std::unique_ptr<Central> make_unavailable_central() {
    return std::make_unique<UnavailableCentral>();
}

}  // namespace slm::ble
