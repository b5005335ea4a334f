#pragma once
// The function test of a band back in its application after a write: its stream is read for a
// few seconds and judged. The band is asked for a rate with "+rate+{fps}&" (the one command
// it must answer: it takes the rate; older firmware echoes the command back instead), and then
// - the frame rate must be within FUNCTION_TEST_RATE_TOLERANCE of the rate asked,
// - every channel must be present and moving: the 14 muscle channels one by one, the
//   acceleration and the quaternion each as a whole (any of its components changing),
// - at most FUNCTION_TEST_MAX_LOSS of the frames may be lost: counted from the sequence
//   numbers of binary frames; a text stream numbers no frame, so its loss is what the frames
//   received fall short of the rate asked.
// The band streams at the rate asked afterwards, until it restarts.
//
// Threads: `function_test` runs on the worker; `judge_stream` is pure.
#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "slm_updater/band_test.hpp"
#include "slm_updater/ble/central.hpp"
#include "slm_updater/monitor/decode.hpp"

namespace slm::monitor {

inline constexpr double FUNCTION_TEST_SECONDS = 5.0;
inline constexpr int FUNCTION_TEST_RATE = 50;
inline constexpr double FUNCTION_TEST_RATE_TOLERANCE = 0.10;
inline constexpr double FUNCTION_TEST_MAX_LOSS = 0.01;
// From the rate command to the start of the measurement: the frames already on their way at
// the old rate arrive meanwhile.
inline constexpr double FUNCTION_TEST_SETTLE_S = 0.5;
inline constexpr double FUNCTION_TEST_CONNECT_TIMEOUT_S = 20.0;

struct FunctionTestOptions {
    double seconds = FUNCTION_TEST_SECONDS;
    int rate = FUNCTION_TEST_RATE;  // frames per second asked of the band
    double connect_timeout = FUNCTION_TEST_CONNECT_TIMEOUT_S;
};

// What a stream showed over a test; fed packet by packet.
class StreamSample {
  public:
    // One decoded notification's packets, in stream order.
    void add(const std::vector<SensorPacket>& packets);
    // A notification that echoed the command back (older firmware).
    void set_echoed() { echoed_ = true; }

  private:
    friend BandTestResult judge_stream(const StreamSample& s, double seconds, int rate);
    struct Range {
        std::vector<double> first;  // the channel's first values
        bool moved = false;
        bool seen = false;
    };
    void see(Range& r, const std::vector<Number>& values, std::size_t from, std::size_t count);

    std::array<Range, 14> muscle_;
    Range accel_, quat_;
    std::array<std::int64_t, 5> section_packets_{};
    std::optional<int> last_seq_;
    std::int64_t seq_frames_ = 0, seq_lost_ = 0;
    bool echoed_ = false;
};

// The verdict on `s`, a stream read for `seconds` after the band was asked for `rate`.
BandTestResult judge_stream(const StreamSample& s, double seconds, int rate);

// Connects to `device` (in its application), asks for the rate, reads the stream for
// `o.seconds` (protocol time) and judges it. A band that cannot be connected to or has no data
// stream fails the test (the reason says why); a cancellation leaves as CancelledError. The link
// is closed on every road.
asio::awaitable<BandTestResult> function_test(ble::Central& central, ble::BleDevice device,
                                              FunctionTestOptions o = {});

}  // namespace slm::monitor
