#pragma once
// The writing step against the simulated band: a small demo package offered as the recommended
// prebuilt, boxes answered by title, and the step's one-shot delays cut to milliseconds.
#include <filesystem>
#include <fstream>
#include <map>

#include "../unit/dfu_test_package.hpp"
#include "../unit/temp_dir.hpp"
#include "gui_fixture.hpp"
#include "slm_updater/ble/sim/band.hpp"
#include "slm_updater/config.hpp"

namespace slm::test {

inline const std::string kDfuService = "0000fe59-0000-1000-8000-00805f9b34fb";

// A central whose first connect waits until `release` (or until cancelled, as a platform call
// that hangs would); later ones go straight through.
class GatedCentral : public ble::Central {
  public:
    explicit GatedCentral(std::shared_ptr<ble::Central> inner) : inner_(std::move(inner)) {}
    asio::awaitable<std::vector<ble::Advertisement>> discover(double s) override {
        co_return co_await inner_->discover(s);
    }
    asio::awaitable<std::unique_ptr<ble::GattLink>> connect(const ble::BleDevice& d,
                                                            double t) override {
        if (!used_.exchange(true)) {
            entered_ = true;
            while (!released_) co_await sleep_for(1.0);
        }
        co_return co_await inner_->connect(d, t);
    }
    std::string describe() const override { return "gated"; }
    bool entered() const { return entered_; }
    void release() { released_ = true; }

  private:
    std::shared_ptr<ble::Central> inner_;
    std::atomic<bool> used_{false}, entered_{false}, released_{false};
};

class GuiFlash : public GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        // The engine's own waits (receipts, responses: 20 s) stay clear of a loaded machine's
        // hiccups, as in the engine's flash tests; the scans take 60 ms.
        set_time_scale(0.01);
        image = dfu::testing::demo_image("2.5.0", 20000);
        package = scratch.path() / "demo_2.5.0.zip";
        dfu::testing::write_package(package, dfu::testing::init_packet_for(image, 20500), image);
        std::ofstream(scratch.path() / "catalog.json")
            << R"({"items": [{"file": "demo_2.5.0.zip", "label": "demo 2.5.0", "recommended": true}]})";
        opts.prebuilt_dir = scratch.path();
        opts.monitor_release_ms = 20;
        opts.verify_delay_ms = 30;
        opts.verify_retry_ms = 20;
        opts.monitor_open_ms = 10;
    }

    void TearDown() override {
        GuiTest::TearDown();
        set_time_scale(0.001);
    }

    // The default surroundings (a phone heard more strongly than the band); the bootloader
    // waits as long as it takes the test to come back to it.
    void start_band(ble::sim::SimBandOptions o = {}, bool gate_first_connect = false) {
        o.dfu_inactivity_timeout_s = 1e6;
        auto d = ble::sim::make_default_world(std::move(o));
        world = d.world;
        band = d.band;
        sim = std::make_shared<ble::sim::SimCentral>(world);
        if (gate_first_connect) gate = std::make_shared<GatedCentral>(sim);
        start(gate);
        script_boxes();
    }

    // Answers boxes by their title (as shown): `hooks` first, then `answers`, else yes / OK.
    void script_boxes() {
        app->box_answer = [this](const ShownBox& b) {
            if (auto h = hooks.find(b.title); h != hooks.end()) return h->second(b);
            auto a = answers.find(b.title);
            return a == answers.end() ? true : a->second;
        };
    }

    std::vector<std::string> box_titles() const {
        std::vector<std::string> t;
        for (const auto& b : app->boxes_shown) t.push_back(b.title);
        return t;
    }

    // Every line of `lines` is a whole log line, in this order (others may come between).
    ::testing::AssertionResult log_in_order(const std::vector<std::string>& lines) {
        const std::string text = "\n" + log_text() + "\n";
        size_t at = 0;
        for (const auto& l : lines) {
            const size_t p = text.find("\n" + l + "\n", at);
            if (p == std::string::npos)
                return ::testing::AssertionFailure()
                       << "missing (in order): " << l << "\n--- log ---" << text;
            at = p + l.size() + 1;
        }
        return ::testing::AssertionSuccess();
    }

    // The name the last flash gave the band's bootloader (its log line), else "DfuTarg".
    std::string boot_name() {
        const std::string text = log_text(), mark = "\nブートローダ名: ";
        const std::size_t at = text.rfind(mark);
        if (at == std::string::npos) return std::string(config::BOOTLOADER_NAME);
        const std::size_t from = at + mark.size();
        return text.substr(from, text.find('\n', from) - from);
    }

    // Until nothing of the writing step runs any more (flash, scans, boot check).
    bool wait_settled() {
        const bool ok =
            pump_until([&] { return !app->model().busy() && !app->model().boot_check_due(); });
        flush_ui();
        return ok;
    }

    bool reflash_shown() { return tcl().call({"winfo", "manager", app->btn_reflash}) == "pack"; }
    double progress() { return std::stod(var(app->flash_prog_var)); }
    std::string selection() { return tcl().call({app->dev_list, "curselection"}); }
    bool band_runs_new_image() {
        return pump_until([&] {
            return band->mode() == ble::sim::BandMode::application &&
                   band->installed().image == image;
        });
    }

    testing::TempDir scratch;
    std::filesystem::path package;
    std::vector<std::uint8_t> image;
    std::shared_ptr<ble::sim::SimBand> band;
    std::map<std::string, bool> answers;
    std::map<std::string, std::function<bool(const ShownBox&)>> hooks;
    std::shared_ptr<GatedCentral> gate;
};

}  // namespace slm::test
