#pragma once
// Runs whole flashes of the DFU engine on a real AsyncWorker against the simulated band.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"
#include "temp_dir.hpp"

namespace slm::dfu::testing {

struct FlashResult {
    std::vector<std::string> logs;
    std::vector<double> progress;
    std::optional<ErrorValue> error;
    std::string reason() const { return error ? error->reason() : ""; }
};

// Callbacks run on the worker thread; the result is read after the task's end.
struct FlashRecorder {
    std::mutex mu;
    FlashResult r;
};

// Starts a flash on `worker`; `on_progress` (worker thread) may act on the handle; `configure`
// sets the engine's options before the flash.
inline TaskHandle start_flash(AsyncWorker& worker, ble::Central& central,
                              std::shared_ptr<FlashRecorder> rec, std::filesystem::path pkg,
                              ble::BleDevice device, std::function<void(double)> on_progress = {},
                              std::function<void(SecureDFU&)> configure = {}) {
    return worker.submit(
        [&central, rec, pkg, device, on_progress, configure]() -> asio::awaitable<void> {
            SecureDFU engine(
                central,
                [rec](const std::string& l) {
                    std::lock_guard lk(rec->mu);
                    rec->r.logs.push_back(l);
                },
                [rec, on_progress](double p) {
                    {
                        std::lock_guard lk(rec->mu);
                        rec->r.progress.push_back(p);
                    }
                    if (on_progress) on_progress(p);
                });
            if (configure) configure(engine);
            co_await engine.flash_package(pkg, device);
        },
        &flash_error_value);
}

inline void wait_done(const TaskHandle& h) {
    h.wait();
}

// The worker must outlive the flash by a little: the simulated band restarts on a timer of
// the event loop that its link ran on.
inline FlashResult run_flash(AsyncWorker& worker, ble::Central& central,
                             const std::filesystem::path& pkg, const ble::BleDevice& device,
                             std::function<void(SecureDFU&)> configure = {}) {
    auto rec = std::make_shared<FlashRecorder>();
    auto h = start_flash(worker, central, rec, pkg, device, {}, std::move(configure));
    wait_done(h);
    std::lock_guard lk(rec->mu);
    rec->r.error = h.error();
    return rec->r;
}

// The band as an operator would pick it from a scan: "DfuTarg" while it waits in its
// bootloader, its own entry otherwise.
inline ble::BleDevice pick_band(const ble::sim::SimBand& band) {
    if (band.mode() == ble::sim::BandMode::bootloader)
        return {"DfuTarg", band.bootloader_address()};
    return {band.options().name, band.options().address};
}

// Waits (real time, bounded) until the band runs `image`; false when it never does.
inline bool band_runs(const ble::sim::SimBand& band, const std::vector<std::uint8_t>& image) {
    for (int i = 0; i < 2000; ++i) {
        if (band.mode() == ble::sim::BandMode::application && band.installed().image == image)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The log lines of `r` that begin with `prefix`, in order.
inline std::vector<std::string> lines_starting(const FlashResult& r, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : r.logs)
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

// A flash test on one band of the default simulated world: a scratch folder for its packages,
// the protocol clock at a hundredth for the test, and the worker its flashes run on, shut down
// before the band and its world go.
class OneBandFlashTest : public ::testing::Test {
  protected:
    void SetUp() override { set_time_scale(0.01); }
    void TearDown() override {
        worker.shutdown();
        set_time_scale(1.0);
    }
    void make_world(ble::sim::SimBandOptions opts = {}) {
        auto w = ble::sim::make_default_world(std::move(opts));
        world = w.world;
        band = w.band;
        central = std::make_unique<ble::sim::SimCentral>(world);
    }

    slm::testing::TempDir scratch;
    std::filesystem::path dir = scratch.path();
    std::shared_ptr<ble::sim::SimWorld> world;
    std::shared_ptr<ble::sim::SimBand> band;
    std::unique_ptr<ble::sim::SimCentral> central;
    AsyncWorker worker;
};

}  // namespace slm::dfu::testing
