#include "slm_updater/ble/backend.hpp"

#include "slm_updater/ble/sim/config_json.hpp"
#include "slm_updater/ble/sim/sim_central.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"
#if defined(SLM_WITH_QT)
#include "slm_updater/ble/qt/qt_central.hpp"
#endif

namespace slm::ble {

namespace {
#if defined(SLM_WITH_QT)
constexpr const char* kNoBackend =
    "この環境で使える Bluetooth バックエンドがありません (no Bluetooth backend is available; "
    "start with --simulate to use the simulated band)";
#else
constexpr const char* kNoBackend =
    "このビルドには Bluetooth バックエンドがありません: シミュレーションのバンドだけが使えます "
    "(built without Qt Bluetooth; start with --simulate to use the simulated band)";
#endif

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

std::unique_ptr<Central> make_system_central() {
#if defined(SLM_WITH_QT)
    return std::make_unique<qt::QtCentral>();
#else
    return make_unavailable_central();
#endif
}

std::unique_ptr<Central> make_central(const CentralOptions& options) {
    set_time_scale(options.time_scale);
    if (!options.simulate) return make_system_central();
    return std::make_unique<sim::SimCentral>(sim::make_sim_world(options.sim_config).world);
}

std::string no_backend_note() {
    return kNoBackend;
}

bool has_system_backend() {
#if defined(SLM_WITH_QT)
    return true;
#else
    return false;
#endif
}

}  // namespace slm::ble
