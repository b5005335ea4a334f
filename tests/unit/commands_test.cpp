// Commands to the band: the wire form, the one-shot exchanges against a scripted link, the
// simulated band's interpreter, and both exchanges against the simulated band on a worker.
#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "dfu_test_fakes.hpp"
#include "slm_updater/ble/sim/band_commands.hpp"
#include "slm_updater/ble/sim/config_json.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/monitor/commands.hpp"
#include "slm_updater/worker.hpp"

namespace commands_test {

using namespace slm;
using namespace slm::monitor;
using ble::Bytes;
using dfu::testing::FakeLink;
using dfu::testing::run_on;
using dfu::testing::ScriptedCentral;
namespace cfg = slm::config;

// Text and bytes are converted one to one. The lambdas further down that name their Script
// parameter s hide the function s within their bodies.
Bytes b(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
std::string s(const Bytes& v) {
    return std::string(v.begin(), v.end());
}

// ---- the wire form ---------------------------------------------------------------------------

TEST(CommandWire, BuildsTheBandsCommands) {
    // A command is '+', a name, an optional '+' with an argument, and a closing '&'. Numbers and
    // their decimal text must give the same bytes.
    EXPECT_EQ(s(vib_command("on")), "+vib+on&");
    EXPECT_EQ(s(vib_command("off")), "+vib+off&");
    EXPECT_EQ(s(vib_command(500)), "+vib+500&");
    EXPECT_EQ(s(vib_command("60000")), "+vib+60000&");
    EXPECT_EQ(s(vib_command("0001")), "+vib+1&");  // canonical decimal on the wire
    EXPECT_EQ(s(rate_command("30")), "+rate+30&");
    // One byte each for the two '+' and the '&', four for "rate" and two for "30" make nine.
    EXPECT_EQ(rate_command(30).size(), 9u);
    EXPECT_EQ(s(rate_command(10)), "+rate+10&");
    EXPECT_EQ(s(rate_command("100")), "+rate+100&");
    EXPECT_EQ(s(off_command()), "+off&");
    EXPECT_EQ(s(make_command("vib", "on")), "+vib+on&");
}

// A vibration value is on, off or 1 to 60000, and a rate is 10 to 100. The text must match as a
// whole, so signs, spaces and exponents fail. '+' and '&' are refused because they delimit
// commands: "on&+off" would otherwise go out as two. The twenty-digit value exceeds 64 bits and
// must be refused rather than wrap into the range.
TEST(CommandWire, RefusesValuesAndTextThatAreNotOneCommand) {
    const std::vector<std::string> bad_vib = {
        "",
        "0",
        "60001",
        "-5",
        "+5",
        "5 ",
        " 5",
        "on&",
        "on&+off",
        "on\n",
        "ON",
        "1e3",
        "99999999999999999999",
        "\xEF\xBC\x91"  // full-width 1
    };
    for (const auto& v : bad_vib) EXPECT_THROW(vib_command(v), CommandError) << v;
    EXPECT_THROW(vib_command(0), CommandError);
    EXPECT_THROW(vib_command(60001), CommandError);
    for (std::string v : {"", "9", "101", "0x1e", "30&+off", "30&", "3 0", "30.0", "-30"})
        EXPECT_THROW(rate_command(v), CommandError) << v;
    EXPECT_THROW(rate_command(9), CommandError);
    EXPECT_THROW(rate_command(101), CommandError);
    EXPECT_THROW(make_command("vib", "on+off"), CommandError);
    EXPECT_THROW(make_command("vib&+off", ""), CommandError);
    EXPECT_THROW(make_command("", "on"), CommandError);
    // The length is given because a plain literal would end at the NUL and leave just "o".
    EXPECT_THROW(make_command("vib", std::string("o\0n", 3)), CommandError);

    // The message names what is accepted and shows the given text as valid UTF-8.
    try {
        rate_command(std::string("5\xff"));
        FAIL();
    } catch (const CommandError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("10〜100"), std::string::npos) << m;
        EXPECT_EQ(m.find('\xff'), std::string::npos);
        EXPECT_EQ(e.kind(), ErrorKind::command);
        // The reason puts the type name before the message; "CommandError: " is 14 characters
        // long.
        EXPECT_EQ(error_value(std::make_exception_ptr(e)).reason().substr(0, 14), "CommandError: ");
    }
}

// Exactly one frame may be present, with a non-empty name and at most one argument, itself
// non-empty. Bytes after the '&', spaces and non-ASCII characters are refused too.
TEST(CommandWire, CheckCommandAcceptsExactlyOneCommand) {
    for (std::string ok : {"+off&", "+vib+on&", "+rate+30&", "+vib+2000&"})
        EXPECT_NO_THROW(check_command(b(ok))) << ok;
    for (std::string bad : {"", "+&", "off&", "+off", "+vib+on&+off&", "+vib+on+x&", "+vib++&",
                            "+vib+on&\n", "+vib on&", "+vib+\xc3\xa9&", "++off&"})
        EXPECT_THROW(check_command(b(bad)), CommandError) << bad;
}

// ---- the exchanges against a scripted link ---------------------------------------------------

// What the scripted band does with one connection.
struct Script {
    // The defaults describe a band that accepts the command and stays silent, so a test sets only
    // what differs.
    bool has_rx = true, has_tx = true;
    bool fail_subscribe = false, fail_write = false;
    // Acted on by the fixture's script(), not by BandLink, since no link comes into being.
    bool refuse_connect = false;
    // TX notifications sent this many protocol seconds after the RX write.
    std::vector<std::pair<double, std::string>> replies;
    bool drop_after_write = false;   // the band breaks the link once the write is out
    bool disconnect_throws = false;  // closing the link fails
};

// A band's NUS over a scripted link: records the writes (FakeLink), answers on TX on a
// schedule, and can break the link or fail to close.
class BandLink : public FakeLink {
  public:
    // The base is built before sc_ takes the script by move, so uuids() still reads it in full.
    // The body must use sc_, as sc has been moved from by then.
    BandLink(ble::BleDevice dev, Script sc)
        : FakeLink(std::move(dev), nullptr, uuids(sc)), sc_(std::move(sc)) {
        if (sc_.fail_write) fail_writes_to = std::string(cfg::NUS_RX_UUID);
        if (sc_.fail_subscribe) fail_subscribe_to = std::string(cfg::NUS_TX_UUID);
    }

    asio::awaitable<void> write(const ble::Characteristic& c, std::span<const std::uint8_t> data,
                                bool with_response) override {
        // The base write comes first: if it throws, no reply is scheduled and no drop takes place.
        co_await FakeLink::write(c, data, with_response);
        auto ex = co_await asio::this_coro::executor;
        const auto tx = characteristic(cfg::NUS_TX_UUID);
        for (const auto& [delay, text] : sc_.replies) {
            // The reply captures copies instead of this, because it may come due after the
            // exchange has given up the link.
            auto later = [r = rec, h = tx ? tx->handle : 0, delay,
                          v = b(text)]() -> asio::awaitable<void> {
                co_await sleep_for(delay);
                auto it = r->subs.find(h);
                // Checked after the wait, since the link may have closed or the subscription ended
                // meanwhile. This is how a reply due after the listening window goes nowhere.
                if (r->connected && it != r->subs.end()) {
                    // The callback is copied before the call, so it stays valid even if the call
                    // changes the subscriptions.
                    auto fn = it->second;
                    fn(h, v);
                }
            };
            // The lambda itself is passed, not the result of calling it, so asio keeps its
            // captures alive while the coroutine runs. The local object is gone at the end of this
            // loop pass.
            asio::co_spawn(ex, std::move(later), asio::detached);
        }
        if (sc_.drop_after_write) {
            // The record is changed directly, without disconnect(), so the exchange's own closing
            // is still the only one counted.
            rec->connected = false;
            rec->subs.clear();
        }
    }

    asio::awaitable<void> disconnect() override {
        // The base closes and counts first, so the record shows the attempt even when the error
        // below is thrown.
        co_await FakeLink::disconnect();
        if (sc_.disconnect_throws) throw BleError("close failed");
    }

  private:
    // Static because it runs while the base's arguments are evaluated, before this object's
    // members exist.
    static std::vector<std::string> uuids(const Script& sc) {
        std::vector<std::string> u;
        if (sc.has_rx) u.emplace_back(cfg::NUS_RX_UUID);
        if (sc.has_tx) u.emplace_back(cfg::NUS_TX_UUID);
        return u;
    }
    Script sc_;
};

const ble::BleDevice kBand{"Q7K-05-M220", "C4:7A:1E:05:22:0A"};
const std::string kConnecting = "接続してコマンドを送信中 …";
const std::string kSent = "コマンドを送信しました。";
const std::string kOffConnecting = "接続して終了コマンドを送信中 …";
const std::string kOffOk = "終了コマンドを送信しました。Solmara の電源が切れます。";
const std::string kOffEcho = "デバイスからエコーが返りました（旧ファームの可能性）。";
// This one arrives as the text of a RuntimeError, not as a status line.
const std::string kNoRx = "NUS(RX)特性が見つかりません。Solmara(アプリ動作中)を選んでください。";

class CommandExchange : public ::testing::Test {
  protected:
    // The time scale is set through a free function and outlives the fixture, so TearDown must put
    // 1.0 back for the tests that follow.
    void SetUp() override { set_time_scale(0.001); }
    void TearDown() override { set_time_scale(1.0); }

    void script(Script sc) {
        if (sc.refuse_connect) return;  // no make_link: every connect fails
        // The script is captured by value because the connect happens later, when the caller's
        // object may be gone.
        central.make_link = [sc](const ble::BleDevice& d) {
            return std::make_unique<BandLink>(d, sc);
        };
    }
    StatusFn status() {
        return [this](const std::string& t) { statuses.push_back(t); };
    }
    // The exchange's result, or "error <kind>: <message>".
    std::string shutdown() {
        try {
            return std::string(
                shutdown_result_name(run_on(io, send_shutdown(central, kBand, status(), 15.0))));
        } catch (...) {
            return "error " + error_value(std::current_exception()).reason();
        }
    }
    std::string command(Bytes data) {
        try {
            run_on(io, send_command(central, kBand, std::move(data), status(), 15.0));
            return "ok";
        } catch (...) {
            return "error " + error_value(std::current_exception()).reason();
        }
    }

    asio::io_context io;
    ScriptedCentral central;
    // Status texts in the order they were reported; the tests compare the whole list, so an extra
    // or missing one fails.
    std::vector<std::string> statuses;
};

// Once the write is out, nothing turns into an error: a dropped link, a failing close and a
// missing or refused TX all end as off_ok. Only an echo heard within the window changes the
// result, and TX serves solely to hear it.
TEST_F(CommandExchange, ShutdownOutcomes) {
    struct Case {
        const char* name;
        Script sc;
        std::string result;
    };
    // Changes single fields of a default Script inside an expression, so each row shows just its
    // difference.
    auto with = [](auto f) {
        Script sc;
        f(sc);
        return sc;
    };
    const std::vector<Case> cases = {
        {"silence", {}, "off_ok"},
        {"echo within the window", with([](Script& s) {
             s.replies = {{0.1, "+off&"}};
         }),
         "echo"},
        {"echo inside other text", with([](Script& s) {
             // The echo is searched for within the notification, so stream data ahead of it does
             // not hide it.
             s.replies = {{0.05, "p:12,-3,40&\r\n+off&"}};
         }),
         "echo"},
        {"echo after the window", with([](Script& s) {
             s.replies = {{3.0, "+off&"}};
         }),
         "off_ok"},
        {"echo split over two notifications", with([](Script& s) {
             // Notifications are judged one at a time: neither "+o" nor "ff&" holds the echo, and
             // they are not joined.
             s.replies = {{0.1, "+o"}, {0.2, "ff&"}};
         }),
         "off_ok"},
        {"other data only", with([](Script& s) {
             s.replies = {{0.1, "p:1,2,3&"}};
         }),
         "off_ok"},
        {"link dropped after the write, closing fails", with([](Script& s) {
             s.drop_after_write = true;
             s.disconnect_throws = true;
         }),
         "off_ok"},
        {"no TX characteristic", with([](Script& s) { s.has_tx = false; }), "off_ok"},
        {"TX subscription refused", with([](Script& s) {
             s.fail_subscribe = true;
             // The echo is scheduled all the same, but without a subscription there is no callback
             // to deliver it to.
             s.replies = {{0.1, "+off&"}};
         }),
         "off_ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        statuses.clear();
        // A fresh central drops the earlier links and the old make_link, so the count of one link
        // below belongs to this case alone.
        central = {};
        script(c.sc);
        EXPECT_EQ(shutdown(), c.result);
        EXPECT_EQ(statuses, (std::vector<std::string>{kOffConnecting,
                                                      c.result == "echo" ? kOffEcho : kOffOk}));
        ASSERT_EQ(central.links.size(), 1u);
        const auto& rec = *central.links[0];
        ASSERT_EQ(rec.writes.size(), 1u);
        EXPECT_EQ(rec.writes[0].uuid, cfg::NUS_RX_UUID);
        EXPECT_EQ(s(rec.writes[0].data), "+off&");
        EXPECT_FALSE(rec.writes[0].with_response);
        // The link is closed exactly once on every path, including the one where closing throws.
        EXPECT_EQ(rec.disconnects, 1);
    }
}

// Until the write has succeeded the band cannot have been told to switch off, so these errors
// reach the caller, and no status follows the connecting one.
TEST_F(CommandExchange, ShutdownFailuresBeforeTheWriteAreRaised) {
    struct Case {
        const char* name;
        Script sc;
        std::string error;
    };
    Script write_fails, no_rx, refused;
    write_fails.fail_write = true;
    // The scheduled echo must not matter: the failing write ends the exchange before the reply is
    // started.
    write_fails.replies = {{0.1, "+off&"}};
    no_rx.has_rx = false;
    refused.refuse_connect = true;
    const std::vector<Case> cases = {
        {"write fails", write_fails, "error BleError: write failed"},
        {"no RX characteristic", no_rx, "error RuntimeError: " + kNoRx},
        {"unreachable", refused, "error BleError: connect refused: C4:7A:1E:05:22:0A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        statuses.clear();
        central = {};
        script(c.sc);
        EXPECT_EQ(shutdown(), c.error);
        EXPECT_EQ(statuses, std::vector<std::string>{kOffConnecting});
        // The list may be empty when the connect was refused; a link that was opened must be
        // closed in spite of the error.
        for (const auto& rec : central.links) EXPECT_FALSE(rec->connected);
    }
}

// Unlike the shutdown, a plain command reports a failing close as an error, because the band is
// not expected to vanish after it.
TEST_F(CommandExchange, CommandOutcomes) {
    struct Case {
        const char* name;
        Script sc;
        std::string outcome;
    };
    Script plain, echoing, write_fails, dropped, no_rx, refused;
    echoing.replies = {{0.05, "+rate+30&"}};  // a reply changes nothing
    write_fails.fail_write = true;
    dropped.drop_after_write = true;
    dropped.disconnect_throws = true;
    no_rx.has_rx = false;
    refused.refuse_connect = true;
    const std::vector<Case> cases = {
        {"sent", plain, "ok"},
        {"echo is ignored", echoing, "ok"},
        {"write fails", write_fails, "error BleError: write failed"},
        {"closing fails after a drop", dropped, "error BleError: close failed"},
        {"no RX characteristic", no_rx, "error RuntimeError: " + kNoRx},
        {"unreachable", refused, "error BleError: connect refused: C4:7A:1E:05:22:0A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        statuses.clear();
        central = {};
        script(c.sc);
        const double t0 = protocol_now();
        EXPECT_EQ(command(rate_command(30)), c.outcome);
        const bool ok = c.outcome == "ok";
        // The sent status is missing in the dropped case although the write went out, so it is
        // reported only after the link has closed without error.
        const std::vector<std::string> want = ok ? std::vector<std::string>{kConnecting, kSent}
                                                 : std::vector<std::string>{kConnecting};
        EXPECT_EQ(statuses, want);
        if (c.sc.refuse_connect) continue;
        ASSERT_EQ(central.links.size(), 1u);
        const auto& rec = *central.links[0];
        EXPECT_EQ(rec.disconnects, 1);
        // Without RX the link is opened and closed again, but nothing is written.
        if (!c.sc.has_rx) {
            EXPECT_TRUE(rec.writes.empty());
            continue;
        }
        ASSERT_EQ(rec.writes.size(), 1u);
        EXPECT_EQ(s(rec.writes[0].data), "+rate+30&");
        EXPECT_FALSE(rec.writes[0].with_response);
        // The link stays open for the hold time after a good write.
        if (ok) {
            EXPECT_GE(protocol_now() - t0, COMMAND_HOLD_S);
        }
    }
}

// The check runs before anything else, so no call reaches the central and not even the connecting
// status appears. A result of 0 from rfind with position 0 means the text starts with that prefix.
TEST_F(CommandExchange, MalformedCommandIsRefusedBeforeConnecting) {
    script({});
    EXPECT_EQ(command(b("+vib+on&+off&")).rfind("error CommandError: ", 0), 0u);
    EXPECT_EQ(command(b("+vib+on")).rfind("error CommandError: ", 0), 0u);
    EXPECT_TRUE(central.calls.empty());
    EXPECT_TRUE(statuses.empty());
}

TEST_F(CommandExchange, EchoBeforeTheWriteDoesNotCount) {
    // A band that happens to send "+off" while the exchange subscribes (before the command is
    // out) has not echoed it.
    struct EarlyLink : BandLink {
        using BandLink::BandLink;
        asio::awaitable<void> subscribe(const ble::Characteristic& c, ble::NotifyFn fn) override {
            // The real subscription is made first; then the callback fires inside the awaited
            // subscribe, at a moment when the exchange cannot have written yet.
            co_await BandLink::subscribe(c, fn);
            fn(c.handle, b("+off&"));
        }
    };
    const Script sc;
    central.make_link = [sc](const ble::BleDevice& d) {
        return std::make_unique<EarlyLink>(d, sc);
    };
    EXPECT_EQ(shutdown(), "off_ok");
}

// ---- the simulated band's interpreter ----------------------------------------------------------

ble::sim::DemoFirmware firmware(bool knows_power_off, std::uint16_t rate = 50) {
    // The version text and the flag are set together, so the simulated band describes itself
    // consistently.
    ble::sim::DemoFirmware fw;
    fw.version = knows_power_off ? "2.3.0" : "1.9.0";
    fw.frame_rate_hz = rate;
    fw.knows_power_off = knows_power_off;
    return fw;
}

TEST(SimBandCommands, CurrentFirmwareObeys) {
    using Mode = ble::sim::Vibration::Mode;
    // Times are passed in as plain seconds, so the vibration can be checked at chosen moments
    // without waiting.
    ble::sim::BandCommands band(firmware(true, 50));
    EXPECT_EQ(band.stream_rate(), 50);
    EXPECT_FALSE(band.vibrating(0));

    EXPECT_FALSE(band.on_rx(b("+vib+on&"), 1.0).echo);
    EXPECT_EQ(band.vibration().mode, Mode::on);
    band.on_rx(b("+vib+off&"), 2.0);
    EXPECT_FALSE(band.vibrating(2.0));
    // 500 is in milliseconds: started at 10.0, the vibration ends at 10.5, between the two checks.
    band.on_rx(b("+vib+500&"), 10.0);
    EXPECT_TRUE(band.vibrating(10.4));
    EXPECT_FALSE(band.vibrating(10.6));

    band.on_rx(b("+rate+20&"), 11.0);
    EXPECT_EQ(band.stream_rate(), 20);
    // Out-of-range, non-numeric or missing arguments, unknown names and unframed text leave the
    // state as it was, so the rate stays at 20.
    for (const char* ignored : {"+rate+5&", "+rate+101&", "+rate+x&", "+rate&", "+beep&", "junk"})
        band.on_rx(b(ignored), 12.0);
    EXPECT_EQ(band.stream_rate(), 20);
    EXPECT_FALSE(band.vibrating(12.0));

    // One write with two commands: a UART line parser takes both.
    band.on_rx(b("+rate+100&+vib+on&"), 13.0);
    EXPECT_EQ(band.stream_rate(), 100);
    EXPECT_TRUE(band.vibrating(13.0));

    const auto fx = band.on_rx(b("+off&"), 14.0);
    EXPECT_TRUE(fx.power_off);
    EXPECT_FALSE(fx.echo);
    EXPECT_TRUE(band.powered_off());
    // The vibration switched on at 13.0 has no end time, so it is the power-off that stops it.
    EXPECT_FALSE(band.vibrating(14.0));
    EXPECT_FALSE(band.on_rx(b("+off&"), 15.0).power_off);  // already off
    // Writes are counted, not commands: three vibrations, one rate, six ignored texts, the double
    // command and two power-offs make 13. Ignored writes and the one after power-off are recorded
    // as well.
    EXPECT_EQ(band.received().size(), 13u);
    EXPECT_EQ(s(band.received()[0]), "+vib+on&");
}

// This firmware returns each command byte for byte and acts on none, which is what lets the
// shutdown exchange tell it apart.
TEST(SimBandCommands, OlderFirmwareOnlyEchoes) {
    ble::sim::BandCommands band(firmware(false, 50));
    for (const char* cmd : {"+off&", "+vib+on&", "+rate+20&"}) {
        const auto fx = band.on_rx(b(cmd), 1.0);
        ASSERT_TRUE(fx.echo);
        EXPECT_EQ(s(*fx.echo), cmd);
        EXPECT_FALSE(fx.power_off);
    }
    EXPECT_FALSE(band.powered_off());
    EXPECT_FALSE(band.vibrating(1.0));
    EXPECT_EQ(band.stream_rate(), 50);
    EXPECT_EQ(band.received().size(), 3u);
}

// ---- against the simulated band ----------------------------------------------------------------

class SimCommands : public ::testing::Test {
  protected:
    void SetUp() override { set_time_scale(0.01); }
    void TearDown() override {
        // The worker is declared first and so destroyed last, after central and w. Shutting it
        // down here ends its work while the objects it uses still exist and before the time scale
        // changes.
        worker.shutdown();
        set_time_scale(1.0);
    }
    // Must run before run() is used, since central is null until then. Only the one setting is
    // given, and the rest of the world takes its defaults.
    void make(bool knows_power_off) {
        nlohmann::json j = {{"band", {{"installed", {{"knows_power_off", knows_power_off}}}}}};
        w = ble::sim::make_world_from_json(j);
        central = std::make_shared<ble::sim::SimCentral>(w.world);
    }
    ble::BleDevice band_device() const {
        return {w.band->options().name, w.band->options().address};
    }
    template <class T, class F>
    T run(F op) {
        // Blocks until the task is done, which is why the tests' operations may capture locals by
        // reference. A failed task surfaces from result() as TaskFailed.
        const TaskHandle h = worker.submit(std::move(op));
        EXPECT_TRUE(h.wait_for(std::chrono::seconds(60)));
        return h.result<T>();
    }

    AsyncWorker worker;
    ble::sim::DefaultWorld w;
    std::shared_ptr<ble::sim::SimCentral> central;
};

TEST_F(SimCommands, BandObeysOneShotCommands) {
    make(true);
    for (const char* arg : {"on", "20"}) {
        const Bytes data = std::string(arg) == "on" ? vib_command("on") : rate_command(arg);
        // The bool carries no information; it merely gives run() a value to return.
        run<bool>([&, data]() -> asio::awaitable<bool> {
            co_await send_command(*central, band_device(), data);
            co_return true;
        });
    }
    // Read after both tasks have finished, so the record holds both writes in the order sent.
    const auto got = w.band->commands();
    ASSERT_EQ(got.received().size(), 2u);
    EXPECT_EQ(s(got.received()[0]), "+vib+on&");
    EXPECT_EQ(got.vibration().mode, ble::sim::Vibration::Mode::on);
    EXPECT_EQ(w.band->stream_rate(), 20);
}

TEST_F(SimCommands, PowerOffSwitchesCurrentFirmwareOff) {
    make(true);
    const ShutdownResult r = run<ShutdownResult>([&]() -> asio::awaitable<ShutdownResult> {
        co_return co_await send_shutdown(*central, band_device());
    });
    EXPECT_EQ(r, ShutdownResult::off_ok);
    EXPECT_TRUE(w.band->powered_off());
    // A band that is off no longer advertises, so the second attempt finds nothing to connect to.
    EXPECT_FALSE(w.band->advertisement());
    // Switched off: unreachable until switched on again.
    try {
        run<ShutdownResult>([&]() -> asio::awaitable<ShutdownResult> {
            co_return co_await send_shutdown(*central, band_device(), {}, 0.5);
        });
        // Not fatal, so the checks after power_on() still run.
        ADD_FAILURE() << "a band switched off answered";
    } catch (const TaskFailed& e) {
        // The error crosses from the worker as a value, so its kind is compared rather than the
        // exception type.
        EXPECT_EQ(e.value().kind, ErrorKind::ble);
    }
    w.band->power_on();
    EXPECT_FALSE(w.band->powered_off());
    EXPECT_EQ(w.band->stream_rate(), 50);
}

// The whole path with the older firmware: the band sends the command back on TX, the exchange
// reports echo, and the band stays on.
TEST_F(SimCommands, PowerOffOfOlderFirmwareComesBackAsEcho) {
    make(false);
    const ShutdownResult r = run<ShutdownResult>([&]() -> asio::awaitable<ShutdownResult> {
        co_return co_await send_shutdown(*central, band_device());
    });
    EXPECT_EQ(r, ShutdownResult::echo);
    EXPECT_FALSE(w.band->powered_off());
    ASSERT_EQ(w.band->commands().received().size(), 1u);
    EXPECT_EQ(s(w.band->commands().received()[0]), "+off&");
}

}  // namespace commands_test
