// Decoder throughput: notifications per second on one core, for the band's stream forms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "slm_updater/monitor/decode.hpp"

namespace {

using slm::monitor::decode_notification;

// Each frame is 32 bytes: 0xFB, the frame index, then 30 filler bytes, so four frames give 128.
std::vector<std::uint8_t> binary_frames(int frames) {
    std::vector<std::uint8_t> n;
    for (int f = 0; f < frames; ++f) {
        n.push_back(0xFB);
        n.push_back(static_cast<std::uint8_t>(f));
        // With the one and four frames used here the filler peaks at 31 * 7 + 3 = 220, so 0xFB
        // occurs only at frame starts.
        for (int i = 2; i < 32; ++i) n.push_back(static_cast<std::uint8_t>(i * 7 + f));
    }
    return n;
}

std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// Callers build the input before the loop, so only decoding is timed.
void run(benchmark::State& state, const std::vector<std::uint8_t>& n) {
    for (auto _ : state) {
        auto d = decode_notification(n);
        benchmark::DoNotOptimize(d);
    }
    // One item per decode call, however many frames or packets the input holds.
    state.SetItemsProcessed(state.iterations());  // notifications
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n.size()));
}

void BM_Binary1Frame(benchmark::State& s) {
    run(s, binary_frames(1));
}
void BM_Binary4Frames(benchmark::State& s) {
    run(s, binary_frames(4));
}
void BM_TextMuscle(benchmark::State& s) {
    run(s, bytes("+p+128+131+97+201+64+77+180+255+0+12+140+99+100+101&"));
}
void BM_TextThreePackets(benchmark::State& s) {
    run(s, bytes("+p+128+131+97+201+64+77+180+255+0+12+140+99+100+101&+a+0.012+-0.050+0.981&"
                 "+q+0.9998+0.0000+0.0000+0.0175&\r\n"));
}
void BM_OtherBytes(benchmark::State& s) {
    std::vector<std::uint8_t> n(20);
    // Values wrap at 256 (i = 7 gives 260, stored as 4); none of the 20 is 0xFB or '+', which
    // begin the other inputs.
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i * 37 + 1);
    run(s, n);
}

BENCHMARK(BM_Binary1Frame);
BENCHMARK(BM_Binary4Frames);
BENCHMARK(BM_TextMuscle);
BENCHMARK(BM_TextThreePackets);
BENCHMARK(BM_OtherBytes);

}  // namespace

BENCHMARK_MAIN();
