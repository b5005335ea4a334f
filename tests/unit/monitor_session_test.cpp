// The monitor session against a scripted link: status texts in order, the command queue
// written through the open link, the stop flag, link loss, a missing characteristic, and the
// closing steps on every road out (cancellation included).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/monitor/session.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

namespace monitor_session_test {

using namespace slm;
using namespace slm::monitor;
using ble::Bytes;
using Texts = std::vector<std::string>;

Bytes b(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The band side of the scripted link; the test sets it up and reads what happened. Touched
// only on the worker thread while a session runs.
struct Script {
    bool has_tx = true, has_rx = true, refuse_connect = false;
    // Only the scripts change this: disconnect() leaves it as it is, so false stands for a link
    // lost from the band's side.
    bool connected = true;
    std::string fail_write;  // a write of these bytes fails
    // Called at every `connected` test (with its count) and after every write (with its index).
    std::function<void(Script&, int)> on_poll, after_write;
    std::vector<std::string> events;  // "subscribe", "write +a& nr", "unsubscribe", "disconnect"
    // Filled by subscribe, so a script may call it from a poll made after that, as the test
    // without RX does on its first poll.
    ble::NotifyFn notify;
    // The two callbacks count differently: on_poll gets a count that starts at 1, after_write an
    // index that starts at 0.
    int polls = 0, writes = 0;
};

// Two different handles, so that the link can tell which characteristic it was handed and mark a
// wrong one in the event text.
constexpr std::uint16_t kTx = 0x12, kRx = 0x10;

class ScriptedLink : public ble::GattLink {
  public:
    ScriptedLink(std::shared_ptr<Script> s, ble::BleDevice d)
        : s_(std::move(s)), d_(std::move(d)) {}
    std::optional<ble::Characteristic> characteristic(std::string_view uuid) const override {
        if (uuid == config::NUS_TX_UUID && s_->has_tx)
            return ble::Characteristic{std::string(uuid), kTx};
        if (uuid == config::NUS_RX_UUID && s_->has_rx)
            return ble::Characteristic{std::string(uuid), kRx};
        return std::nullopt;
    }
    asio::awaitable<void> write(const ble::Characteristic& c, std::span<const std::uint8_t> data,
                                bool with_response) override {
        co_await sleep_for(0.001);
        const std::string text(data.begin(), data.end());
        // The event is recorded before a scripted failure is thrown, so a failed write shows up in
        // the list as well. A wrong characteristic adds "(not rx)", which makes an exact
        // comparison of the events fail.
        s_->events.push_back("write " + text + (with_response ? " wr" : " nr") +
                             (c.handle == kRx ? "" : " (not rx)"));
        // A failed write uses up an index too, but after_write is not called for it.
        const int i = s_->writes++;
        if (text == s_->fail_write) throw BleError("GATT write failed");
        if (s_->after_write) s_->after_write(*s_, i);
    }
    asio::awaitable<void> subscribe(const ble::Characteristic& c, ble::NotifyFn fn) override {
        co_await sleep_for(0.001);
        s_->events.push_back(c.handle == kTx ? "subscribe" : "subscribe (not tx)");
        s_->notify = std::move(fn);
    }
    asio::awaitable<void> unsubscribe(const ble::Characteristic&) override {
        // Recorded before the throw: after a link loss the test can still see that this step was
        // tried, and the session has to carry on past the error.
        s_->events.push_back("unsubscribe");
        if (!s_->connected) throw BleError("not connected");
        co_return;
    }
    std::optional<int> mtu() const override { return 247; }
    bool connected() const override {
        // The callback runs before the state is returned, so a script that clears `connected` ends
        // the link in this same poll. The count moves only while a callback is set.
        if (s_->on_poll) s_->on_poll(*s_, ++s_->polls);
        return s_->connected;
    }
    asio::awaitable<void> disconnect() override {
        // Repeated calls in a row leave one entry, so the tests do not depend on how often the
        // session closes the link.
        if (s_->events.empty() || s_->events.back() != "disconnect")
            s_->events.push_back("disconnect");
        co_return;
    }
    const ble::BleDevice& device() const override { return d_; }

  private:
    std::shared_ptr<Script> s_;
    ble::BleDevice d_;
};

class ScriptedCentral : public ble::Central {
  public:
    explicit ScriptedCentral(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    asio::awaitable<std::vector<ble::Advertisement>> discover(double) override {
        co_return std::vector<ble::Advertisement>{};
    }
    asio::awaitable<std::unique_ptr<ble::GattLink>> connect(const ble::BleDevice& d,
                                                            double) override {
        co_await sleep_for(0.001);
        // A refusal leaves no "connect" event, and no link exists that would need closing.
        if (s_->refuse_connect)
            throw BleError("接続できませんでした (connect timeout): " + d.address);
        s_->events.push_back("connect");
        co_return std::make_unique<ScriptedLink>(s_, d);
    }
    std::string describe() const override { return "scripted"; }

  private:
    std::shared_ptr<Script> s_;
};

class MonitorSession : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { set_time_scale(0.001); }

    // Runs one session to its end; gives its error (nullopt on success).
    std::optional<ErrorValue> run(ble::BleDevice dev = {"Q7K-05-M220", "C4:7A:1E:05:22:0A"}) {
        ScriptedCentral central(script);
        AsyncWorker worker;
        auto on_packet = [this](const SensorPacket& merged, const std::string&,
                                const std::vector<SensorPacket>&) {
            // The lock is needed because the callbacks run on the worker thread while the cancel
            // loop below reads `status` on the test thread.
            std::lock_guard lk(mu);
            merged_seen.push_back(merged);
        };
        auto on_status = [this](const monitor::SessionStatus& s) {
            std::lock_guard lk(mu);
            status.push_back(s.text());
            events.push_back(s.event());
        };
        // The session gets references to the local central and callbacks. They stay alive long
        // enough because this method waits for the task to end before it returns.
        TaskHandle h = worker.submit([&] {
            return monitor::monitor(central, dev, on_packet, on_status, stop, 20.0, queue);
        });
        if (cancel_after_subscribe) {
            while (!h.done()) {
                {
                    std::lock_guard lk(mu);
                    // Two status texts mean that the session has reached receiving. The lock is
                    // released before the sleep, or on_status would be held up; done() ends the
                    // loop if the session fails earlier.
                    if (status.size() >= 2) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            h.cancel();
        }
        h.wait();
        // The session is over once h.wait() returns, so the tests can read the collected fields
        // without the lock.
        worker.shutdown(2.0);
        if (!h.error()) end = h.result<monitor::SessionEnd>();
        return h.error();
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
    std::shared_ptr<CommandQueue> queue = std::make_shared<CommandQueue>();
    bool cancel_after_subscribe = false;
    std::mutex mu;
    Texts status;
    std::vector<monitor::SessionEvent> events;  // of each status text
    std::optional<monitor::SessionEnd> end;     // of a session that ended without error
    std::vector<SensorPacket> merged_seen;
};

const std::string kConnecting = "接続中: Q7K-05-M220 …";
const std::string kReceiving = "接続しました。データ受信中 …";
const std::string kClosed = "切断しました。";

// A stop set beforehand does not skip the connection: the session still connects and subscribes,
// then closes by its normal steps and reports `stopped`.
TEST_F(MonitorSession, StopAlreadySetSubscribesThenClosesAtOnce) {
    stop->set();
    // A null queue is a valid argument; the session then runs without commands.
    queue.reset();
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(status, (Texts{kConnecting, kReceiving, kClosed}));
    EXPECT_EQ(events, (std::vector<SessionEvent>{SessionEvent::connecting, SessionEvent::receiving,
                                                 SessionEvent::disconnected}));
    EXPECT_EQ(end, SessionEnd::stopped);
    EXPECT_EQ(script->events, (Texts{"connect", "subscribe", "unsubscribe", "disconnect"}));
    EXPECT_EQ(script->polls, 0);
}

TEST_F(MonitorSession, QueuedCommandsAreWrittenInOrderAfterSubscribing) {
    queue->put(b("+vib+on&"));
    queue->put(b("+bad&"));
    queue->put(b("+rate+\xC8&"));
    script->fail_write = "+bad&";
    script->after_write = [this](Script&, int i) {
        // Index 2 is the third write, since the failed one took index 1. Stopping there leaves the
        // queue empty, so no text about discarded commands follows.
        if (i == 2) stop->set();
    };
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(status, (Texts{kConnecting, kReceiving, "コマンド送信完了: +vib+on&",
                             "コマンド送信失敗: +bad&: GATT write failed",
                             "コマンド送信完了: +rate+\xEF\xBF\xBD&", kClosed}));
    EXPECT_EQ(events, (std::vector<SessionEvent>{
                          SessionEvent::connecting, SessionEvent::receiving,
                          SessionEvent::command_written, SessionEvent::command_failed,
                          SessionEvent::command_written, SessionEvent::disconnected}));
    // The link gets the raw byte 0xC8; the replacement character appears in the status text alone.
    EXPECT_EQ(script->events, (Texts{"connect", "subscribe", "write +vib+on& nr", "write +bad& nr",
                                     "write +rate+\xC8& nr", "unsubscribe", "disconnect"}));
    EXPECT_EQ(queue->size(), 0u);
}

TEST_F(MonitorSession, WithoutRxReceivesAndDiscardsTheQueue) {
    script->has_rx = false;
    queue->put(b("+vib+on&"));
    queue->put(b("+vib+off&"));
    script->on_poll = [this](Script& s, int n) {
        // A packet delivered on the first poll shows that data still flows without RX; the stop
        // comes later, on poll 3.
        if (n == 1) s.notify(kTx, b("+p+1+2&"));
        if (n == 3) stop->set();
    };
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(status, (Texts{kConnecting, kReceiving, "コマンド 2 件は未送信のまま破棄されました",
                             kClosed}));
    ASSERT_EQ(merged_seen.size(), 1u);
    EXPECT_EQ(merged_seen[0].section("p")->size(), 2u);
    EXPECT_EQ(script->writes, 0);
}

TEST_F(MonitorSession, LinkLossEndsInOrder) {
    queue->put(b("+vib+on&"));
    script->has_rx = false;  // the command stays queued, then is counted
    script->on_poll = [](Script& s, int n) {
        if (n == 2) s.connected = false;  // the band was switched off
    };
    // An empty name is shown as it is, hence the two spaces in the first text; the address does
    // not take its place.
    EXPECT_EQ(run({"", "C4:7A:1E:05:22:0A"}), std::nullopt);
    EXPECT_EQ(status, (Texts{"接続中:  …", kReceiving, "コマンド送信不可: 接続が切れました。",
                             "コマンド 1 件は未送信のまま破棄されました", kClosed}));
    EXPECT_EQ(events,
              (std::vector<SessionEvent>{SessionEvent::connecting, SessionEvent::receiving,
                                         SessionEvent::link_lost, SessionEvent::commands_discarded,
                                         SessionEvent::disconnected}));
    EXPECT_EQ(end, SessionEnd::link_lost);
    // "unsubscribe" is listed although it throws on the lost link; the session still goes on to
    // disconnect and ends without an error.
    EXPECT_EQ(script->events, (Texts{"connect", "subscribe", "unsubscribe", "disconnect"}));
}

TEST_F(MonitorSession, MissingTxFailsAfterConnectingAndCloses) {
    script->has_tx = false;
    queue->put(b("+vib+on&"));
    const auto err = run();
    ASSERT_TRUE(err);
    EXPECT_EQ(
        err->message,
        "このデバイスに NUS(データ送信)特性がありません。Solmara(アプリ動作中)を選んでください。");
    // The failure comes back as the error alone: no closing text follows, although the link is
    // disconnected.
    EXPECT_EQ(status, (Texts{kConnecting}));
    EXPECT_EQ(script->events, (Texts{"connect", "disconnect"}));
    EXPECT_EQ(queue->size(), 1u);  // neither written nor reported: the owner drops it
}

TEST_F(MonitorSession, ConnectFailureReportsNothingElse) {
    script->refuse_connect = true;
    const auto err = run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, ErrorKind::ble);
    EXPECT_EQ(status, (Texts{kConnecting}));
}

TEST_F(MonitorSession, CancellationStillUnsubscribesAndDisconnects) {
    cancel_after_subscribe = true;
    queue->put(b("+x&"));
    // Without RX the command cannot leave the queue, so the cancellation is sure to find it there.
    script->has_rx = false;
    const auto err = run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, ErrorKind::cancelled);
    // A cancelled session reports the commands it drops, but gives no closing text after them.
    EXPECT_EQ(status,
              (Texts{kConnecting, kReceiving, "コマンド 1 件は未送信のまま破棄されました"}));
    ASSERT_GE(script->events.size(), 2u);
    EXPECT_EQ(script->events[script->events.size() - 2], "unsubscribe");
    EXPECT_EQ(script->events.back(), "disconnect");
}

// The owner's log takes the reports about commands: told by their event, and each such text
// begins with "コマンド" as the operator reads it, and no other does.
TEST(MonitorSessionStatus, ReportsAboutCommandsAreToldByTheirEvent) {
    // The check runs both ways over these statuses. link_lost counts as a report about commands,
    // because its text begins with the same word; receiving and disconnected must not.
    const SessionStatus all[] = {
        SessionStatus::connecting("Q7K-05-M220"),
        SessionStatus::receiving(),
        SessionStatus::command_written(b("+vib+on&")),
        SessionStatus::command_failed(b("+vib+on&"), "GATT write failed"),
        SessionStatus::link_lost(),
        SessionStatus::commands_discarded(3),
        SessionStatus::disconnected(),
    };
    for (const auto& s : all)
        EXPECT_EQ(s.concerns_commands(), s.text().starts_with("コマンド")) << s.text();
    EXPECT_EQ(SessionStatus::commands_discarded(3).text(),
              "コマンド 3 件は未送信のまま破棄されました");
}

}  // namespace monitor_session_test
