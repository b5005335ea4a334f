// The simulated band's data stream, received through the monitor session: text packets or
// binary frames as the running firmware's header says (also after a flash), injected frame
// drops that the sequence numbers reveal, and an injected link loss.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dfu_test_package.hpp"
#include "flash_test_support.hpp"
#include "slm_updater/ble/sim/config_json.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/monitor/session.hpp"
#include "slm_updater/timing.hpp"

namespace sim_stream_test {

using namespace slm;
using namespace slm::ble::sim;
using monitor::SensorPacket;

std::vector<std::uint8_t> image_for(DemoFirmware::Stream stream, int rate,
                                    std::string version = "3.0.0") {
    DemoFirmware fw;
    fw.version = version;
    fw.stream = stream;
    fw.frame_rate_hz = static_cast<std::uint16_t>(rate);
    auto img = encode_demo_header(fw);
    img.resize(8192);
    for (std::size_t i = DEMO_HEADER_SIZE; i < img.size(); ++i) img[i] = std::uint8_t(i * 13);
    return img;
}

// What a session delivered; filled on the worker thread.
struct Received {
    std::mutex mu;
    std::vector<SensorPacket> packets;
    std::vector<std::string> displays, status;
    int notifications = 0;
};

class SimStream : public ::testing::Test {
  protected:
    void SetUp() override { set_time_scale(0.05); }
    void TearDown() override {
        worker.shutdown();
        set_time_scale(1.0);
    }

    // Runs a session until `enough` (checked under the lock after each notification) or its
    // own end; gives its error.
    std::optional<ErrorValue> receive(SimCentral& central, const ble::BleDevice& dev,
                                      std::function<bool(const Received&)> enough) {
        auto stop = std::make_shared<monitor::StopFlag>();
        auto on_packet = [this, stop, enough](const SensorPacket&, const std::string& display,
                                              const std::vector<SensorPacket>& packets) {
            std::lock_guard lk(got.mu);
            ++got.notifications;
            got.displays.push_back(display);
            got.packets.insert(got.packets.end(), packets.begin(), packets.end());
            if (enough(got)) stop->set();
        };
        auto on_status = [this](const monitor::SessionStatus& s) {
            std::lock_guard lk(got.mu);
            got.status.push_back(s.text());
        };
        TaskHandle h = worker.submit([&central, dev, on_packet, on_status, stop] {
            return monitor::monitor(central, dev, on_packet, on_status, stop);
        });
        dfu::testing::wait_done(h);
        return h.error();
    }

    Received got;
    AsyncWorker worker;
    const ble::BleDevice band_dev{"Q7K-05-M220", "C4:7A:1E:05:22:0A"};
};

TEST_F(SimStream, TextFirmwareSendsMuscleAccelerationAndQuaternionPackets) {
    auto w = make_default_world();  // demo firmware 1.0.0: text at 50 Hz
    SimCentral central(w.world);
    ASSERT_EQ(receive(central, band_dev, [](const Received& r) { return r.packets.size() >= 30; }),
              std::nullopt);
    std::lock_guard lk(got.mu);
    ASSERT_GE(got.packets.size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) {
        const SensorPacket& p = got.packets[i];
        const char* want = i % 3 == 0 ? "p" : i % 3 == 1 ? "a" : "q";
        ASSERT_EQ(p.keys(), (std::vector<std::string_view>{want})) << i;
        const auto& v = *p.section(want);
        EXPECT_EQ(v.size(), i % 3 == 0 ? 14u : i % 3 == 1 ? 3u : 4u);
        for (const auto& n : v) EXPECT_EQ(monitor::is_integer(n), i % 3 == 0);
    }
    EXPECT_EQ(got.displays[0].substr(0, 3), "+p+");
}

TEST_F(SimStream, TextPacketsLongerThanThePayloadArriveCut) {
    nlohmann::json cfg = {{"link", {{"mtu", 23}}}};
    auto w = make_world_from_json(cfg);
    SimCentral central(w.world);
    ASSERT_EQ(receive(central, band_dev, [](const Received& r) { return r.notifications >= 40; }),
              std::nullopt);
    std::lock_guard lk(got.mu);
    for (const auto& d : got.displays) EXPECT_LE(d.size(), 20u);
    // The muscle packet's head still decodes (with fewer values); its tails give nothing.
    EXPECT_LT(got.packets.size(), static_cast<std::size_t>(got.notifications));
}

TEST_F(SimStream, BinaryFramesWithDropsAndLinkLoss) {
    nlohmann::json cfg = {{"band", {{"installed", {{"stream", "binary"}, {"frame_rate_hz", 250}}}}},
                          {"faults",
                           {{"drop_frames", {{"first", 20}, {"count", 3}, {"every", 50}}},
                            {"drop_link_after_frames", 300}}}};
    auto w = make_world_from_json(cfg);
    SimCentral central(w.world);
    ASSERT_EQ(receive(central, band_dev, [](const Received&) { return false; }), std::nullopt);
    std::unique_lock lk(got.mu);
    // Frames 20-22, 70-72, …, 270-272 were lost: 18 of 300.
    EXPECT_EQ(w.band->frames_streamed(), 300u);
    EXPECT_EQ(w.band->frames_dropped(), 18u);
    ASSERT_EQ(got.packets.size(), 300u - 18u);
    int gaps = 0;
    for (std::size_t i = 0; i < got.packets.size(); ++i) {
        const SensorPacket& p = got.packets[i];
        ASSERT_EQ(p.keys(), (std::vector<std::string_view>{"p", "a", "q", "_seq", "_ms"}));
        if (i) gaps += (*p.seq - *got.packets[i - 1].seq - 1 + 256) % 256;
        double norm = 0;
        for (const auto& q : *p.section("q")) norm += monitor::as_double(q) * monitor::as_double(q);
        EXPECT_NEAR(norm, 1.0, 1e-3);
    }
    EXPECT_EQ(gaps, 18);
    EXPECT_EQ(got.packets[0].seq, 0);
    EXPECT_EQ(got.displays[0].substr(0, 12), "BIN #000  fb");
    ASSERT_GE(got.status.size(), 2u);
    EXPECT_EQ(got.status[got.status.size() - 2], "コマンド送信不可: 接続が切れました。");
    EXPECT_EQ(got.status.back(), "切断しました。");
    // The link loss was one-shot: the band takes a new connection and streams on.
    got.packets.clear();
    lk.unlock();
    ASSERT_EQ(receive(central, band_dev, [](const Received& r) { return r.packets.size() >= 10; }),
              std::nullopt);
}

TEST_F(SimStream, StreamsAsTheNewlyWrittenFirmwareAfterAFlash) {
    auto w = make_default_world();
    SimCentral central(w.world);
    ASSERT_EQ(receive(central, band_dev, [](const Received& r) { return r.packets.size() >= 3; }),
              std::nullopt);
    {
        std::lock_guard lk(got.mu);
        EXPECT_FALSE(got.packets[0].seq.has_value());
        got.packets.clear();
    }
    const auto dir =
        std::filesystem::temp_directory_path() / ("sim_stream_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto image = image_for(DemoFirmware::Stream::binary, 200);
    dfu::testing::write_package(dir / "bin200.zip", dfu::testing::init_packet_for(image, 30000),
                                image);
    const auto r = dfu::testing::run_flash(worker, central, dir / "bin200.zip", band_dev);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(r.reason(), "");
    ASSERT_TRUE(dfu::testing::band_runs(*w.band, image));
    for (int i = 0; i < 200 && !w.band->advertisement(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(receive(central, band_dev, [](const Received& r) { return r.packets.size() >= 5; }),
              std::nullopt);
    std::lock_guard lk(got.mu);
    ASSERT_GE(got.packets.size(), 5u);
    EXPECT_TRUE(got.packets[0].seq.has_value());
    EXPECT_EQ(got.packets[0].section("p")->size(), 14u);
}

TEST(SimStreamLoad, AStreamThatCannotKeepUpStillLetsTheWorkerRun) {
    // Protocol time a million times faster than real: no machine sends 250 frames a
    // millisecond, so the band is always behind. The session must still get its
    // subscription, its notifications and its orderly end on the same worker. Its connect is
    // bounded by protocol time too: 10^6 s, one second of real time (the default 20 s would be
    // 20 µs, less than the connect's own work).
    set_time_scale(1e-6);
    nlohmann::json cfg = {
        {"band", {{"installed", {{"stream", "binary"}, {"frame_rate_hz", 250}}}}}};
    auto w = make_world_from_json(cfg);
    SimCentral central(w.world);
    AsyncWorker worker;
    auto stop = std::make_shared<monitor::StopFlag>();
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto on_packet = [stop, seen](const SensorPacket&, const std::string&,
                                  const std::vector<SensorPacket>&) {
        if (++*seen >= 20) stop->set();
    };
    const ble::BleDevice dev{"Q7K-05-M220", "C4:7A:1E:05:22:0A"};
    TaskHandle h = worker.submit([&central, dev, on_packet, stop] {
        return monitor::monitor(
            central, dev, on_packet, [](const monitor::SessionStatus&) {}, stop, 1e6);
    });
    dfu::testing::wait_done(h);
    EXPECT_EQ(h.error().value_or(ErrorValue{}).message, "");
    EXPECT_GE(seen->load(), 20);
    worker.shutdown();
    set_time_scale(1.0);
}

}  // namespace sim_stream_test
