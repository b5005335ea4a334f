/*
 * Turns SIGINT and SIGTERM into counters that ordinary code polls. The handler touches lock-free
 * atomics alone, while wait_interruptible notices the count, cancels the operation and records
 * when it did so. end_wait later derives the remaining shutdown time from that record. A live
 * OrderlyCtrlC diverts SIGINT to a separate counter, so neither cancellation nor interrupted()
 * sees those presses.
 */
#include "cli/interrupt.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace slm::cli {

namespace {

constexpr int kInterruptedStatus = 130;
constexpr auto kCancelGrace = std::chrono::milliseconds(2500);
constexpr auto kInterruptedLife = std::chrono::milliseconds(3000);  // from the cancellation
constexpr auto kEndWait = std::chrono::milliseconds(2000);
constexpr auto kPoll = std::chrono::milliseconds(20);

std::atomic<int> g_signals{0};              // interrupts that cancel, and count for the status
std::atomic<bool> g_orderly_ctrl_c{false};  // an OrderlyCtrlC lives
std::atomic<int> g_ctrl_c_presses{0};       // taken by the OrderlyCtrlC that lives
std::optional<std::chrono::steady_clock::time_point> g_cancelled_at;  // main thread

// A lock inside an atomic could deadlock if the signal landed on the thread holding it.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void say(const char* text) {
    (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// Async-signal-safe: counts, and ends the process on the second interrupt.
extern "C" void on_interrupt(int sig) {
    if (sig == SIGINT && g_orderly_ctrl_c.load()) {
        g_ctrl_c_presses.fetch_add(1);
        return;
    }
    // fetch_add returns the old value: the first signal sees 0 and returns, the second sees 1 and
    // exits without running destructors.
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
        // Kept from the first cancellation, so a later wait cannot extend the deadline.
        if (!g_cancelled_at) g_cancelled_at = std::chrono::steady_clock::now();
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

std::chrono::milliseconds end_wait() {
    if (!interrupted()) return kEndWait;
    // Interrupted, but no wait forwarded it: 3000 - 2500 leaves 500 ms.
    if (!g_cancelled_at) return kInterruptedLife - kCancelGrace;
    const auto left = kInterruptedLife - (std::chrono::steady_clock::now() - *g_cancelled_at);
    // 400 ms after cancellation, 2600 ms remain and are capped to 2000; after 2400 ms, 600 remain;
    // past 3000 the result is 0.
    return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                      std::chrono::milliseconds(0), kEndWait);
}

OrderlyCtrlC::OrderlyCtrlC() {
    install();
    // Zeroed before the flag is raised; the reverse order could erase a press just counted.
    g_ctrl_c_presses.store(0);
    g_orderly_ctrl_c.store(true);
}

OrderlyCtrlC::~OrderlyCtrlC() {
    g_orderly_ctrl_c.store(false);
}

int OrderlyCtrlC::presses() const {
    return g_ctrl_c_presses.load();
}

IgnoredSignal::IgnoredSignal(int sig) : sig_(sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig_, &sa, &prev_) != 0) {
        // With no earlier action obtained, the destructor will request the default one.
        prev_ = {};
        prev_.sa_handler = SIG_DFL;
    }
}

IgnoredSignal::~IgnoredSignal() {
    sigaction(sig_, &prev_, nullptr);
}

}  // namespace slm::cli
