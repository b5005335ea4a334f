#pragma once
// The verdict of a written band's function test: what the monitor side measures and the line
// and its records keep. A plain value; any thread.
#include <string>

namespace slm {

struct BandTestResult {
    bool pass = false;
    double fps = 0;      // frames per second of the stream over the test
    double loss = 0;     // fraction of the frames lost, 0 to 1
    int channels = 0;    // channels present and moving (of FUNCTION_TEST_CHANNELS)
    std::string reason;  // for a failure: every check it failed, "; " between them
};

// The channels a test looks for: the 14 muscle channels, the acceleration and the quaternion.
inline constexpr int FUNCTION_TEST_CHANNELS = 16;

}  // namespace slm
