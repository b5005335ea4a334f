// The one road to a link (ble::open_link): a forgotten device is heard again before the
// connection, transient refusals are tried again a bounded number of times, and the last
// refusal leaves with the stack's own reason; every attempt is bounded by its timeout whatever
// the backend does, and a link that comes too late is disconnected.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <limits>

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

// A backend whose connect answers with a link after `answer_after_s` of protocol time (never:
// not until `release`). A `deaf` one ignores cancellation, as a platform call that cannot be
// stopped; the others end at a cancellation with the wait's error.
class SlowCentral : public dfu::testing::ScriptedCentral {
  public:
    static constexpr double kNever = std::numeric_limits<double>::infinity();
    double answer_after_s = kNever;
    bool deaf = false;
    bool saw_cancellation = false;
    bool answered = false;             // the connect has returned a link
    std::function<void()> on_connect;  // at the start of every connect

    SlowCentral() {
        make_link = [](const BleDevice& d) {
            return std::make_unique<FakeLink>(d, nullptr, std::vector<std::string>{});
        };
    }
    asio::awaitable<std::unique_ptr<GattLink>> connect(const BleDevice& d, double t) override {
        if (on_connect) on_connect();
        if (deaf)
            co_await asio::this_coro::reset_cancellation_state(
                [](asio::cancellation_type) { return asio::cancellation_type::none; });
        hold_.emplace(co_await asio::this_coro::executor);
        hold_->expires_after(answer_after_s == kNever ? std::chrono::hours(24)
                                                      : scaled(answer_after_s));
        std::error_code ec;
        auto waiting = hold_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(waiting);
        if (ec) {
            const auto state = co_await asio::this_coro::cancellation_state;
            saw_cancellation = state.cancelled() != asio::cancellation_type::none;
            throw BleError("connect abandoned");
        }
        auto link = co_await ScriptedCentral::connect(d, t);
        answered = true;
        co_return link;
    }
    // Ends a connect that is still waiting (with an error; not a cancellation).
    void release() {
        if (hold_) hold_->cancel();
    }

  private:
    std::optional<asio::steady_timer> hold_;
};

// open_link with a timeout of 20 s on `c`: its outcome ("linked", or the error's kind and
// message), the protocol seconds it took, and whether the backend had answered by then. The
// test's io runs until everything the attempt left behind has ended (a connect that never
// answers is released once open_link has left).
struct BoundedOutcome {
    std::string outcome;
    ErrorCause cause = ErrorCause::none;
    double seconds = 0;
    bool answered_before = false;
    int attempts = 0;
    std::vector<int> waiting;  // the attempts told as still unanswered after a second
};

BoundedOutcome open_bounded(asio::io_context& io, SlowCentral& c, bool cancel_while_connecting) {
    BoundedOutcome out;
    asio::cancellation_signal cancel;
    if (cancel_while_connecting)
        c.on_connect = [&] {
            asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
        };
    auto attempt = [&]() -> asio::awaitable<void> {
        const double t0 = protocol_now();
        try {
            WaitingNote waiting = [&out](int attempt) { out.waiting.push_back(attempt); };
            auto link = co_await open_link(c, kBand, 20.0, &out.attempts, {}, waiting);
            out.outcome = link && link->connected() ? "linked" : "no link";
        } catch (...) {
            const ErrorValue v = error_value(std::current_exception());
            out.outcome = v.reason();
            out.cause = v.cause;
        }
        out.seconds = protocol_now() - t0;
        out.answered_before = c.answered;
        if (c.answer_after_s == SlowCentral::kNever) c.release();
    };
    auto run = attempt();
    asio::co_spawn(io, std::move(run), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.restart();
    io.run();
    return out;
}

TEST_F(ConnectRoad, EveryAttemptIsBoundedByItsTimeoutWhateverTheBackendDoes) {
    const std::string timeout =
        "BleError: 接続できませんでした (connect timeout): C4:7A:1E:05:22:0A";
    struct Case {
        const char* name;
        double answer_after_s;
        bool deaf, cancel;
        std::string outcome;
        bool cancelled_backend;    // the backend's connect saw the cancellation
        std::vector<int> waiting;  // told as still unanswered after a second
    } cases[] = {
        {"answers within a second", 0.5, false, false, "linked", false, {}},
        {"answers in time", 5, false, false, "linked", false, {1}},
        {"never answers, deaf", SlowCentral::kNever, true, false, timeout, false, {1}},
        {"never answers until cancelled", SlowCentral::kNever, false, false, timeout, true, {1}},
        // Later than the bound's floor of real time too (at this scale 0.5 s is 1000 s).
        {"link after the timeout, deaf", 3000, true, false, timeout, false, {1}},
        {"caller cancelled, link after it, deaf", 3000, true, true, "CancelledError", false, {}},
        {"caller cancelled", SlowCentral::kNever, false, true, "CancelledError", true, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        SlowCentral c;
        c.answer_after_s = k.answer_after_s;
        c.deaf = k.deaf;
        const auto got = open_bounded(io, c, k.cancel);
        EXPECT_EQ(got.outcome, k.outcome);
        EXPECT_EQ(got.attempts, 1);  // a timeout is not retried
        EXPECT_EQ(c.saw_cancellation, k.cancelled_backend);
        EXPECT_EQ(got.waiting, k.waiting);
        if (k.outcome == timeout) {
            EXPECT_GE(got.seconds, 20.0);
            EXPECT_EQ(got.cause, ErrorCause::connect_timeout);  // the hint to power-cycle
        }
        if (k.outcome == "linked") continue;
        // Left before the backend answered; a link that came afterwards was disconnected.
        EXPECT_FALSE(got.answered_before);
        EXPECT_EQ(c.answered, k.answer_after_s != SlowCentral::kNever);
        for (const auto& rec : c.links) {
            EXPECT_FALSE(rec->connected);
            EXPECT_EQ(rec->disconnects, 1);
        }
    }
}

}  // namespace connect_road_test
}  // namespace slm::ble
