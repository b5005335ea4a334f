#pragma once
// Runs the real window under a display (Xvfb in CI) against the simulated band. Time: the
// protocol waits are scaled down, and the App's own clock (watchdog, flash activity) is a
// value the test moves by hand. Events are pumped until a condition holds; the real-time cap
// only turns a hang into a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/tk/tcl.hpp"
#include "slm_updater/ble/sim/sim_central.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"
#include "window_probe.hpp"

// tk.h last: its X11 names (ControlMask, Status, None) are macros that break the Windows headers
// that asio pulls in above.
#include <tk.h>

namespace slm::test {

using app::App;
using app::BoxKind;
using app::ShownBox;

// A peripheral whose advertisement the test changes between scans; refuses connections.
class TestPeripheral : public ble::sim::SimPeripheral {
  public:
    TestPeripheral(std::string dev_name, std::string local_name, std::string address,
                   std::optional<int> rssi, std::vector<std::string> services = {}) {
        adv_.device = {std::move(dev_name), std::move(address)};
        adv_.local_name = std::move(local_name);
        adv_.rssi = rssi;
        adv_.service_uuids = std::move(services);
    }
    void set_names(std::string dev_name, std::string local_name) {
        std::lock_guard lk(mu_);
        adv_.device.name = std::move(dev_name);
        adv_.local_name = std::move(local_name);
    }
    std::optional<ble::Advertisement> advertisement() override {
        std::lock_guard lk(mu_);
        return adv_;
    }
    std::shared_ptr<ble::sim::SimGattSession> accept(const std::string&) override {
        throw BleError("refused");
    }

  private:
    std::mutex mu_;
    ble::Advertisement adv_;
};

// Its first discovery once armed (at its start unless told otherwise, or by `arm`) holds the
// worker thread inside the call, as a platform call that never returns would, until `release`;
// the others go to the simulated world.
class BlockingCentral : public ble::Central {
  public:
    explicit BlockingCentral(std::shared_ptr<ble::Central> inner, bool armed = true)
        : inner_(std::move(inner)), armed_(armed) {}
    asio::awaitable<std::vector<ble::Advertisement>> discover(double s) override {
        {
            std::unique_lock lk(mu_);
            if (armed_) {
                armed_ = false;
                entered_ = true;
                cv_.wait(lk, [&] { return released_; });
            }
        }
        co_return co_await inner_->discover(s);
    }
    asio::awaitable<std::unique_ptr<ble::GattLink>> connect(const ble::BleDevice& d,
                                                            double t) override {
        co_return co_await inner_->connect(d, t);
    }
    std::string describe() const override { return "blocking"; }
    void arm() {
        std::lock_guard lk(mu_);
        armed_ = true;
    }
    bool entered() {
        std::lock_guard lk(mu_);
        return entered_;
    }
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    std::shared_ptr<ble::Central> inner_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_, entered_ = false, released_ = false;
};

class GuiTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static const bool once = (app::tk::init_process(nullptr), true);
        (void)once;
        set_time_scale(0.001);
    }

    void SetUp() override {
        ip = app::tk::create_root();
        world = std::make_shared<ble::sim::SimWorld>();
        sim = std::make_shared<ble::sim::SimCentral>(world);
        opts.clock = [this] { return clock.load(); };
        opts.drain_ms = 5;
        opts.watchdog_ms = 10;
        opts.worker_limits = {0.2, 0.1};
        // No prebuilt packages unless a test brings its own folder (not the build output).
        opts.prebuilt_dir = std::filesystem::path(SLM_FIXTURES_DIR) / "prebuilt" / "none";
    }

    // The count line of an App started on the default (missing) prebuilt folder.
    std::string no_prebuilts_line() const {
        const auto u8 = opts.prebuilt_dir->u8string();
        return "プリビルド 0 件を読み込みました（" + std::string(u8.begin(), u8.end()) + "）\n";
    }

    // Builds the App; call after adjusting `opts`, `world` or `central`.
    void start(std::shared_ptr<ble::Central> c = nullptr) {
        central = c ? c : sim;
        dialogs.box_answer = [this](const ShownBox&) { return answer; };
        open_window(central);
        tcl().try_call({"wm", "deiconify", "."});
        // Events such as <<ListboxSelect>> reach a window only once it is mapped.
        ASSERT_TRUE(pump_until([&] {
            return tcl().call({"winfo", "viewable", app->dev_list}) == "1";
        }));
    }

    void start_default_world() {
        auto d = ble::sim::make_default_world();
        world = d.world;
        sim = std::make_shared<ble::sim::SimCentral>(world);
        start();
    }

    // Builds the App on `c` with `opts` as they are (its questions answered through
    // `dialogs`), and its probe.
    void open_window(std::shared_ptr<ble::Central> c) {
        close_window();
        app::AppOptions o = opts;
        dialogs.install(o);
        window = std::make_unique<App>(ip, std::move(c), o);
        app = std::make_unique<WindowProbe>(*window, dialogs);
    }

    // Destroys the App (its probe first).
    void close_window() {
        app.reset();
        window.reset();
    }

    void TearDown() override {
        for (auto& b : blockers) b->release();
        if (window) {
            if (tcl().root_exists()) app->worker->shutdown(2.0);
            close_window();
        }
        Tcl_DeleteInterp(ip);
    }

    app::tk::Interp tcl() { return app::tk::Interp(ip); }

    bool pump_until(const std::function<bool()>& pred, double cap_s = 30) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(cap_s);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Everything posted to the UI queue so far has run.
    void flush_ui() {
        bool ran = false;
        app->ui([&] { ran = true; });
        ASSERT_TRUE(pump_until([&] { return ran; }));
    }

    std::string log_text() { return tcl().call({app->log_txt, "get", "1.0", "end-1c"}); }
    size_t log_count(const std::string& needle) {
        const std::string t = log_text();
        size_t n = 0;
        for (size_t p = 0; (p = t.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
        return n;
    }
    bool disabled(const std::string& path) {
        return tcl().call({path, "instate", "disabled"}) == "1";
    }
    std::string var(const std::string& name) { return tcl().get_var(name); }
    std::vector<std::string> list_lines() {
        std::vector<std::string> out;
        const int n = std::stoi(tcl().call({app->dev_list, "size"}));
        for (int i = 0; i < n; ++i) out.push_back(tcl().call({app->dev_list, "get", i}));
        return out;
    }
    void select_line(int i) {
        tcl().call({app->dev_list, "selection", "clear", 0, "end"});
        tcl().call({app->dev_list, "selection", "set", i});
        tcl().call({"event", "generate", app->dev_list, "<<ListboxSelect>>"});
    }
    // Runs the command of the button `path` as a press would, also while it is disabled (or not
    // shown): the handler's own refusals.
    void run_command(const std::string& path) {
        tcl().call({tcl().call({path, "cget", "-command"})});
    }
    // A progress report for the flash as the writing step makes it: shown in its bar.
    std::function<void(double)> bar_progress() {
        return app->services().progress_fn(
            [this, var = app->flash_prog_var](double v) { tcl().set_var(var, v); });
    }
    // The window manager's close button.
    void press_close() { tcl().call({tcl().call({"wm", "protocol", ".", "WM_DELETE_WINDOW"})}); }
    // Presses the scan button and waits for the scan's done handler.
    void scan() {
        tcl().call({app->btn_scan, "invoke"});
        ASSERT_TRUE(app->model().busy());
        ASSERT_TRUE(pump_until([&] { return !app->model().busy(); }));
        flush_ui();
    }

    Tcl_Interp* ip = nullptr;
    std::shared_ptr<ble::sim::SimWorld> world;
    std::shared_ptr<ble::sim::SimCentral> sim;
    std::shared_ptr<ble::Central> central;
    std::vector<std::shared_ptr<BlockingCentral>> blockers;
    app::AppOptions opts;
    std::atomic<double> clock{1000.0};
    bool answer = true;
    Dialogs dialogs;
    std::unique_ptr<App> window;
    // The window's state and handlers, as the tests reach them.
    std::unique_ptr<WindowProbe> app;
};

}  // namespace slm::test
