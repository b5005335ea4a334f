#include "cli/interrupt.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace slm::cli {

namespace {

constexpr int kInterruptedStatus = 130;
constexpr auto kCancelGrace = std::chrono::milliseconds(2500);
constexpr auto kPoll = std::chrono::milliseconds(20);

std::atomic<int> g_signals{0};

void say(const char* text) {
    (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// Async-signal-safe: counts, and ends the process on the second signal.
extern "C" void on_interrupt(int) {
    if (g_signals.fetch_add(1) >= 1) {
        say("\ninterrupted again: exiting now\n");
        std::_Exit(kInterruptedStatus);
    }
}

void install() {
    static const bool once = [] {
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        return true;
    }();
    (void)once;
}

}  // namespace

void wait_interruptible(const TaskHandle& op) {
    install();
    while (!op.wait_for(kPoll)) {
        if (g_signals.load() == 0) continue;
        say("\ninterrupted: stopping and disconnecting …\n");
        op.cancel();
        if (!op.wait_for(kCancelGrace)) {
            say("the operation did not stop in time: exiting\n");
            std::_Exit(kInterruptedStatus);
        }
        return;
    }
}

bool interrupted() {
    return g_signals.load() > 0;
}

}  // namespace slm::cli
