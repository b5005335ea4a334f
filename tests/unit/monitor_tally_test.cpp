// The stream tally: the loss estimate from sequence numbers (first packet, wrap at 255, repeats,
// gaps), counts per notification and per key, and the windows the rates are made from.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "slm_updater/monitor/tally.hpp"

namespace monitor_tally_test {

using namespace slm::monitor;

// A binary frame's packet: muscle, acceleration and quaternion sections, its sequence number.
SensorPacket frame(int seq) {
    SensorPacket p;
    p.sections[0] = std::vector<Number>{std::int64_t{1}};
    p.sections[1] = std::vector<Number>{0.5};
    p.sections[4] = std::vector<Number>{1.0};
    p.seq = static_cast<std::uint8_t>(seq);
    return p;
}

// A text packet with the one section `index`.
SensorPacket text_packet(std::size_t index) {
    SensorPacket p;
    p.sections[index] = std::vector<Number>{std::int64_t{3}};
    return p;
}

TEST(MonitorTally, LossOfASequenceOfFrames) {
    struct Case {
        const char* what;
        std::vector<int> seqs;
        std::optional<std::int64_t> lost;
    };
    const Case cases[] = {
        {"no frame yet", {}, std::nullopt},
        {"the first frame loses nothing", {7}, 0},
        {"in order", {0, 1, 2, 3}, 0},
        {"wrap at 255 to 0", {254, 255, 0, 1}, 0},
        {"gaps", {10, 12, 15}, 3},
        {"a gap across the wrap", {250, 2}, 7},
        {"a repeated number counts a whole turn", {5, 5}, 255},
        {"backwards", {3, 1}, 253},
    };
    for (const auto& c : cases) {
        StreamTally tally;
        for (int s : c.seqs) tally.add({frame(s)});
        EXPECT_EQ(tally.lost(), c.lost) << c.what;
        EXPECT_EQ(tally.packets(), static_cast<std::int64_t>(c.seqs.size())) << c.what;
    }
    EXPECT_EQ(sequence_gap(255, 0), 0);
    EXPECT_EQ(sequence_gap(0, 255), 254);
}

TEST(MonitorTally, FramesInOneNotificationFollowEachOther) {
    StreamTally tally;
    tally.add({frame(1), frame(2), frame(4)});
    tally.add({frame(5)});
    EXPECT_EQ(tally.lost(), 1);
    EXPECT_EQ(tally.packets(), 4);
    EXPECT_EQ(tally.notifications(), 2);
}

TEST(MonitorTally, TextHasNoLossEstimate) {
    StreamTally tally;
    tally.add({text_packet(0), text_packet(1)});
    tally.add({});  // a notification that gave no packet
    EXPECT_EQ(tally.lost(), std::nullopt);
    EXPECT_EQ(tally.packets(), 2);
    EXPECT_EQ(tally.notifications(), 2);
}

TEST(MonitorTally, WindowsCountFromTheLastOne) {
    StreamTally tally;
    tally.add({text_packet(0), text_packet(1)});
    tally.add({text_packet(0)});
    StreamWindow w = tally.take_window();
    EXPECT_EQ(w.packets, 3);
    EXPECT_EQ(w.notifications, 2);
    EXPECT_EQ(w.frames, 2);  // the most frequent section
    EXPECT_EQ(w.keys, (std::map<std::string, std::int64_t, std::less<>>{{"a", 1}, {"p", 2}}));

    // Binary frames: every key of a frame counts it, "_seq" among them.
    tally.add({frame(1), frame(2)});
    w = tally.take_window();
    EXPECT_EQ(w.frames, 2);
    EXPECT_EQ(w.packets, 2);
    EXPECT_EQ(w.keys.at("_seq"), 2);
    EXPECT_EQ(w.keys.at("q"), 2);

    // Nothing came: every key seen so far is listed at 0, and no frame is counted.
    w = tally.take_window();
    EXPECT_EQ(w.packets, 0);
    EXPECT_EQ(w.frames, 0);
    EXPECT_EQ(w.keys.at("p"), 0);
    EXPECT_EQ(w.keys.size(), 4u);  // p, a, q, _seq

    // Notifications without packets: the frame estimate falls back on them.
    tally.add({});
    tally.add({});
    w = tally.take_window();
    EXPECT_EQ(w.frames, 2);
    EXPECT_EQ(w.notifications, 2);
    EXPECT_EQ(tally.packets(), 5);
}

TEST(MonitorTally, ResetStartsAnEmptyStreamAndWindow) {
    StreamTally tally;
    tally.add({frame(9), frame(11)});
    tally.reset();
    EXPECT_EQ(tally.lost(), std::nullopt);
    EXPECT_EQ(tally.packets(), 0);
    tally.add({frame(200)});
    EXPECT_EQ(tally.lost(), 0);  // no gap from the stream before the reset
    const StreamWindow w = tally.take_window();
    EXPECT_EQ(w.packets, 1);
    EXPECT_EQ(w.notifications, 1);
}

TEST(MonitorTally, PerSecond) {
    EXPECT_DOUBLE_EQ(StreamWindow::per_second(250, 0.5), 500.0);
    EXPECT_DOUBLE_EQ(StreamWindow::per_second(10, 0.0), 0.0);
}

}  // namespace monitor_tally_test
