// The simulated band through the BLE facility (SimCentral / GattLink) on a worker: buttonless
// entry, the bootloader's GATT side, link model and faults, and what the band ends up with.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <deque>

#include "sim_test_init_packet.hpp"
#include "slm_updater/ble/sim/band.hpp"
#include "slm_updater/ble/sim/config_json.hpp"
#include "slm_updater/ble/sim/sim_central.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

namespace sim_band_test {

using namespace slm;
using namespace slm::ble;
using namespace slm::ble::sim;
using B = std::vector<std::uint8_t>;
namespace cfg = slm::config;
namespace sim_init = slm::testing::sim_init;

// ---- the test's own init packet writer ----------------------------------------------------

B init_packet(const B& image, std::uint32_t fw_version, bool reverse_hash = true) {
    auto d = sim::sha256(image);
    sim_init::Init i;
    i.fw_version = fw_version;
    i.app_size = static_cast<std::uint32_t>(image.size());
    i.hash = reverse_hash ? B(d.rbegin(), d.rend()) : B(d.begin(), d.end());
    return sim_init::init_packet(i);
}

B demo_image(const std::string& version, std::size_t size) {
    DemoFirmware fw;
    fw.version = version;
    fw.stream = DemoFirmware::Stream::binary;
    fw.frame_rate_hz = 100;
    B img = encode_demo_header(fw);
    img.resize(size);
    for (std::size_t i = DEMO_HEADER_SIZE; i < size; ++i) img[i] = std::uint8_t(i * 7 + (i >> 9));
    return img;
}

// "0601" → {0x06, 0x01}. (Keeps brace lists out of co_await expressions: GCC 12 cannot
// place their backing arrays in a coroutine frame.)
B hx(const char* h) {
    B out;
    for (; h[0] && h[1]; h += 2)
        out.push_back(std::uint8_t(std::stoi(std::string(h, 2), nullptr, 16)));
    return out;
}

std::uint32_t crc(const B& b, std::size_t n) {
    return std::uint32_t(::crc32(0, b.data(), uInt(std::min(n, b.size()))));
}
std::uint32_t le32(const B& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// ---- a hand-written DFU controller, as small as it can be --------------------------------

struct Controller {
    GattLink& link;
    Characteristic cp, pkt;
    std::shared_ptr<std::deque<B>> q = std::make_shared<std::deque<B>>();
    std::size_t chunk = 20;

    static asio::awaitable<Controller> open(GattLink& link) {
        auto cp = link.characteristic(cfg::CP_UUID);
        auto pkt = link.characteristic(cfg::PKT_UUID);
        if (!cp || !pkt) throw std::runtime_error("no DFU characteristics");
        Controller c{link, *cp, *pkt};
        auto q = c.q;
        // Callbacks are named before the co_await: GCC 12 destroys a temporary lambda with
        // captures twice when it sits in a co_await expression.
        NotifyFn feed = [q](std::uint16_t, std::span<const std::uint8_t> v) {
            q->emplace_back(v.begin(), v.end());
        };
        co_await link.subscribe(*cp, feed);
        c.chunk = std::size_t(std::max(23, link.mtu().value_or(23)) - 3);
        co_return c;
    }
    // Next notification within `timeout_s` protocol seconds, or nullopt.
    asio::awaitable<std::optional<B>> next(double timeout_s = 20) {
        const double end = protocol_now() + timeout_s;
        while (q->empty()) {
            if (protocol_now() >= end) co_return std::nullopt;
            co_await sleep_for(0.01);
        }
        B b = q->front();
        q->pop_front();
        co_return b;
    }
    asio::awaitable<B> cmd(B req, double timeout_s = 20) {
        q->clear();
        co_await link.write(cp, req, true);
        auto r = co_await next(timeout_s);
        if (!r) throw std::runtime_error("no response");
        co_return *r;
    }
    // Streams bytes [from, to) of `data`; returns the receipts that arrived meanwhile.
    asio::awaitable<void> stream(const B& data, std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; at += chunk) {
            const std::size_t n = std::min(chunk, to - at);
            co_await link.write(pkt, std::span(data).subspan(at, n), false);
        }
    }
    // A whole transfer of one object type, object by object, with a CRC check per object.
    asio::awaitable<B> transfer(std::uint8_t type, const B& data) {
        B select = hx("06");
        select.push_back(type);
        B sel = co_await cmd(select);
        if (sel.size() < 15 || sel[2] != 0x01) co_return sel;
        const std::uint32_t max = le32(sel, 3);
        B last;
        for (std::size_t at = 0; at < data.size(); at += max) {
            const std::size_t n = std::min<std::size_t>(max, data.size() - at);
            B create{0x01, type};
            for (int i = 0; i < 4; ++i) create.push_back(std::uint8_t(n >> (8 * i)));
            B r = co_await cmd(create);
            if (r != hx("600101")) co_return r;
            co_await stream(data, at, at + n);
            B c = co_await cmd(hx("03"));
            if (le32(c, 3) != at + n || le32(c, 7) != crc(data, at + n))
                throw std::runtime_error("CRC mismatch");
            last = co_await cmd(hx("04"));
            if (last[2] != 0x01) co_return last;
        }
        co_return last;
    }
};

// ---- fixture ------------------------------------------------------------------------------

class SimBandTest : public ::testing::Test {
  protected:
    void SetUp() override { set_time_scale(0.01); }
    void TearDown() override {
        worker.shutdown();
        set_time_scale(1.0);
    }
    void make(SimBandOptions o = {}) {
        w = make_default_world(std::move(o));
        central = std::make_unique<SimCentral>(w.world);
    }
    // Runs `op` on the worker and waits for its end (a hang guard, not a timing check).
    template <class F>
    void run(F op) {
        auto h = worker.submit(std::move(op));
        ASSERT_TRUE(h.wait_for(std::chrono::seconds(60)));
        h.get();
    }
    // Discovery passes of 1 s until `address` is heard or `timeout_s` has passed (at least one
    // pass), so that a slow machine (sanitizers) cannot make a short window miss a device.
    asio::awaitable<std::optional<Advertisement>> find(std::string_view address,
                                                       double timeout_s = 30) {
        const double end = protocol_now() + timeout_s;
        do {
            // (The list is held in a variable: GCC 12 mishandles a co_await in a range-for.)
            const std::vector<Advertisement> heard = co_await central->discover(1.0);
            for (auto& a : heard)
                if (a.device.address == address) co_return a;
        } while (protocol_now() < end);
        co_return std::nullopt;
    }
    asio::awaitable<BleDevice> bootloader() {
        auto a = co_await find(w.band->bootloader_address());
        if (!a) throw std::runtime_error("DfuTarg not found");
        co_return a->device;
    }

    AsyncWorker worker;
    DefaultWorld w;
    std::unique_ptr<SimCentral> central;
    B image = demo_image("2.3.0", 3 * 4096 + 1234);
};

TEST_F(SimBandTest, ButtonlessEntryThenCompleteUpdateRunsTheNewImage) {
    make();
    const B init = init_packet(image, 2);
    run([&]() -> asio::awaitable<void> {
        // Application: buttonless entry.
        auto app = co_await find(w.band->options().address);
        EXPECT_TRUE(app);
        EXPECT_EQ(app->device.name, "Q7K-05-M220");
        co_await with_link(*central, app->device, 20, [&](GattLink& l) -> asio::awaitable<void> {
            auto bl = l.characteristic(cfg::BUTTONLESS_UUID);
            EXPECT_TRUE(bl);
            auto replies = std::make_shared<std::vector<B>>();
            NotifyFn on_reply = [replies](std::uint16_t, std::span<const std::uint8_t> v) {
                replies->emplace_back(v.begin(), v.end());
            };
            co_await l.subscribe(*bl, on_reply);
            co_await l.write(*bl, hx("01"), true);
            co_await sleep_for(0.2);
            EXPECT_EQ(*replies, (std::vector<B>{{0x20, 0x01, 0x01}}));
        });
        // The bootloader at address + 1.
        auto adv = co_await find("C4:7A:1E:05:22:0B");
        EXPECT_TRUE(adv);
        if (!adv) co_return;
        EXPECT_EQ(adv->device.name, "DfuTarg");
        EXPECT_EQ(adv->service_uuids, std::vector<std::string>{std::string(cfg::DFU_SERVICE_UUID)});
        EXPECT_EQ(w.band->mode(), BandMode::bootloader);
        co_await with_link(*central, adv->device, 20, [&](GattLink& l) -> asio::awaitable<void> {
            EXPECT_EQ(l.mtu(), 247);
            auto c = co_await Controller::open(l);
            EXPECT_EQ(c.chunk, 244u);
            EXPECT_EQ(co_await c.cmd(hx("020800")), hx("600201"));
            EXPECT_EQ(co_await c.transfer(0x01, init), hx("600401"));
            EXPECT_EQ(co_await c.transfer(0x02, image), hx("600401"));
            co_await sleep_for(0.2);
            EXPECT_FALSE(l.connected()) << "the bootloader resets after the last Execute";
        });
        co_await sleep_for(1.0);
        auto back = co_await find(w.band->options().address);
        EXPECT_TRUE(back);
        EXPECT_FALSE(co_await find(w.band->bootloader_address(), 0.5));
    });
    EXPECT_EQ(w.band->mode(), BandMode::application);
    const auto fw = w.band->installed();
    EXPECT_EQ(fw.image, image);
    EXPECT_EQ(fw.sha256, sim::sha256(image));
    EXPECT_EQ(fw.fw_version, 2u);
    EXPECT_TRUE(fw.bootable);
    EXPECT_TRUE(w.band->would_boot());
    EXPECT_EQ(w.band->running_firmware().version, "2.3.0");
    EXPECT_EQ(w.band->running_firmware().stream, DemoFirmware::Stream::binary);
    EXPECT_EQ(w.band->successful_updates(), 1);
}

// Set-name as the nRF5 buttonless service answers it: a name of 1 to 20 bytes is stored for
// the bootloader; firmware without it, and the service with bonds, do not support it.
TEST_F(SimBandTest, SetNameAsTheButtonlessServiceAnswersIt) {
    struct Case {
        const char* what;
        bool refuses, bonded;
        const char* request;
        const char* answer;
        std::string boot_name;
    };
    const Case cases[] = {
        {"taken", false, false, "0203414243", "200201", "ABC"},
        {"twenty bytes at most", false, false, "0215", "200205", "DfuTarg"},
        {"one byte at least", false, false, "0200", "200205", "DfuTarg"},
        {"refused by its firmware", true, false, "0203414243", "200202", "DfuTarg"},
        {"the service with bonds", false, true, "0203414243", "200202", "DfuTarg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimBandOptions o;
        o.refuses_set_name = c.refuses;
        o.bonded_buttonless = c.bonded;
        make(o);
        B request = hx(c.request);
        if (request[1] == 0x15) request.insert(request.end(), 21, 'n');
        run([&]() -> asio::awaitable<void> {
            auto app = co_await find(w.band->options().address);
            EXPECT_TRUE(app);
            if (!app) co_return;
            co_await with_link(
                *central, app->device, 20, [&](GattLink& l) -> asio::awaitable<void> {
                    auto bl = l.characteristic(cfg::BUTTONLESS_UUID);
                    if (!bl) bl = l.characteristic(cfg::BUTTONLESS_BONDED_UUID);
                    auto replies = std::make_shared<std::vector<B>>();
                    NotifyFn on_reply = [replies](std::uint16_t, std::span<const std::uint8_t> v) {
                        replies->emplace_back(v.begin(), v.end());
                    };
                    co_await l.subscribe(*bl, on_reply);
                    co_await l.write(*bl, request, true);
                    co_await sleep_for(0.2);
                    EXPECT_EQ(*replies, std::vector<B>{hx(c.answer)});
                });
        });
        EXPECT_EQ(w.band->bootloader_name(), c.boot_name);
    }
}

TEST_F(SimBandTest, ControlPointRefusesWritesUntilNotificationsAreOn) {
    SimBandOptions o;
    o.start_in_bootloader = true;
    make(o);
    run([&]() -> asio::awaitable<void> {
        co_await with_link(*central, co_await bootloader(), 20,
                           [&](GattLink& l) -> asio::awaitable<void> {
                               auto cp = l.characteristic(cfg::CP_UUID);
                               EXPECT_THROW(co_await l.write(*cp, hx("0601"), true), BleError);
                               auto c = co_await Controller::open(l);
                               B r = co_await c.cmd(hx("0601"));
                               EXPECT_EQ(r.size(), 15u);
                               EXPECT_EQ(le32(r, 3), 512u);
                               // The packet characteristic takes writes without response only.
                               EXPECT_THROW(co_await l.write(c.pkt, hx("0102"), true), BleError);
                           });
    });
}

TEST_F(SimBandTest, LinkDropAtARequestThenRetryFromTheBootloaderState) {
    SimBandOptions o;
    o.start_in_bootloader = true;
    o.faults.drop_at_request = RequestFault{0x04, 3, 1};  // init, object 1, then object 2
    make(o);
    const B init = init_packet(image, 2);
    run([&]() -> asio::awaitable<void> {
        const BleDevice dev = co_await bootloader();
        bool dropped = false;
        try {
            co_await with_link(*central, dev, 20, [&](GattLink& l) -> asio::awaitable<void> {
                auto c = co_await Controller::open(l);
                co_await c.transfer(0x01, init);
                co_await c.transfer(0x02, image);
            });
        } catch (const BleError&) {
            dropped = true;
        }
        EXPECT_TRUE(dropped);
        // The executed init packet survived; the image's progress (RAM) did not.
        auto st = w.band->bootloader_state();
        EXPECT_TRUE(st && st->init_command_valid);
        EXPECT_TRUE(st && st->data_offset == 0);
        co_await sleep_for(0.5);
        co_await with_link(*central, dev, 20, [&](GattLink& l) -> asio::awaitable<void> {
            auto c = co_await Controller::open(l);
            B sel = co_await c.cmd(hx("0602"));
            EXPECT_EQ(le32(sel, 7), 0u);
            EXPECT_EQ(co_await c.transfer(0x02, image), hx("600401"));
        });
        co_await sleep_for(1.0);
    });
    EXPECT_EQ(w.band->installed().image, image);
    EXPECT_EQ(w.band->mode(), BandMode::application);
}

TEST_F(SimBandTest, PacketFaultsShowInTheCrcOnceThenPass) {
    struct Case {
        const char* name;
        SimBandFaults f;
    };
    SimBandFaults lost, corrupt;
    lost.lose_packet = PacketFault{0x02, 1000, 1};
    corrupt.corrupt_byte = PacketFault{0x02, 1000, 1};
    for (const auto& c : {Case{"lost packet", lost}, Case{"corrupted byte", corrupt}}) {
        SCOPED_TRACE(c.name);
        SimBandOptions o;
        o.start_in_bootloader = true;
        // Buffers for both attempts' packets: only the injected fault loses one.
        o.link.rx_buffers = 64;
        make(o);
        const B init = init_packet(image, 2);
        run([&]() -> asio::awaitable<void> {
            co_await with_link(
                *central, co_await bootloader(), 20, [&](GattLink& l) -> asio::awaitable<void> {
                    auto ctl = co_await Controller::open(l);
                    co_await ctl.transfer(0x01, init);
                    w.band->set_faults(c.f);
                    for (int attempt = 0; attempt < 2; ++attempt) {
                        co_await ctl.cmd(hx("010200100000"));
                        co_await ctl.stream(image, 0, 4096);
                        B r = co_await ctl.cmd(hx("03"));
                        const bool match = le32(r, 3) == 4096 && le32(r, 7) == crc(image, 4096);
                        EXPECT_EQ(match, attempt == 1) << "attempt " << attempt;
                    }
                    EXPECT_EQ(co_await ctl.cmd(hx("04")), hx("600401"));
                });
        });
    }
}

TEST_F(SimBandTest, LostReceiptAndMissingResponse) {
    SimBandOptions o;
    o.start_in_bootloader = true;
    o.link.mtu = 23;
    make(o);
    const B init = init_packet(image, 2);
    run([&]() -> asio::awaitable<void> {
        co_await with_link(*central, co_await bootloader(), 20,
                           [&](GattLink& l) -> asio::awaitable<void> {
                               auto ctl = co_await Controller::open(l);
                               EXPECT_EQ(ctl.chunk, 20u);
                               // An ATT write longer than MTU - 3 is refused by the link.
                               EXPECT_THROW(co_await l.write(ctl.pkt, B(21, 0), false), BleError);
                               co_await ctl.transfer(0x01, init);
                               co_await ctl.cmd(hx("020400"));
                               SimBandFaults f;
                               f.lose_receipt = ReceiptFault{2, 1};
                               f.no_response = RequestFault{0x03, 1, 1};
                               w.band->set_faults(f);
                               co_await ctl.cmd(hx("010200100000"));
                               ctl.q->clear();
                               co_await ctl.stream(image, 0, 12 * 20);  // 12 packets: 3 due
                               co_await sleep_for(0.1);
                               EXPECT_EQ(ctl.q->size(), 2u);
                               if (ctl.q->size() != 2) co_return;
                               EXPECT_EQ(le32((*ctl.q)[0], 3), 80u);
                               EXPECT_EQ(le32((*ctl.q)[1], 3), 240u);
                               // Calculate CRC is processed, but its answer never comes.
                               EXPECT_THROW(co_await ctl.cmd(hx("03"), 2.0), std::runtime_error);
                               B r = co_await ctl.cmd(hx("03"));
                               EXPECT_EQ(le32(r, 3), 240u);
                           });
    });
}

TEST_F(SimBandTest, FailedFinalExecuteKeepsTheOldApplication) {
    for (bool stay : {false, true}) {
        SCOPED_TRACE(stay ? "stays in bootloader" : "dual bank");
        SimBandOptions o;
        o.start_in_bootloader = true;
        o.faults.stays_in_bootloader_after_failure = stay;
        make(o);
        const B old = w.band->installed().image;
        const B init = init_packet(image, 2, /*reverse_hash=*/false);
        run([&]() -> asio::awaitable<void> {
            co_await with_link(*central, co_await bootloader(), 20,
                               [&](GattLink& l) -> asio::awaitable<void> {
                                   auto c = co_await Controller::open(l);
                                   EXPECT_EQ(co_await c.transfer(0x01, init), hx("600401"));
                                   EXPECT_EQ(co_await c.transfer(0x02, image), hx("60040b0c"));
                               });
            co_await sleep_for(1.0);
            const std::string running =
                stay ? w.band->bootloader_address() : w.band->options().address;
            const std::string gone =
                stay ? w.band->options().address : w.band->bootloader_address();
            EXPECT_TRUE(co_await find(running));
            EXPECT_FALSE(co_await find(gone, 0.5));
        });
        EXPECT_EQ(w.band->installed().image, old);
        EXPECT_EQ(w.band->installed().fw_version, 1u);
        EXPECT_EQ(w.band->would_boot(), !stay);
        EXPECT_EQ(w.band->failed_updates(), 1);
        EXPECT_EQ(w.band->running_firmware().version, "1.0.0");
    }
}

TEST_F(SimBandTest, BootloaderThatNeverAdvertises) {
    SimBandOptions o;
    o.faults.bootloader_never_advertises = true;
    make(o);
    run([&]() -> asio::awaitable<void> {
        w.band->reset_into(BandMode::bootloader);
        EXPECT_FALSE(co_await find(w.band->bootloader_address(), 4));
    });
}

TEST_F(SimBandTest, InactiveBootloaderResetsIntoItsApplication) {
    SimBandOptions o;
    o.start_in_bootloader = true;
    o.dfu_inactivity_timeout_s = 10;  // 120 on the band; shorter here to keep the test quick
    make(o);
    run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await find(w.band->bootloader_address(), 5));
        EXPECT_EQ(w.band->mode(), BandMode::bootloader);
        co_await sleep_for(11);
        EXPECT_TRUE(co_await find(w.band->options().address));
    });
    EXPECT_EQ(w.band->mode(), BandMode::application);
}

TEST_F(SimBandTest, LinkModelCountsProtocolTime) {
    for (bool zero : {false, true}) {
        SimBandOptions o;
        o.start_in_bootloader = true;
        o.link = zero ? LinkTiming::zero() : LinkTiming{};
        make(o);
        run([&]() -> asio::awaitable<void> {
            co_await with_link(*central, co_await bootloader(), 20,
                               [&](GattLink& l) -> asio::awaitable<void> {
                                   auto c = co_await Controller::open(l);
                                   co_await c.cmd(hx("0601"));
                               });
        });
        // Subscribe and one request: two round trips of two connection intervals each.
        EXPECT_DOUBLE_EQ(w.band->link_model().modelled_seconds(),
                         zero ? 0.0 : 4 * LinkTiming{}.conn_interval_s);
    }
}

// As the SDK's request handler: a Create is answered before its page erase is done (the erase
// is queued), and the Execute waits until the flash has erased and written everything.
TEST_F(SimBandTest, CreateAnswersAtOnceAndExecuteWaitsForTheFlash) {
    SimBandOptions o;
    o.start_in_bootloader = true;
    make(o);
    const LinkTiming t = o.link;
    const B init = init_packet(image, 2);
    run([&]() -> asio::awaitable<void> {
        co_await with_link(
            *central, co_await bootloader(), 20, [&](GattLink& l) -> asio::awaitable<void> {
                auto c = co_await Controller::open(l);
                co_await c.transfer(0x01, init);
                LinkModel& m = w.band->link_model();
                const double start = m.modelled_seconds();
                const double t0 = protocol_now();
                EXPECT_EQ(co_await c.cmd(hx("010200100000")), hx("600101"));
                EXPECT_NEAR(m.modelled_seconds() - start, m.request_time(), 1e-9);
                co_await c.stream(image, 0, 4096);
                EXPECT_EQ(co_await c.cmd(hx("04")), hx("600401"));
                // The erase and the writes of 1024 words were waited for (in
                // protocol time: a late wake-up shortens the modelled waits).
                EXPECT_GE(protocol_now() - t0, t.page_erase_s + 1024 * t.word_write_s);
            });
    });
}

// ---- the world from JSON --------------------------------------------------------------------

TEST(SimConfigJson, SeveralBandsShareTheWorldsSectionsAndTheAdapter) {
    const auto j = nlohmann::json::parse(R"({
      "bands": [{"name": "Q7K-05-M221", "address": "C4:7A:1E:05:22:10"},
                {"name": "Q7K-05-M222", "address": "C4:7A:1E:05:22:20", "start_in_bootloader": true,
                 "link": {"phy_mbps": 2}, "faults": {"drop_after_bytes": 9000}},
                {"name": "Q7K-05-M223", "address": "C4:7A:1E:05:22:11", "refuses_set_name": true,
                 "bootloader_address": "C4:7A:1E:05:22:21"}],
      "link": {"conn_interval_ms": 15},
      "faults": {"lose_receipt": {"nth": 2}},
      "adapter": {"max_connections": 3}
    })");
    DefaultWorld w = make_world_from_json(j);
    ASSERT_EQ(w.bands.size(), 3u);
    // Bootloaders may share an address with another band or its bootloader.
    EXPECT_EQ(w.bands[0]->bootloader_address(), w.bands[2]->options().address);
    EXPECT_EQ(w.bands[2]->bootloader_address(), w.bands[1]->bootloader_address());
    EXPECT_TRUE(w.bands[2]->options().refuses_set_name);
    EXPECT_EQ(w.band, w.bands[0]);
    EXPECT_EQ(w.bands[0]->options().name, "Q7K-05-M221");
    EXPECT_EQ(w.bands[1]->mode(), BandMode::bootloader);
    // The world's sections are every band's defaults; a band's own ones are read over them.
    for (auto& b : w.bands) {
        EXPECT_DOUBLE_EQ(b->options().link.conn_interval_s, 0.015);
        EXPECT_TRUE(b->faults().lose_receipt.has_value());
    }
    EXPECT_EQ(w.bands[0]->options().link.phy_mbps, 1);
    EXPECT_EQ(w.bands[1]->options().link.phy_mbps, 2);
    EXPECT_FALSE(w.bands[0]->faults().drop_after_bytes.has_value());
    EXPECT_EQ(w.bands[1]->faults().drop_after_bytes, 9000u);
    EXPECT_EQ(SimCentral(w.world).max_connections(), 3);

    // A band at another band's address is refused, and so is a list together with the single
    // "band".
    const char* refused[] = {
        R"({"bands": [{"address": "C4:7A:1E:05:22:10"}, {"address": "c4:7a:1e:05:22:10"}]})",
        R"({"bands": [{"address": "C4:7A:1E:05:22:10"}], "band": {}})",
        R"({"bands": []})",
        R"({"bands": [{"adress": "C4:7A:1E:05:22:10"}]})",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW(make_world_from_json(nlohmann::json::parse(text)), Error);
    }
}

TEST(SimConfigJson, BuildsTheWorldItDescribes) {
    const auto j = nlohmann::json::parse(R"({
      "band": {"name": "Band-X", "address": "AA:BB:CC:DD:EE:FF", "start_in_bootloader": true,
               "installed": {"version": "3.1.0", "fw_version": 7, "stream": "binary"}},
      "bootloader": {"command_max_size": 256, "reexecute_succeeds": false, "softdevice_id": 203,
                     "save_progress_in_flash": true, "softdevice_version": 6001000,
                     "bootloader_version": 4, "bank_size": 65536, "bootloader_max_size": 8192},
      "link": {"mtu": null, "conn_interval_ms": 30, "rx_buffers": 4, "zero_latency": true},
      "faults": {"drop_after_bytes": 5000,
                 "drop_at_request": {"opcode": 4, "nth": 2},
                 "corrupt_byte": {"object": "command", "offset": 10, "times": 2},
                 "lose_receipt": {"nth": 3},
                 "stays_in_bootloader_after_failure": true},
      "adapter": {"refuse_connect": true}
    })");
    DefaultWorld w = make_world_from_json(j);
    const auto& o = w.band->options();
    EXPECT_EQ(o.name, "Band-X");
    EXPECT_EQ(w.band->bootloader_address(), "AA:BB:CC:DD:EE:00");  // no carry
    EXPECT_EQ(w.band->mode(), BandMode::bootloader);
    EXPECT_EQ(w.band->running_firmware().version, "3.1.0");
    EXPECT_EQ(w.band->running_firmware().stream, DemoFirmware::Stream::binary);
    EXPECT_EQ(w.band->installed().fw_version, 7u);
    EXPECT_EQ(o.bootloader.command_max_size, 256u);
    EXPECT_FALSE(o.bootloader.reexecute_succeeds);
    EXPECT_TRUE(o.bootloader.save_progress_in_flash);
    EXPECT_FALSE(BootloaderSettings{}.save_progress_in_flash);  // Nordic's default
    EXPECT_EQ(o.bootloader.softdevice_id, 203u);
    EXPECT_EQ(o.bootloader.bank_size, 65536u);
    EXPECT_EQ(o.bootloader.bootloader_max_size, 8192u);
    // The band's system firmware starts from them.
    EXPECT_EQ(w.band->system().softdevice_id, 203u);
    EXPECT_EQ(w.band->system().softdevice_version, 6001000u);
    EXPECT_EQ(w.band->system().bootloader_version, 4u);
    EXPECT_FALSE(o.link.mtu);
    EXPECT_DOUBLE_EQ(o.link.conn_interval_s, 0.030);
    EXPECT_EQ(o.link.rx_buffers, 4);
    EXPECT_TRUE(o.link.zero_latency);
    const auto f = w.band->faults();
    EXPECT_EQ(f.drop_after_bytes, 5000u);
    ASSERT_TRUE(f.drop_at_request);
    EXPECT_EQ(f.drop_at_request->opcode, 4);
    EXPECT_EQ(f.drop_at_request->nth, 2);
    EXPECT_EQ(f.drop_at_request->times, 1);
    ASSERT_TRUE(f.corrupt_byte);
    EXPECT_EQ(f.corrupt_byte->object, 0x01);
    EXPECT_EQ(f.corrupt_byte->times, 2);
    ASSERT_TRUE(f.lose_receipt);
    EXPECT_EQ(f.lose_receipt->nth, 3);
    EXPECT_TRUE(f.stays_in_bootloader_after_failure);
    EXPECT_FALSE(f.no_response);
    EXPECT_TRUE(w.world->faults().refuse_connect);
    // An empty object is the default world.
    DefaultWorld d = make_world_from_json(nlohmann::json::object());
    EXPECT_EQ(d.band->options().name, "Q7K-05-M220");
    EXPECT_EQ(d.world->peripherals().size(), 4u);
    EXPECT_EQ(d.world->adapter_count(), kSimAdapters);
    EXPECT_DOUBLE_EQ(d.band->options().link.word_write_s, 338e-6);  // the worst case
}

TEST(SimConfigJson, AdaptersAndTheLinksFlash) {
    const auto j = nlohmann::json::parse(R"({
      "adapters": 4,
      "link": {"flash": "typical", "word_write_us": 50, "data_length": 27},
      "bands": [{"address": "C4:7A:1E:05:22:10", "reach": {"hci3": -50}},
                {"address": "C4:7A:1E:05:22:20"}]
    })");
    DefaultWorld w = make_world_from_json(j);
    EXPECT_EQ(w.world->adapter_count(), 4);
    EXPECT_TRUE(w.world->reaches(*w.bands[0], 3));
    EXPECT_FALSE(w.world->reaches(*w.bands[0], 0));
    EXPECT_TRUE(w.world->reaches(*w.bands[1], 2));
    const LinkTiming& t = w.band->options().link;
    EXPECT_DOUBLE_EQ(t.page_erase_s, 0.085);  // typical …
    EXPECT_DOUBLE_EQ(t.word_write_s, 50e-6);  // … with its own figure beside it
    EXPECT_EQ(t.data_length, 27);
}

TEST(SimConfigJson, RefusesWhatItDoesNotKnowNamingTheKey) {
    struct Case {
        const char* json;
        const char* key;
    } cases[] = {
        {R"({"bnad": {}})", "bnad"},
        {R"({"band": {"rssi": "loud"}})", "band.rssi"},
        {R"({"band": {"address": "C4:7A"}})", "band.address"},
        {R"({"link": {"mtu": 10}})", "link.mtu"},
        {R"({"faults": {"lose_packet": {"object": "image", "offset": 1}}})",
         "faults.lose_packet.object"},
        {R"({"faults": {"drop_at_request": {"nth": 2}}})", "faults.drop_at_request.opcode"},
        {R"({"faults": {"drop_after_bytes": -1}})", "faults.drop_after_bytes"},
        {R"({"bootloader": {"bootloader_version": "2"}})", "bootloader.bootloader_version"},
        {R"({"band": {"installed": {"stream": "morse"}}})", "band.installed.stream"},
        {R"([1, 2])", "(top)"},
        {R"({"adapters": 17})", "adapters"},
        {R"({"bands": [{"reach": {"hci2": -50}}]})", "bands[0].reach.hci2"},
        {R"({"link": {"flash": "fast"}})", "link.flash"},
    };
    for (const auto& c : cases) {
        try {
            make_world_from_json(nlohmann::json::parse(c.json));
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const slm::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(load_world_config("/nonexistent/sim.json"), slm::Error);
}

}  // namespace sim_band_test
