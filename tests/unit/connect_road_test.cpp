// The one road to a link (ble::open_link): a forgotten device is heard again before the
// connection, transient refusals are tried again a bounded number of times, and the last
// refusal leaves with the stack's own reason.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "dfu_test_fakes.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"

namespace slm::ble {
namespace connect_road_test {

using dfu::testing::adv;
using dfu::testing::FakeLink;
using dfu::testing::run_on;
using Cause = ConnectError::Cause;

const BleDevice kBand{"Q7K-05-M220", "C4:7A:1E:05:22:0A"};

// Refuses the first `refusals` connection attempts with `cause`; forgets the band until a
// discovery has heard it when `forgotten`.
class RefusingCentral : public dfu::testing::ScriptedCentral {
  public:
    int refusals = 0;
    Cause cause = Cause::transient;
    bool forgotten = false;
    int attempts = 0;

    RefusingCentral() {
        make_link = [](const BleDevice& d) {
            return std::make_unique<FakeLink>(d, nullptr, std::vector<std::string>{});
        };
    }
    asio::awaitable<std::vector<Advertisement>> discover(double seconds) override {
        auto found = co_await ScriptedCentral::discover(seconds);
        for (const auto& a : found)
            if (a.device.address == kBand.address) forgotten = false;
        co_return found;
    }
    asio::awaitable<std::unique_ptr<GattLink>> connect(const BleDevice& d, double t) override {
        ++attempts;
        if (forgotten) throw ConnectError("connect failed: Does Not Exist", Cause::unknown_device);
        if (attempts <= refusals) {
            calls.push_back("refused");
            throw ConnectError("connect failed: le-connection-abort-by-local", cause);
        }
        co_return co_await ScriptedCentral::connect(d, t);
    }
    asio::awaitable<bool> remembers(const BleDevice&) override { co_return !forgotten; }
};

class ConnectRoad : public ::testing::Test {
  protected:
    void SetUp() override { set_time_scale(0.0005); }
    void TearDown() override { set_time_scale(1.0); }

    // The attempts open_link made, or the message it failed with; `retries` what it told of
    // each retry.
    std::string open(RefusingCentral& c) {
        int attempts = 0;
        retries.clear();
        const RetryNote note = [&](const std::string& reason, int attempt) {
            retries.push_back(reason + " #" + std::to_string(attempt));
        };
        try {
            auto link = run_on(io, open_link(c, kBand, 20.0, &attempts, note));
            return "linked after " + std::to_string(attempts);
        } catch (const BleError& e) {
            return std::string(e.what()) + " after " + std::to_string(attempts);
        }
    }
    asio::io_context io;
    std::vector<std::string> retries;
};

TEST_F(ConnectRoad, TransientRefusalsAreTriedAgainAtMostThreeTimes) {
    struct Case {
        int refusals;
        Cause cause;
        std::string outcome;
    } cases[] = {
        {0, Cause::transient, "linked after 1"},
        {1, Cause::transient, "linked after 2"},
        {2, Cause::transient, "linked after 3"},
        {5, Cause::transient, "connect failed: le-connection-abort-by-local after 3"},
        {1, Cause::other, "connect failed: le-connection-abort-by-local after 1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.refusals);
        RefusingCentral c;
        c.refusals = k.refusals;
        c.cause = k.cause;
        EXPECT_EQ(open(c), k.outcome);
        EXPECT_EQ(c.attempts, std::min(k.refusals + 1, k.cause == Cause::other ? 1 : 3));
        // One note before each further attempt, naming the refusal's reason.
        std::vector<std::string> told;
        for (int n = 2; n <= c.attempts; ++n)
            told.push_back("connect failed: le-connection-abort-by-local #" + std::to_string(n));
        EXPECT_EQ(retries, told);
    }
}

TEST_F(ConnectRoad, AForgottenDeviceIsHeardAgainFirst) {
    RefusingCentral c;
    c.forgotten = true;
    c.passes = {{adv("Pixel 8", "00:00:00:00:00:01", -50)},
                {adv("Q7K-05-M220", kBand.address, -60)}};
    EXPECT_EQ(open(c), "linked after 1");
    EXPECT_EQ(c.calls, (std::vector<std::string>{"discover 2.000000", "discover 2.000000",
                                                 "connect C4:7A:1E:05:22:0A 20.000000"}));

    // Forgotten between the question and the attempt: heard again, then tried once more.
    RefusingCentral late;
    late.passes = {{adv("Q7K-05-M220", kBand.address, -60)}};
    late.refusals = 1;
    late.cause = Cause::unknown_device;
    EXPECT_EQ(open(late), "linked after 2");
    EXPECT_EQ(late.calls.at(1), "discover 2.000000");
    EXPECT_TRUE(retries.empty());  // heard again, not retried
}

}  // namespace connect_road_test
}  // namespace slm::ble
