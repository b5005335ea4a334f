// The speed and time left of a transfer, as the progress bar and the JSON events show them.
#include "slm_updater/dfu/transfer_rate.hpp"

#include <gtest/gtest.h>

namespace transfer_rate_test {

using slm::dfu::TransferRate;

TEST(TransferRate, SpeedOverTheLastObjectsAndTimeLeft) {
    TransferRate r(40960, 4);  // ten objects of 4096 bytes
    EXPECT_FALSE(r.bytes_per_s());
    EXPECT_FALSE(r.eta_s());
    // The start (0 bytes) comes long before the first object: it is not timed.
    r.add(100.0, 0.0);
    r.add(130.0, 0.1);
    EXPECT_EQ(r.bytes(), 4096u);
    EXPECT_FALSE(r.bytes_per_s()) << "one timed report gives no speed";
    r.add(131.0, 0.2);
    EXPECT_DOUBLE_EQ(*r.bytes_per_s(), 4096.0);
    EXPECT_DOUBLE_EQ(*r.eta_s(), 8.0);
    // Objects at 1 s each, then faster at 0.5 s: the window forgets the slow ones.
    for (int k = 3; k <= 5; ++k) r.add(131.0 + (k - 2), k / 10.0);
    EXPECT_DOUBLE_EQ(*r.bytes_per_s(), 4096.0);
    for (int k = 6; k <= 9; ++k) r.add(134.0 + 0.5 * (k - 5), k / 10.0);
    EXPECT_DOUBLE_EQ(*r.bytes_per_s(), 8192.0);
    EXPECT_DOUBLE_EQ(*r.eta_s(), 0.5);
    r.add(136.5, 1.0);
    EXPECT_EQ(r.bytes(), r.total());
    EXPECT_DOUBLE_EQ(*r.eta_s(), 0.0);
}

TEST(TransferRate, EdgeCases) {
    // A stall: the same fraction again and again gives speed 0 and no time left.
    TransferRate stalled(1000);
    stalled.add(1.0, 0.5);
    stalled.add(2.0, 0.5);
    EXPECT_DOUBLE_EQ(*stalled.bytes_per_s(), 0.0);
    EXPECT_FALSE(stalled.eta_s());

    // The transfer started over (a lower fraction): the old reports no longer count.
    TransferRate again(1000);
    again.add(1.0, 0.2);
    again.add(2.0, 0.6);
    again.add(50.0, 0.1);
    EXPECT_EQ(again.bytes(), 100u);
    EXPECT_FALSE(again.bytes_per_s());
    again.add(51.0, 0.3);
    EXPECT_DOUBLE_EQ(*again.bytes_per_s(), 200.0);

    // Two reports at the same instant, a fraction out of range, an empty image.
    TransferRate same(1000);
    same.add(5.0, 0.1);
    same.add(5.0, 0.2);
    EXPECT_FALSE(same.bytes_per_s());
    same.add(6.0, 7.0);
    EXPECT_EQ(same.bytes(), 1000u);
    EXPECT_DOUBLE_EQ(*same.eta_s(), 0.0);
    TransferRate empty(0);
    empty.add(1.0, 1.0);
    empty.add(2.0, 1.0);
    EXPECT_EQ(empty.bytes(), 0u);
    EXPECT_FALSE(empty.eta_s());
}

}  // namespace transfer_rate_test
