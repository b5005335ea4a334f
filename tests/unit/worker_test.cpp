// The background worker: cancellation, done callbacks and the order of its shutdown.
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "slm_updater/ble/sim/sim_central.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/monitor/commands.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

namespace slm {
namespace worker_test {

using ble::GattLink;

// A peripheral that counts how often its connection was closed.
struct Probe : ble::sim::SimPeripheral {
    explicit Probe(std::string addr) : address(std::move(addr)) {}
    std::optional<ble::Advertisement> advertisement() override {
        ble::Advertisement a;
        a.device = {"Probe", address};
        a.rssi = -50;
        return a;
    }
    std::shared_ptr<ble::sim::SimGattSession> accept(const std::string&) override {
        struct Session : ble::sim::SimGattSession {
            Probe* p;
            explicit Session(Probe* probe) : p(probe) {}
            std::vector<ble::Characteristic> characteristics() const override { return {}; }
            asio::awaitable<void> on_write(const ble::Characteristic&, ble::Bytes, bool) override {
                co_return;
            }
            asio::awaitable<void> on_subscribe(const ble::Characteristic&, bool) override {
                co_return;
            }
            void on_disconnect() override { ++p->disconnects; }
        };
        ++connects;
        return std::make_shared<Session>(this);
    }
    std::string address;
    std::atomic<int> connects{0}, disconnects{0};
};

bool wait_for(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_time_scale(0.001);
        world = std::make_shared<ble::sim::SimWorld>();
        central = std::make_shared<ble::sim::SimCentral>(world);
    }
    std::shared_ptr<Probe> add_probe(const std::string& addr) {
        auto p = std::make_shared<Probe>(addr);
        world->add(p);
        return p;
    }
    // An operation holding a link to `p` for `hold_s` protocol seconds.
    static TaskHandle hold_link(AsyncWorker& w, ble::sim::SimCentral& c, Probe& p, double hold_s,
                                std::atomic<bool>& inside, std::atomic<bool>& unwound) {
        return w.submit([&c, &p, hold_s, &inside, &unwound]() -> asio::awaitable<void> {
            struct Guard {
                std::atomic<bool>& flag;
                ~Guard() { flag = true; }
            } guard{unwound};
            // A named device: GCC 12 mishandles brace temporaries inside co_await.
            const ble::BleDevice dev{"Probe", p.address};
            co_await ble::with_link(c, dev, 5.0, [&](GattLink&) -> asio::awaitable<void> {
                inside = true;
                co_await sleep_for(hold_s);
            });
        });
    }

    std::shared_ptr<ble::sim::SimWorld> world;
    std::shared_ptr<ble::sim::SimCentral> central;
};

using WorkerCancel = WorkerTest;

TEST_F(WorkerCancel, UnwindsScopesClosesLinkAndGivesEmptyCancelledError) {
    auto probe = add_probe("00:00:00:00:00:01");
    AsyncWorker w;
    std::atomic<bool> inside{false}, unwound{false};
    TaskHandle h = hold_link(w, *central, *probe, 3600, inside, unwound);
    ASSERT_TRUE(wait_for([&] { return inside.load(); }));
    EXPECT_FALSE(h.done());
    h.cancel();
    ASSERT_TRUE(wait_for([&] { return h.done(); }));
    EXPECT_TRUE(unwound);
    EXPECT_EQ(probe->connects, 1);
    EXPECT_EQ(probe->disconnects, 1);
    const auto t = h.error();
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->cancelled());
    EXPECT_EQ(t->kind, ErrorKind::cancelled);
    EXPECT_EQ(t->message, "");
    EXPECT_EQ(t->reason(), "CancelledError");
    h.cancel();  // after the end: nothing happens
    w.shutdown(1.0);
}

using WorkerCallbacks = WorkerTest;

TEST_F(WorkerCallbacks, RunOnWorkerThreadOnceOrAtOnceWhenDone) {
    AsyncWorker w;
    std::promise<void> gate;
    auto gate_f = gate.get_future().share();
    TaskHandle h = w.submit([gate_f]() -> asio::awaitable<int> {
        gate_f.wait();
        co_await sleep_for(0.01);
        co_return 7;
    });
    std::atomic<int> calls{0};
    std::atomic<bool> on_worker{false};
    h.add_done_callback([&](const TaskHandle& d) {
        on_worker = w.on_worker_thread() && d.done();
        ++calls;
    });
    gate.set_value();
    ASSERT_TRUE(wait_for([&] { return calls.load() == 1; }));
    EXPECT_TRUE(on_worker);
    EXPECT_EQ(h.result<int>(), 7);

    std::thread::id ran_on;
    h.add_done_callback([&](const TaskHandle&) { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(calls, 1);
    w.shutdown(1.0);
}

// A front end blocks on a handle from any thread: `wait_for` gives up while the operation
// runs, and `wait` returns only after the done callbacks of its end have run, whether it
// returned or was cancelled.
TEST_F(WorkerCallbacks, WaitReturnsAfterTheEndAndItsCallbacks) {
    AsyncWorker w;
    TaskHandle h = w.submit([]() -> asio::awaitable<void> { co_await sleep_for(1e9); });
    std::atomic<bool> callback_ended{false};
    h.add_done_callback([&](const TaskHandle&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        callback_ended = true;
    });
    EXPECT_FALSE(h.wait_for(std::chrono::milliseconds(5)));
    std::atomic<int> saw_callback{0};
    std::thread other([&] {
        h.wait();
        saw_callback += callback_ended ? 1 : 0;
    });
    h.cancel();
    h.wait();
    saw_callback += callback_ended ? 1 : 0;
    other.join();
    EXPECT_EQ(saw_callback, 2);
    EXPECT_EQ(h.error().value_or(ErrorValue{}).kind, ErrorKind::cancelled);

    TaskHandle quick = w.submit([]() -> asio::awaitable<int> { co_return 7; });
    quick.wait();
    EXPECT_EQ(quick.result<int>(), 7);
    EXPECT_TRUE(quick.wait_for(std::chrono::milliseconds(0)));  // ended: at once
    w.shutdown(1.0);
}

// An operation's error reaches other threads as a value made on the worker: kind, message,
// the package refusal, and what the submitter's converter adds; result() on the reading
// thread throws an exception of its own made from that value.
TEST_F(WorkerCallbacks, ErrorsCrossAsValuesMadeOnTheWorker) {
    AsyncWorker w;
    TaskHandle h = w.submit([]() -> asio::awaitable<void> {
        co_await sleep_for(0.001);
        throw BleError("接続できませんでした");
    });
    static std::thread::id converted_on;
    TaskHandle r = w.submit(
        []() -> asio::awaitable<int> {
            co_await sleep_for(0.001);
            throw DfuError("DFU エラー", DfuResult{0x04, 0x0B, 0x06});
        },
        [](std::exception_ptr e) {
            converted_on = std::this_thread::get_id();
            ErrorValue v = error_value(e);
            v.hint = "hint";
            return v;
        });
    std::atomic<bool> callback_saw_value{false};
    r.add_done_callback([&](const TaskHandle& d) { callback_saw_value = d.error().has_value(); });
    ASSERT_TRUE(wait_for([&] { return h.done() && r.done(); }));
    ErrorValue ble_failed, dfu_failed;
    ble_failed.kind = ErrorKind::ble;
    ble_failed.message = "接続できませんでした";
    dfu_failed.kind = ErrorKind::dfu;
    dfu_failed.message = "DFU エラー";
    dfu_failed.dfu_result = DfuResult{0x04, 0x0B, 0x06};
    dfu_failed.hint = "hint";
    EXPECT_EQ(h.error(), ble_failed);
    EXPECT_EQ(r.error(), dfu_failed);
    EXPECT_NE(converted_on, std::this_thread::get_id());
    EXPECT_TRUE(callback_saw_value);
    try {
        h.get();
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ble);
        EXPECT_STREQ(e.what(), "接続できませんでした");
        EXPECT_EQ(error_value(std::current_exception()).reason(), "BleError: 接続できませんでした");
    }
    w.shutdown(1.0);
}

// Every kind reaches the operator's reason text under its one name; a cause and an image
// cross with it.
TEST(ErrorValues, EachKindKeepsItsName) {
    struct Case {
        std::exception_ptr e;
        ErrorKind kind;
        std::string reason;
    };
    const Case table[] = {
        {std::make_exception_ptr(CancelledError()), ErrorKind::cancelled, "CancelledError"},
        {std::make_exception_ptr(BleError("x")), ErrorKind::ble, "BleError: x"},
        {std::make_exception_ptr(DfuError("x")), ErrorKind::dfu, "DfuError: x"},
        {std::make_exception_ptr(monitor::CommandError("x")), ErrorKind::command,
         "CommandError: x"},
        {std::make_exception_ptr(Error("x")), ErrorKind::runtime, "RuntimeError: x"},
        {std::make_exception_ptr(std::runtime_error("x")), ErrorKind::runtime, "RuntimeError: x"},
        {std::make_exception_ptr(42), ErrorKind::runtime, "RuntimeError: unknown error"},
        {std::make_exception_ptr(std::system_error(asio::error::operation_aborted)),
         ErrorKind::cancelled, "CancelledError"},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error), "x")),
         ErrorKind::system,
         "SystemError: x: " + std::make_error_code(std::errc::io_error).message()},
        {nullptr, ErrorKind::none, ""},
    };
    for (const auto& c : table) {
        const ErrorValue v = error_value(c.e);
        EXPECT_EQ(v.kind, c.kind) << c.reason;
        EXPECT_EQ(v.reason(), c.reason);
        EXPECT_EQ(std::string(kind_name(c.kind)) + (v.message.empty() ? "" : ": " + v.message),
                  c.reason);
        EXPECT_EQ(v.message_or_kind(), v.message.empty() ? kind_name(c.kind) : v.message);
    }
    BleError held("held", ErrorCause::held_elsewhere);
    held.set_image("SD");
    const ErrorValue v = error_value(std::make_exception_ptr(held));
    EXPECT_EQ(v.cause, ErrorCause::held_elsewhere);
    EXPECT_EQ(v.image, "SD");
    const TaskFailed again(v);
    EXPECT_EQ(again.kind(), ErrorKind::ble);
    EXPECT_EQ(again.cause(), ErrorCause::held_elsewhere);
    EXPECT_EQ(again.image(), "SD");
}

using WorkerShutdown = WorkerTest;

TEST_F(WorkerShutdown, LetsOperationsEndThenCancelsTheRestAndDisconnects) {
    auto quick = add_probe("00:00:00:00:00:01");
    auto stuck = add_probe("00:00:00:00:00:02");
    AsyncWorker w(WorkerLimits{1.0, 0.5});
    std::atomic<bool> in_q{false}, in_s{false}, unwound_q{false}, unwound_s{false};
    // Ends by itself well within the drain wait (20 protocol seconds = 20 ms here).
    TaskHandle q = hold_link(w, *central, *quick, 20, in_q, unwound_q);
    TaskHandle s = hold_link(w, *central, *stuck, 3600, in_s, unwound_s);
    ASSERT_TRUE(wait_for([&] { return in_q && in_s; }));
    w.shutdown(3.0);
    ASSERT_TRUE(q.done());
    ASSERT_TRUE(s.done());
    EXPECT_EQ(q.error(), std::nullopt);  // not cancelled: it got to finish
    ASSERT_TRUE(s.error());
    EXPECT_TRUE(s.error()->cancelled());
    EXPECT_EQ(quick->disconnects, 1);
    EXPECT_EQ(stuck->disconnects, 1);
    EXPECT_TRUE(unwound_q && unwound_s);
}

// What the loop still holds when it stops (here a wait that never completed) is destroyed with
// the AsyncWorker, on the thread that destroys it: never later on the worker's own thread, where
// it would race with the program's end.
TEST_F(WorkerShutdown, WhatTheLoopStillHoldsGoesWithTheWorkerOnItsOwnersThread) {
    struct Held {
        explicit Held(std::atomic<std::thread::id>& w) : where(w) {}
        ~Held() { where = std::this_thread::get_id(); }
        std::atomic<std::thread::id>& where;
    };
    std::atomic<std::thread::id> where{};
    for (int round = 0; round < 50; ++round) {
        where = std::thread::id{};
        auto w = std::make_unique<AsyncWorker>(WorkerLimits{0.05, 0.05});
        std::optional<asio::steady_timer> timer;
        timer.emplace(w->executor(), std::chrono::hours(1));
        w->submit([&]() -> asio::awaitable<void> {
             timer->async_wait([held = std::make_shared<Held>(where)](auto) {});
             co_return;
         }).wait();
        w->shutdown(30.0);
        timer.reset();  // its wait is given up: the handler is queued on a loop that has stopped
        EXPECT_EQ(where.load(), std::thread::id{}) << "round " << round;
        w.reset();
        ASSERT_EQ(where.load(), std::this_thread::get_id()) << "round " << round;
    }
}

TEST_F(WorkerShutdown, ReturnsWhileAnOperationHoldsTheThread) {
    auto w = std::make_unique<AsyncWorker>(WorkerLimits{0.05, 0.05});
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    TaskHandle h = w->submit([&]() -> asio::awaitable<void> {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
        co_return;
    });
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return entered; });
    }
    w->shutdown(0.1);  // gives up waiting; the thread stays with the operation
    EXPECT_FALSE(h.done());
    w.reset();  // abandoning never blocks
    {
        std::lock_guard lk(mu);
        released = true;
        cv.notify_all();
    }
    ASSERT_TRUE(wait_for([&] { return h.done(); }));
}

}  // namespace worker_test
}  // namespace slm
