// One contract for the BLE central facility, run against every backend: the simulated band
// (sim) and, in a Qt build, Qt Bluetooth talking to slm-bluez-peer (a BlueZ look-alike that
// serves the same simulated world) on a private bus. Each test gets a fresh world.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "contract_backends.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/dfu/transfer.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

namespace slm::ble::testing {
namespace {

namespace cfg = slm::config;
using nlohmann::json;
constexpr double kScanS = 1.5;
constexpr double kConnectS = 5;
const std::string kBand = "C4:7A:1E:05:22:0A";
const std::string kBootloader = "C4:7A:1E:05:22:0B";  // the band's address + 1

template <class F>
auto run(AsyncWorker& w, F op) {
    auto h = w.submit(std::move(op));
    h.wait();
    using T = typename detail::awaitable_value<std::invoke_result_t<F&>>::type;
    return h.template result<T>();
}

// Notifications as the callback saw them (worker thread), read by the test thread.
struct Inbox {
    std::mutex mu;
    std::vector<Bytes> items;
    std::thread::id thread;
    NotifyFn fn() {
        return [this](std::uint16_t, std::span<const std::uint8_t> v) {
            std::lock_guard lk(mu);
            items.emplace_back(v.begin(), v.end());
            thread = std::this_thread::get_id();
        };
    }
    std::vector<Bytes> take() {
        std::lock_guard lk(mu);
        return std::exchange(items, {});
    }
    std::size_t size() {
        std::lock_guard lk(mu);
        return items.size();
    }
};

class CentralContract : public ::testing::TestWithParam<std::string> {
  protected:
    void start(const json& world, PeerOptions opts = {}) {
        backend_.reset();  // one peer at a time owns the bus name
        backend_ = make_backend(GetParam(), world, opts);
        if (!backend_) GTEST_SKIP() << GetParam() << " backend needs the private bus (see CMake)";
    }
    Central& central() { return backend_->central(); }

    std::vector<Advertisement> scan(double s = kScanS) {
        return run(worker_, [this, s] { return central().discover(s); });
    }
    // Discovers until `address` is heard (a Qt backend connects only to a device it knows).
    BleDevice find(const std::string& address) {
        for (auto& a : scan())
            if (a.device.address == address) return a.device;
        ADD_FAILURE() << address << " not found";
        return {"", address};
    }
    // The same for several devices from one discovery.
    std::vector<BleDevice> find(const std::vector<std::string>& addresses) {
        const auto found = scan();
        std::vector<BleDevice> out;
        for (const auto& address : addresses) {
            auto it = std::find_if(found.begin(), found.end(),
                                   [&](const auto& a) { return a.device.address == address; });
            if (it == found.end()) ADD_FAILURE() << address << " not found";
            out.push_back(it == found.end() ? BleDevice{"", address} : it->device);
        }
        return out;
    }

    std::unique_ptr<Backend> backend_;
    AsyncWorker worker_;
};

std::string backend_name(const ::testing::TestParamInfo<std::string>& p) {
    return p.param;
}

const json kBootloaderWorld = {{"band", {{"start_in_bootloader", true}}}};

TEST_P(CentralContract, ScanGivesOneRecordPerAddressWithNameServicesAndRssi) {
    start(json::object());
    if (IsSkipped()) return;
    const auto found = scan();
    std::map<std::string, Advertisement> by_addr;
    for (const auto& a : found)
        EXPECT_TRUE(by_addr.emplace(a.device.address, a).second) << a.device.address;
    ASSERT_TRUE(by_addr.count(kBand));
    const auto& band = by_addr[kBand];
    // The peer sends its name only in the scan response, after the first sighting.
    EXPECT_EQ(band.device.name, "Q7K-05-M220");
    EXPECT_EQ(band.local_name, "Q7K-05-M220");
    ASSERT_EQ(band.service_uuids.size(), 1u);
    EXPECT_EQ(lower(band.service_uuids[0]), cfg::NUS_SERVICE_UUID);
    EXPECT_EQ(band.rssi, -58);
    ASSERT_TRUE(by_addr.count("7A:0C:52:E1:94:02"));
    EXPECT_EQ(by_addr["7A:0C:52:E1:94:02"].device.name, "");  // no name: not its address
    EXPECT_EQ(by_addr["5E:11:A0:3C:77:19"].device.name, "Pixel 8");
    EXPECT_EQ(by_addr["00:1B:66:A8:4F:3D"].rssi, -93);
}

// A discovery that has heard what its caller waits for ends there, not at its window's end, and
// still carries the name of the scan response.
TEST_P(CentralContract, DiscoverUntilEndsOnceEnoughWasHeard) {
    start(json::object());
    if (IsSkipped()) return;
    constexpr double kWindowS = 120;
    int asked = 0;
    const double t0 = protocol_now();
    const auto found = run(worker_, [&] {
        EnoughHeard band_heard = [&asked](const std::vector<Advertisement>& heard) {
            ++asked;
            return std::any_of(heard.begin(), heard.end(),
                               [](const auto& a) { return a.device.address == kBand; });
        };
        return central().discover_until(kWindowS, band_heard);
    });
    EXPECT_LT(protocol_now() - t0, kWindowS);
    EXPECT_GE(asked, 1);
    auto band = std::find_if(found.begin(), found.end(),
                             [](const auto& a) { return a.device.address == kBand; });
    ASSERT_NE(band, found.end());
    EXPECT_EQ(band->device.name, "Q7K-05-M220");
}

TEST_P(CentralContract, ConnectGivesCharacteristicsMtuAndTheConnectedFlag) {
    start(kBootloaderWorld);
    if (IsSkipped()) return;
    const auto dev = find(kBootloader);
    EXPECT_EQ(dev.name, "DfuTarg");
    run(worker_, [&]() -> asio::awaitable<void> {
        auto link = co_await central().connect(dev, kConnectS);
        EXPECT_TRUE(link->connected());
        EXPECT_EQ(link->device(), dev);
        std::string upper(cfg::CP_UUID);
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(link->characteristic(upper).has_value());
        EXPECT_TRUE(link->characteristic(cfg::PKT_UUID).has_value());
        EXPECT_FALSE(link->characteristic(cfg::NUS_RX_UUID).has_value());
        EXPECT_EQ(link->mtu(), 247);
        co_await link->disconnect();
        EXPECT_FALSE(link->connected());
        co_await link->disconnect();  // idempotent
    });
    EXPECT_TRUE(backend_->wait_peer_connected(kBootloader, false));
}

// Control-point requests (write with response) answered by notifications in order, and a
// burst of packets (write without response, more than the backend's window) that all
// arrive: the bootloader's CRC covers every byte in order.
TEST_P(CentralContract, WritesOfBothKindsArriveInOrderAndNotificationsComeInOrder) {
    start(kBootloaderWorld);
    if (IsSkipped()) return;
    const auto dev = find(kBootloader);
    Inbox inbox;
    Bytes object(500);
    for (std::size_t i = 0; i < object.size(); ++i)
        object[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::thread::id worker_thread;
    run(worker_, [&]() -> asio::awaitable<void> {
        worker_thread = std::this_thread::get_id();
        auto link = co_await central().connect(dev, kConnectS);
        const auto cp = *link->characteristic(cfg::CP_UUID);
        const auto pkt = *link->characteristic(cfg::PKT_UUID);
        // (Named: GCC 12 cannot keep a braced list alive across a co_await.)
        const Bytes receipts_off{0x02, 0x00, 0x00}, select{0x06, 0x01},
            create{0x01, 0x01, 0xf4, 0x01, 0x00, 0x00}, checksum{0x03};
        co_await link->subscribe(cp, inbox.fn());
        co_await link->write(cp, receipts_off, true);
        co_await link->write(cp, select, true);  // the command object
        co_await link->write(cp, create, true);  // of 500 bytes
        for (std::size_t at = 0; at < object.size(); at += 20) {
            const auto n = std::min<std::size_t>(20, object.size() - at);
            co_await link->write(pkt, std::span(object).subspan(at, n), false);
        }
        co_await link->write(cp, checksum, true);
        for (int i = 0; i < 200 && inbox.items.size() < 4; ++i) co_await sleep_for(0.01);
        co_await link->unsubscribe(cp);
        co_await link->disconnect();
    });
    const auto got = inbox.take();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(inbox.thread, worker_thread);
    EXPECT_EQ(got[0], (Bytes{0x60, 0x02, 0x01}));
    EXPECT_EQ((Bytes(got[1].begin(), got[1].begin() + 3)), (Bytes{0x60, 0x06, 0x01}));
    EXPECT_EQ(got[2], (Bytes{0x60, 0x01, 0x01}));
    ASSERT_EQ(got[3].size(), 11u);
    auto u32 = [](const Bytes& b, int at) {
        return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 |
               std::uint32_t(b[at + 2]) << 16 | std::uint32_t(b[at + 3]) << 24;
    };
    EXPECT_EQ(u32(got[3], 3), object.size());
    EXPECT_EQ(u32(got[3], 7), dfu::crc32_continue(0, object));
}

TEST_P(CentralContract, LinkLossInTheMiddleOfWritesIsABleErrorAndClearsConnected) {
    start({{"band", {{"start_in_bootloader", true}}}, {"faults", {{"drop_after_bytes", 100}}}});
    if (IsSkipped()) return;
    const auto dev = find(kBootloader);
    bool failed = false, still_connected = true;
    run(worker_, [&]() -> asio::awaitable<void> {
        auto link = co_await central().connect(dev, kConnectS);
        const auto cp = *link->characteristic(cfg::CP_UUID);
        const auto pkt = *link->characteristic(cfg::PKT_UUID);
        const Bytes create{0x01, 0x01, 0xf4, 0x01, 0x00, 0x00}, checksum{0x03}, chunk(20, 0xab);
        co_await link->subscribe(cp, [](std::uint16_t, std::span<const std::uint8_t>) {});
        co_await link->write(cp, create, true);
        try {
            for (int i = 0; i < 25; ++i) co_await link->write(pkt, chunk, false);
            for (int i = 0; i < 100 && link->connected(); ++i) co_await sleep_for(0.02);
            co_await link->write(cp, checksum, true);
        } catch (const BleError&) {
            failed = true;
        }
        still_connected = link->connected();
        co_await link->disconnect();
    });
    EXPECT_TRUE(failed);
    EXPECT_FALSE(still_connected);
}

TEST_P(CentralContract, CancellationClosesTheLink) {
    start(json::object());
    if (IsSkipped()) return;
    const auto dev = find(kBand);
    std::promise<void> opened;
    auto h = worker_.submit([&]() -> asio::awaitable<void> {
        co_await with_link(central(), dev, kConnectS, [&](GattLink&) -> asio::awaitable<void> {
            opened.set_value();
            co_await sleep_for(3600);
        });
    });
    opened.get_future().wait();
    EXPECT_TRUE(backend_->wait_peer_connected(kBand, true));
    h.cancel();
    h.wait();
    EXPECT_EQ(h.error().value_or(ErrorValue{}).kind, ErrorKind::cancelled);
    EXPECT_TRUE(backend_->wait_peer_connected(kBand, false));
}

TEST_P(CentralContract, RefusedConnectionIsABleErrorWithinTheTimeout) {
    start({{"adapter", {{"refuse_connect", true}}}});
    if (IsSkipped()) return;
    const auto dev = find(kBand);
    const auto t0 = std::chrono::steady_clock::now();
    try {
        run(worker_, [&]() -> asio::awaitable<void> { co_await central().connect(dev, 2.0); });
        ADD_FAILURE() << "a refused connection succeeded";
    } catch (const TaskFailed& e) {
        EXPECT_EQ(e.value().kind, ErrorKind::ble);
    }
    // The given timeout is honoured: no hang, no longer default (with room for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// A connect that never answers ends on the road every caller takes (open_link) with the
// backends' own timeout error once its timeout has passed, and leaves no link behind. Only the
// simulated adapter has the fault: the look-alike answers every Connect.
TEST_P(CentralContract, AConnectThatNeverAnswersEndsAtItsTimeout) {
    if (GetParam() != "sim") GTEST_SKIP() << "the BlueZ look-alike has no hanging Connect";
    start({{"adapter", {{"connect_hangs", true}}}});
    const auto dev = find(kBand);
    struct Scale {
        Scale() { set_time_scale(0.01); }
        ~Scale() { set_time_scale(1.0); }
    } scale;
    constexpr double kTimeoutS = 20;
    const double t0 = protocol_now();
    try {
        run(worker_, [&]() -> asio::awaitable<void> {
            (void)co_await open_link(central(), dev, kTimeoutS);
        });
        ADD_FAILURE() << "a hanging connect succeeded";
    } catch (const TaskFailed& e) {
        EXPECT_EQ(e.value().kind, ErrorKind::ble);
        EXPECT_EQ(e.value().message, connect_timeout_message(kBand));
    }
    EXPECT_GE(protocol_now() - t0, kTimeoutS);
    EXPECT_TRUE(backend_->wait_peer_connected(kBand, false));
    EXPECT_FALSE(scan().empty());  // the worker and the adapter go on
}

TEST_P(CentralContract, AdapterPoweredOffIsAClearScanError) {
    start({{"adapter", {{"adapter_off", true}}}});
    if (IsSkipped()) return;
    try {
        scan();
        ADD_FAILURE() << "no error";
    } catch (const TaskFailed& e) {
        EXPECT_EQ(e.value().kind, ErrorKind::ble);
        EXPECT_NE(std::string(e.what()).find("adapter is powered off"), std::string::npos)
            << e.what();
    }
}

// Two bands waiting in their bootloaders (at their addresses + 1); `faults_a` for the first.
json two_bootloaders_world(const json& faults_a) {
    json a = {
        {"name", "Q7K-05-M221"}, {"address", "C4:7A:1E:05:22:10"}, {"start_in_bootloader", true}};
    if (!faults_a.empty()) a["faults"] = faults_a;
    return {{"bands",
             {a,
              {{"name", "Q7K-05-M222"},
               {"address", "C4:7A:1E:05:22:20"},
               {"start_in_bootloader", true}}}}};
}

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// One command object of `object` through a bootloader's control point: receipts off, create,
// the packets, checksum. Its three answers land in `inbox`; the checksum's offset and CRC tell
// which bytes reached that bootloader.
asio::awaitable<void> command_object_round(GattLink& link, const Bytes& object, Inbox& inbox) {
    const auto cp = *link.characteristic(cfg::CP_UUID);
    const auto pkt = *link.characteristic(cfg::PKT_UUID);
    const auto n = object.size();
    const Bytes receipts_off{0x02, 0x00, 0x00}, checksum{0x03},
        create{0x01, 0x01, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0, 0};
    co_await link.subscribe(cp, inbox.fn());
    co_await link.write(cp, receipts_off, true);
    co_await link.write(cp, create, true);
    for (std::size_t at = 0; at < n; at += 20)
        co_await link.write(pkt, std::span(object).subspan(at, std::min<std::size_t>(20, n - at)),
                            false);
    co_await link.write(cp, checksum, true);
    for (int i = 0; i < 200 && inbox.size() < 3; ++i) co_await sleep_for(0.01);
}

// Two links open at once, each driven by its own coroutine so that their requests, packets
// and notifications interleave: every notification reaches only the link whose peer sent it,
// every write only that link's peer, and the end of one link (closed by the central, or
// dropped by its band in the middle of the writes) leaves the other working.
TEST_P(CentralContract, TwoLinksAtOnceKeepTheirNotificationsWritesAndEndsApart) {
    struct Case {
        const char* what;
        json faults_a;
    };
    const Case cases[] = {
        {"the first link is closed after its object", json::object()},
        {"the first band drops its link in the middle", {{"drop_after_bytes", 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(two_bootloaders_world(c.faults_a));
        if (IsSkipped()) return;
        const bool dropped = !c.faults_a.empty();
        struct Side {
            Side(std::string addr, std::size_t size, unsigned step) : address(std::move(addr)) {
                for (std::size_t i = 0; i < size; ++i)
                    object.push_back(static_cast<std::uint8_t>(i * step + 3));
            }
            std::string address;
            Bytes object;
            Inbox inbox;
            std::unique_ptr<GattLink> link;
            std::optional<std::exception_ptr> end;  // of its round
        };
        Side a("C4:7A:1E:05:22:11", 300, 7), b("C4:7A:1E:05:22:21", 200, 13);
        const auto devs = find({a.address, b.address});
        run(worker_, [&]() -> asio::awaitable<void> {
            a.link = co_await central().connect(devs[0], kConnectS);
            b.link = co_await central().connect(devs[1], kConnectS);
            EXPECT_TRUE(a.link->connected() && b.link->connected());
            const auto ex = co_await asio::this_coro::executor;
            for (auto* side : {&a, &b}) {
                auto round = command_object_round(*side->link, side->object, side->inbox);
                auto done = [side](std::exception_ptr e) { side->end = e; };
                asio::co_spawn(ex, std::move(round), done);
            }
            while (!a.end || !b.end) co_await sleep_for(0.01);
            if (!dropped) co_await a.link->disconnect();
        });
        ASSERT_TRUE(b.end && !*b.end) << error_value(*b.end).message;
        if (dropped) {
            ASSERT_TRUE(a.end && *a.end);
            EXPECT_EQ(error_value(*a.end).kind, ErrorKind::ble);
        } else {
            ASSERT_TRUE(a.end && !*a.end) << error_value(*a.end).message;
        }
        EXPECT_FALSE(a.link->connected());
        EXPECT_TRUE(b.link->connected());
        EXPECT_TRUE(backend_->wait_peer_connected(a.address, false));
        EXPECT_TRUE(backend_->wait_peer_connected(b.address, true));
        run(worker_, [&]() -> asio::awaitable<void> {
            const Bytes checksum{0x03};
            co_await b.link->write(*b.link->characteristic(cfg::CP_UUID), checksum, true);
            for (int i = 0; i < 200 && b.inbox.size() < 4; ++i) co_await sleep_for(0.01);
            co_await a.link->disconnect();
            co_await b.link->disconnect();
            a.link.reset();
            b.link.reset();
        });
        EXPECT_TRUE(backend_->wait_peer_connected(b.address, false));

        // Every answer a link got is one its own bootloader gave to its own bytes.
        const auto got_a = a.inbox.take(), got_b = b.inbox.take();
        for (const auto* got : {&got_a, &got_b}) {
            const Side& side = got == &got_a ? a : b;
            SCOPED_TRACE(side.address);
            ASSERT_GE(got->size(), 2u);
            EXPECT_EQ((*got)[0], (Bytes{0x60, 0x02, 0x01}));
            EXPECT_EQ((*got)[1], (Bytes{0x60, 0x01, 0x01}));
            if (got->size() < 3) continue;
            ASSERT_EQ((*got)[2].size(), 11u);
            EXPECT_EQ(u32_at((*got)[2], 3), side.object.size());
            EXPECT_EQ(u32_at((*got)[2], 7), dfu::crc32_continue(0, side.object));
        }
        EXPECT_EQ(got_a.size(), dropped ? 2u : 3u);
        ASSERT_EQ(got_b.size(), 4u);
        EXPECT_EQ(got_b[3], got_b[2]);  // asked again once the first link had ended
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, CentralContract, ::testing::ValuesIn(backend_names()),
                         backend_name);

}  // namespace
}  // namespace slm::ble::testing

#if defined(SLM_WITH_QT)
namespace slm::ble::testing {
namespace {

// A program that ends with a link still open (held by a worker that was given up) ends
// cleanly: its exit status, no crash, no hang.
TEST(QtBackendExit, TheProgramEndsWithALinkStillOpen) {
    if (!make_backend("qt", nlohmann::json::object(), {.start_peer = false}))
        GTEST_SKIP() << "needs the Qt build on the private bus";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto leave_a_link_open = [] {
        auto backend = make_backend("qt", nlohmann::json::object());
        AsyncWorker worker;
        BleDevice band;
        for (const auto& a : run(worker, [&] { return backend->central().discover(kScanS); }))
            if (a.device.address == kBand) band = a.device;
        const bool open = run(worker, [&]() -> asio::awaitable<bool> {
            auto link = co_await backend->central().connect(band, kConnectS);
            co_return link.release()->connected();  // never closed, never freed
        });
        std::fprintf(stderr, "open: %d\n", open ? 1 : 0);
        std::exit(0);
    };
    EXPECT_EXIT(leave_a_link_open(), ::testing::ExitedWithCode(0), "open: 1");
}

// What only a real stack can lack: BlueZ or its adapter. Each is a clear error within the
// scan's time, never a hang.
TEST(QtBackendErrors, MissingBluezOrAdapterIsAClearScanErrorWithinTheScanTime) {
    struct Case {
        const char* what;
        PeerOptions opts;
        const char* expect;
    };
    const Case cases[] = {
        {"BlueZ not running", {.start_peer = false}, "BlueZ is not running"},
        {"no adapter", {.no_adapter = true}, "no Bluetooth adapter"},
    };
    constexpr double kLongScanS = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto backend = make_backend("qt", nlohmann::json::object(), c.opts);
        if (!backend) GTEST_SKIP() << "needs the Qt build on the private bus";
        AsyncWorker worker;
        const auto t0 = std::chrono::steady_clock::now();
        try {
            run(worker, [&] { return backend->central().discover(kLongScanS); });
            ADD_FAILURE() << "no error";
        } catch (const TaskFailed& e) {
            EXPECT_EQ(e.value().kind, ErrorKind::ble);
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
        // Told at once, not after the scan's window (long, so that a loaded machine cannot
        // blur the two).
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::duration<double>(kLongScanS));
    }
}

}  // namespace
}  // namespace slm::ble::testing
#endif
