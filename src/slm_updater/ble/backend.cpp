#include "slm_updater/ble/backend.hpp"

#include <algorithm>

#include "slm_updater/ble/adapters.hpp"
#include "slm_updater/ble/sim/config_json.hpp"
#include "slm_updater/ble/sim/sim_central.hpp"
#include "slm_updater/ble/station.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"
#if defined(SLM_QT_MODULE)
#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#elif defined(SLM_WITH_QT)
#include "slm_updater/ble/qt/qt_central.hpp"
#include "slm_updater/ble/qt/qt_station.hpp"
#include "slm_updater/ble/qt/qt_thread.hpp"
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
        throw BleError(kNoBackend, ErrorCause::station);
        co_return std::vector<Advertisement>{};
    }
    asio::awaitable<std::unique_ptr<GattLink>> connect(const BleDevice&, double) override {
        throw BleError(kNoBackend, ErrorCause::station);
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
    explicit DeferredQtCentral(std::string adapter = {}) : adapter_(std::move(adapter)) {}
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
    asio::awaitable<std::vector<BleDevice>> held_elsewhere() override {
        co_return co_await real().held_elsewhere();
    }
    std::string describe() const override {
        if (!adapter_.empty()) return "Qt Bluetooth (adapter " + adapter_ + ")";
        return "Qt Bluetooth (system Bluetooth adapter)";
    }
    std::string adapter() const override { return adapter_; }
    bool gone() const override {
        std::lock_guard lk(mu_);
        return real_ && real_->gone();
    }
    bool powered_off() const override {
        std::lock_guard lk(mu_);
        return real_ && real_->powered_off();
    }

    // The names of the system's adapters (loads the module).
    static std::vector<std::string> adapter_names() {
        using List = void (*)(std::vector<std::string>*);
        std::vector<std::string> out;
        reinterpret_cast<List>(entry("slm_ble_qt_adapters"))(&out);
        return out;
    }

    // The station as the module sees it (loads the module; a BleError when it cannot).
    static StationReport station() {
        using Read = void (*)(StationReport*);
        StationReport out;
        reinterpret_cast<Read>(entry("slm_ble_qt_station"))(&out);
        return out;
    }

    // Ends the module's Qt thread, when the module was loaded (see end_backends).
    static bool end(std::chrono::milliseconds wait) {
        void* h = loaded_module().load();
        if (!h) return true;
        using End = bool (*)(long long);
        auto* fn = reinterpret_cast<End>(dlsym(h, "slm_ble_qt_end"));
        return !fn || fn(static_cast<long long>(wait.count()));
    }

  private:
    // The module once it was loaded.
    static std::atomic<void*>& loaded_module() {
        static std::atomic<void*> h{nullptr};
        return h;
    }

    // Any thread; the first call loads the module and makes the backend (a BleError when it
    // cannot, every time).
    Central& real() {
        std::lock_guard lk(mu_);
        if (!real_) {
            using Make = Central* (*)(const char*);
            real_.reset(reinterpret_cast<Make>(entry("slm_ble_qt_make_central"))(adapter_.c_str()));
        }
        return *real_;
    }

    // The module's entry point `name` (the module is loaded once, and stays).
    static void* entry(const char* name) {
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
            loaded_module().store(h);
            if (void* e = dlsym(h, name)) return e;
            why = path.string() + ": no entry point";
            break;
        }
        if (why.empty()) why = std::string(SLM_QT_MODULE) + " not found";
        throw BleError(
            "Bluetooth バックエンド (Qt Bluetooth) を読み込めませんでした (could not load the Qt "
            "Bluetooth backend: " +
                why + ")",
            ErrorCause::station);
    }

    std::string adapter_;
    mutable std::mutex mu_;
    std::unique_ptr<Central> real_;
};
#endif
}  // namespace

std::unique_ptr<Central> make_unavailable_central() {
    return std::make_unique<UnavailableCentral>();
}

std::vector<std::string> pick_adapters(const std::vector<std::string>& asked,
                                       const std::vector<std::string>& present) {
    std::vector<std::string> out;
    for (const auto& a : asked) {
        if (a == "all") {
            for (const auto& p : present)
                if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
            continue;
        }
        if (std::find(present.begin(), present.end(), a) == present.end()) {
            std::string list;
            for (const auto& p : present) list += (list.empty() ? "" : ", ") + p;
            throw BleError("Bluetooth アダプタ " + a + " が見つかりません (no adapter " + a +
                               "; adapters here: " + (list.empty() ? "none" : list) + ")",
                           present.empty() ? ErrorCause::station : ErrorCause::adapter_unknown);
        }
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    if (!asked.empty() && out.empty())
        throw BleError("Bluetooth アダプタが見つかりません (no Bluetooth adapter)",
                       ErrorCause::station);
    return out;
}

namespace {
// The central for the adapters `asked` of those `present` (see pick_adapters): one central for
// one adapter, a group for several; `make` makes one adapter's central.
template <typename Make>
std::unique_ptr<Central> central_on(const std::vector<std::string>& asked,
                                    const std::vector<std::string>& present, Make make) {
    std::vector<std::unique_ptr<Central>> members;
    for (const auto& name : pick_adapters(asked, present)) members.push_back(make(name));
    if (members.size() == 1) return std::move(members.front());
    return std::make_unique<AdapterGroup>(std::move(members));
}
}  // namespace

std::unique_ptr<Central> make_system_central(const std::vector<std::string>& adapters) {
#if defined(SLM_QT_MODULE)
    using System = DeferredQtCentral;
#elif defined(SLM_WITH_QT)
    using System = qt::QtCentral;
#endif
#if defined(SLM_WITH_QT)
    if (adapters.empty()) return std::make_unique<System>();
    return central_on(adapters, System::adapter_names(),
                      [](const std::string& name) { return std::make_unique<System>(name); });
#else
    (void)adapters;
    return make_unavailable_central();
#endif
}

std::unique_ptr<Central> make_central(const CentralOptions& options) {
    set_time_scale(options.time_scale);
    if (!options.simulate) return make_system_central(options.adapters);
    auto world = sim::make_sim_world(options.sim_config).world;
    if (options.adapters.empty()) return std::make_unique<sim::SimCentral>(world);
    std::vector<std::string> present;
    for (int k = 0; k < world->adapter_count(); ++k) present.push_back(sim::sim_adapter_name(k));
    return central_on(options.adapters, present, [&](const std::string& name) {
        const auto at = std::find(present.begin(), present.end(), name) - present.begin();
        return std::make_unique<sim::SimCentral>(world, static_cast<int>(at));
    });
}

StationReport system_station_report() {
#if defined(SLM_QT_MODULE)
    try {
        return DeferredQtCentral::station();
    } catch (const BleError& e) {
        StationReport r;
        r.backend = "qt";
        r.module_error = e.what();
        return r;
    }
#elif defined(SLM_WITH_QT)
    return qt::station_report();
#else
    StationReport r;
    r.backend = "none";
    r.module_error = kNoBackend;
    return r;
#endif
}

bool end_backends(std::chrono::milliseconds wait) {
#if defined(SLM_QT_MODULE)
    return DeferredQtCentral::end(wait);
#elif defined(SLM_WITH_QT)
    return qt::QtThread::end(wait);
#else
    (void)wait;
    return true;
#endif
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
