// The signal scopes of the command line, in this process: while an OrderlyCtrlC lives, Ctrl-C
// is only counted (no cancellation, no interrupt status, no exit on the second press); an
// IgnoredSignal ignores its signal and gives the earlier disposition back.
#include <gtest/gtest.h>
#include <signal.h>

#include "cli/interrupt.hpp"

namespace interrupt_test {

using namespace slm::cli;

TEST(CliInterrupt, OrderlyCtrlCCountsPressesWithoutInterrupting) {
    const bool before = interrupted();
    {
        const OrderlyCtrlC ctrl_c;
        EXPECT_EQ(ctrl_c.presses(), 0);
        ASSERT_EQ(::raise(SIGINT), 0);
        ASSERT_EQ(::raise(SIGINT), 0);  // a second press does not end the process either
        EXPECT_EQ(ctrl_c.presses(), 2);
        EXPECT_EQ(interrupted(), before);
    }
    const OrderlyCtrlC again;  // each scope counts its own presses
    EXPECT_EQ(again.presses(), 0);
}

TEST(CliInterrupt, IgnoredSignalRestoresTheEarlierDisposition) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGXFSZ, &dfl, nullptr), 0);
    {
        const IgnoredSignal ignored(SIGXFSZ);
        struct sigaction now {};
        ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
        EXPECT_EQ(::raise(SIGXFSZ), 0);  // ignored: the process goes on
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

}  // namespace interrupt_test
