// Fault campaign: many flashes of the simulated band with random faults injected (seeded).
// Every flash ends either with the band running exactly the new image or with a clear error,
// and the operator's re-flash then succeeds. The band never accepts a wrong image.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "dfu_test_package.hpp"
#include "flash_test_support.hpp"
#include "slm_updater/ble/sim/random_faults.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/timing.hpp"

namespace slm::dfu {
namespace flash_campaign_test {

using namespace slm::ble::sim;

class FlashCampaign : public ::testing::Test {
  protected:
    void SetUp() override {
        set_time_scale(0.002);
        dir = std::filesystem::temp_directory_path() /
              ("flash_campaign_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        set_time_scale(1.0);
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
};

TEST_F(FlashCampaign, EveryFlashEndsWrittenOrWithAClearErrorAndARetrySucceeds) {
    constexpr int kFlashes = 40;
    const Bytes image = testing::demo_image("2.6.0", 13000, 11);
    const Bytes init = testing::init_packet_for(image, 20600);
    const auto package = dir / "new.zip";
    testing::write_package(package, init, image);

    int succeeded_first = 0, failed_first = 0;
    for (int seed = 1; seed <= kFlashes; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(static_cast<std::uint32_t>(seed));
        SimBandOptions o;
        o.start_in_bootloader = rng() % 4 == 0;
        o.no_name_after_reset = rng() % 4 == 0;
        auto w = make_default_world(o);
        SimCentral central(w.world);
        const Bytes old_image = w.band->installed().image;
        const SimBandFaults faults = random_faults(rng, static_cast<std::uint32_t>(init.size()),
                                                   static_cast<std::uint32_t>(image.size()));
        w.band->set_faults(faults);

        AsyncWorker worker;
        const auto first =
            testing::run_flash(worker, central, package, testing::pick_band(*w.band));
        if (!first.error) {
            ++succeeded_first;
            EXPECT_TRUE(testing::band_runs(*w.band, image));
        } else {
            ++failed_first;
            const auto t = first.error.value_or(ErrorValue{});
            EXPECT_TRUE(t.kind == ErrorKind::dfu || t.kind == ErrorKind::ble) << t.reason();
            EXPECT_FALSE(t.message.empty());
            for (auto& l : first.logs)
                EXPECT_NE(l.rfind("✅", 0), 0u) << "success logged on a failure";
            const Bytes now = w.band->installed().image;
            EXPECT_TRUE(now == old_image || now == image);

            // The operator: power-cycles a band that is stuck unseen, scans, picks it, writes
            // again.
            w.band->set_faults({});
            const auto retry =
                testing::run_flash(worker, central, package, testing::pick_band(*w.band));
            EXPECT_EQ(retry.reason(), "") << ::testing::PrintToString(first.logs) << "\n"
                                          << first.reason();
            EXPECT_TRUE(testing::band_runs(*w.band, image));
        }
        // A wrong image never passes the final check.
        EXPECT_EQ(w.band->failed_updates(), 0);
        if (auto out = w.band->last_outcome(); out && out->ok) {
            EXPECT_EQ(out->image, image);
        }
        worker.shutdown();
    }
    RecordProperty("failed_first", failed_first);
    RecordProperty("succeeded_first", succeeded_first);
    // The campaign exercised both outcomes.
    EXPECT_GT(failed_first, 0);
    EXPECT_GT(succeeded_first, 0);
}

}  // namespace flash_campaign_test
}  // namespace slm::dfu
