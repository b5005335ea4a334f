#include "slm_updater/ble/backend.hpp"

#include "slm_updater/ble/sim/config_json.hpp"
#include "slm_updater/ble/sim/sim_central.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"
#if defined(SLM_QT_MODULE)
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#elif defined(SLM_WITH_QT)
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

#if defined(SLM_QT_MODULE)
// The qt backend lives in a module of its own (SLM_QT_MODULE names its file), so that a
// program that never uses Bluetooth never loads Qt: its libraries take a third of the
// window's start-up time and most of its memory. The module is looked for beside the
// program, in the private library folder of an installed program, then in the build tree;
// it resolves the device-side symbols it uses against the program (exported).
class DeferredQtCentral : public Central {
  public:
    asio::awaitable<std::vector<Advertisement>> discover(double seconds) override {
        co_return co_await real().discover(seconds);
    }
    asio::awaitable<std::vector<Advertisement>> discover_until(double seconds,
                                                               EnoughHeard enough) override {
        co_return co_await real().discover_until(seconds, std::move(enough));
    }
    asio::awaitable<std::unique_ptr<GattLink>> connect(const BleDevice& device,
                                                       double timeout_s) override {
        co_return co_await real().connect(device, timeout_s);
    }
    asio::awaitable<bool> remembers(const BleDevice& device) override {
        co_return co_await real().remembers(device);
    }
    std::string describe() const override { return "Qt Bluetooth (system Bluetooth adapter)"; }

  private:
    // Any thread; the first call loads the module and makes the backend (a BleError when it
    // cannot, every time).
    Central& real() {
        std::lock_guard lk(mu_);
        if (!real_) real_.reset(load());
        return *real_;
    }

    static Central* load() {
        namespace fs = std::filesystem;
        std::vector<fs::path> tried;
        std::error_code ec;
        const fs::path exe_dir = fs::canonical("/proc/self/exe", ec).parent_path();
        if (!ec) {
            tried.push_back(exe_dir / SLM_QT_MODULE);
            tried.push_back(exe_dir.parent_path() / "lib" / SLM_QT_MODULE);
        }
        tried.push_back(fs::path(SLM_BINARY_DIR) / SLM_QT_MODULE);
        std::string why;
        for (const auto& path : tried) {
            if (!fs::exists(path, ec)) continue;
            void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
            if (!h) {
                why = dlerror();
                break;
            }
            using Make = Central* (*)();
            if (auto make = reinterpret_cast<Make>(dlsym(h, "slm_ble_qt_make_central")))
                return make();
            why = path.string() + ": no entry point";
            break;
        }
        if (why.empty()) why = std::string(SLM_QT_MODULE) + " not found";
        throw BleError(
            "Bluetooth バックエンド (Qt Bluetooth) を読み込めませんでした (could not load the Qt "
            "Bluetooth backend: " +
            why + ")");
    }

    std::mutex mu_;
    std::unique_ptr<Central> real_;
};
#endif
}  // namespace

std::unique_ptr<Central> make_unavailable_central() {
    return std::make_unique<UnavailableCentral>();
}

std::unique_ptr<Central> make_system_central() {
#if defined(SLM_QT_MODULE)
    return std::make_unique<DeferredQtCentral>();
#elif defined(SLM_WITH_QT)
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
