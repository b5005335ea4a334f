// The function test of a written band: against simulated bands streaming at once (sound ones,
// in text and binary form, and bands with a lossy stream, a stuck channel, a rate they cannot
// reach, firmware that echoes the rate command), and the judgement itself on samples made by
// hand (no frames, a missing section, a stream that stands still).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "slm_updater/ble/sim/config_json.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/monitor/function_test.hpp"
#include "slm_updater/timing.hpp"
#include "slm_updater/worker.hpp"

namespace monitor_function_test {

using namespace slm;
using namespace slm::monitor;

struct Case {
    const char* what;
    nlohmann::json installed, faults;
    bool pass;
    const char* reason;  // a part of the reason; "" for a pass
    int channels;
};

asio::awaitable<void> test_into(ble::Central& central, ble::BleDevice device, std::mutex& mu,
                                std::optional<BandTestResult>& slot) {
    const BandTestResult r = co_await function_test(central, device);
    std::lock_guard lk(mu);
    slot = r;
}

TEST(FunctionTest, JudgesSoundAndFaultyBandsByTheirStream) {
    const nlohmann::json text = {{"stream", "text"}, {"frame_rate_hz", 50}};
    const nlohmann::json binary = {{"stream", "binary"}, {"frame_rate_hz", 100}};
    const nlohmann::json lossy = {{"drop_frames", {{"first", 1}, {"count", 10}, {"every", 100}}}};
    nlohmann::json old_firmware = text;
    old_firmware["knows_power_off"] = false;
    const Case cases[] = {
        {"sound, text", text, {}, true, "", 16},
        {"sound, binary at 100 Hz asked for 50", binary, {}, true, "", 16},
        {"lossy, binary", binary, lossy, false, "loss", 16},
        {"lossy, text", text, lossy, false, "loss", 16},
        {"muscle channel 3 stuck",
         binary,
         {{"stuck_channel", "p3"}},
         false,
         "channels not moving: p3",
         15},
        {"quaternion stuck", text, {{"stuck_channel", "q"}}, false, "channels not moving: q", 15},
        {"too slow", binary, {{"max_frame_rate", 20}}, false, "frame rate", 16},
        {"older firmware echoes the command", old_firmware, {}, false, "echoed", 16},
    };
    nlohmann::json bands = nlohmann::json::array();
    int i = 0;
    for (const auto& c : cases) {
        char address[32];
        std::snprintf(address, sizeof address, "C4:7A:1E:05:%02d:10", 10 + 2 * i++);
        nlohmann::json b = {
            {"name", "Q7K-05-M220"}, {"address", address}, {"installed", c.installed}};
        if (!c.faults.is_null()) b["faults"] = c.faults;
        bands.push_back(b);
    }
    // Slow enough that a busy machine does not make the simulated bands fall behind.
    set_time_scale(0.2);
    auto w = ble::sim::make_world_from_json({{"bands", bands}});
    // Half on each adapter: one holds 7 links.
    ble::sim::SimCentral hci0(w.world, 0), hci1(w.world, 1);
    std::mutex mu;
    std::vector<std::optional<BandTestResult>> results(std::size(cases));
    AsyncWorker worker;
    std::vector<TaskHandle> tests;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const ble::BleDevice device{"Q7K-05-M220", bands[k]["address"].get<std::string>()};
        tests.push_back(worker.submit([&central = k % 2 ? hci1 : hci0, &mu, &slot = results[k],
                                       device] { return test_into(central, device, mu, slot); }));
    }
    for (const auto& h : tests) h.wait();
    worker.shutdown();
    set_time_scale(1.0);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(results[k]) << tests[k].error().value_or(ErrorValue{}).reason();
        const BandTestResult& r = *results[k];
        EXPECT_EQ(r.pass, c.pass) << r.reason;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        EXPECT_EQ(r.channels, c.channels) << r.reason;
        if (c.pass) {
            EXPECT_NEAR(r.fps, FUNCTION_TEST_RATE,
                        FUNCTION_TEST_RATE * FUNCTION_TEST_RATE_TOLERANCE);
            EXPECT_LE(r.loss, FUNCTION_TEST_MAX_LOSS);
        }
    }
    // The bands took the rate asked (the older firmware kept its own).
    EXPECT_EQ(w.bands[1]->stream_rate(), FUNCTION_TEST_RATE);
    EXPECT_EQ(w.bands[7]->stream_rate(), 50);
}

SensorPacket frame(std::uint8_t seq, int value, bool with_quat = true) {
    SensorPacket p;
    p.sections[0] = std::vector<Number>(14, std::int64_t{value});
    p.sections[1] = std::vector<Number>{0.1 * value, 0.0, 1.0};
    if (with_quat) p.sections[4] = std::vector<Number>{1.0, 0.0, 0.0, 0.001 * value};
    p.seq = seq;
    return p;
}

TEST(FunctionTest, TheVerdictNamesEveryCheckThatFailed) {
    {
        const StreamSample none;
        const auto r = judge_stream(none, 5, 50);
        EXPECT_FALSE(r.pass);
        EXPECT_EQ(r.reason, "no frames in 5.0 s");
    }
    {
        // 250 frames in 5 s, numbered without a gap; the quaternion never came; the rest moved.
        StreamSample s;
        for (int n = 0; n < 250; ++n) s.add({frame(static_cast<std::uint8_t>(n), n % 7, false)});
        const auto r = judge_stream(s, 5, 50);
        EXPECT_FALSE(r.pass);
        EXPECT_EQ(r.fps, 50);
        EXPECT_EQ(r.loss, 0);
        EXPECT_EQ(r.channels, 15);
        EXPECT_EQ(r.reason, "channels missing: q");
    }
    {
        // Every value the same, and 3 frames of 200 lost, at 40 fps against 50 asked.
        StreamSample s;
        for (int n = 0; n < 200; ++n)
            if (n < 10 || n > 12) s.add({frame(static_cast<std::uint8_t>(n), 4)});
        const auto r = judge_stream(s, 197.0 / 40, 50);
        EXPECT_FALSE(r.pass);
        EXPECT_NEAR(r.loss, 0.015, 1e-9);
        EXPECT_EQ(r.channels, 0);
        EXPECT_EQ(r.reason,
                  "frame rate 40.0 fps, not within 10 % of 50; loss 1.5 %, more than 1 %; channels "
                  "not moving: p0 p1 p2 p3 p4 p5 p6 p7 p8 p9 p10 p11 p12 p13 a q");
    }
}

}  // namespace monitor_function_test
