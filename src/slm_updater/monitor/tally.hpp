#pragma once
// The tally of one monitor stream: its notifications, packets and packets per key, the loss
// estimate from the binary frames' sequence numbers, and the counts of each window between two
// reads, from which the views take their rates.
//
// Threads: none of its own. A tally is one caller's at a time; an owner whose consumer runs on
// the worker and whose view reads on another thread guards it with one lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "slm_updater/monitor/decode.hpp"

namespace slm::monitor {

// Frames lost between two sequence numbers that follow each other in the stream: `seq` − `last`
// − 1 modulo 256, as 0 to 255 (a repeated number counts as 255 lost, one that follows directly
// as none, 255 then 0 as none).
std::int64_t sequence_gap(int last, int seq);

// What one window of the stream held (from the previous `StreamTally::take_window`, or the
// start, to this one).
struct StreamWindow {
    std::int64_t packets = 0;
    std::int64_t notifications = 0;
    // The frame estimate: the most packets that carried one key; the notifications when no
    // packet carried a key in this window. A binary frame's packets all carry the same keys, so
    // it counts frames; with text packets, those of the most frequent section.
    std::int64_t frames = 0;
    // Every key counted since the start, with its packets in this window (0 when none came).
    std::map<std::string, std::int64_t, std::less<>> keys;

    // `n` of this window per second of a window that lasted `seconds` (0 for no time at all).
    static double per_second(std::int64_t n, double seconds);
};

class StreamTally {
  public:
    // Accounts for one decoded notification and its packets, in stream order.
    void add(const std::vector<SensorPacket>& packets);
    // Back to an empty stream (the window starts again too).
    void reset();

    std::int64_t packets() const { return packets_; }
    std::int64_t notifications() const { return notifications_; }
    // The estimated number of lost binary frames; none until a packet carried a sequence number.
    std::optional<std::int64_t> lost() const;

    // The window that ends now; the next one starts here.
    StreamWindow take_window();

  private:
    std::int64_t packets_ = 0;
    std::int64_t notifications_ = 0;
    std::map<std::string, std::int64_t, std::less<>> key_counts_;  // every key, "_seq" too
    std::optional<int> last_seq_;
    std::int64_t lost_ = 0;
    // The counts when the window began.
    std::int64_t window_packets_ = 0;
    std::int64_t window_notifications_ = 0;
    std::map<std::string, std::int64_t, std::less<>> window_keys_;
};

}  // namespace slm::monitor
