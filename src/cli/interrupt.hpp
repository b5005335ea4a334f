#pragma once
// Signals during a command, all through one handler installed with sigaction(2).
//
// Ctrl-C (SIGINT) and SIGTERM: the first one cancels the running operation, whose scopes then
// unwind (an open link disconnects) so that the command ends with its usual report; a second
// one, or an operation that has not ended 2.5 s after the cancellation, ends the process at
// once. Either way the process is gone within 3 s of the first signal. A command that ends in
// order by itself on Ctrl-C (a recording) takes Ctrl-C over with an OrderlyCtrlC instead.
//
// Threads: the scopes below and wait_interruptible belong to the command's (main) thread; the
// handler may run on any thread and only counts (or ends the process).
#include <signal.h>

#include <chrono>

#include "slm_updater/worker.hpp"

namespace slm::cli {

// Main thread: waits for `op` to end (TaskHandle::wait) and forwards an interrupt to it as a
// cancellation. On return `op` has ended.
void wait_interruptible(const TaskHandle& op);

// Whether an interrupt arrived during this process; the exit status is then 130. A Ctrl-C that
// an OrderlyCtrlC took does not count.
bool interrupted();

// What a command that an interrupt stopped says in place of an error (and of any recovery
// hint: nothing failed).
inline constexpr const char* INTERRUPTED_TEXT = "中断しました";

// Main thread: how long the end of the process may still wait for the backends' own threads
// (ble::end_backends): 2 s, and after an interrupt only what is left of the 3 s the process has
// from the cancellation.
std::chrono::milliseconds end_wait();

// For its lifetime Ctrl-C neither cancels nor ends the process: each press is only counted, for
// the command to end in order (its exit status stays its own). SIGTERM goes on as above: it
// counts as an interrupt, and a second one ends the process. One at a time.
class OrderlyCtrlC {
  public:
    OrderlyCtrlC();
    ~OrderlyCtrlC();
    OrderlyCtrlC(const OrderlyCtrlC&) = delete;
    OrderlyCtrlC& operator=(const OrderlyCtrlC&) = delete;

    // Ctrl-C presses since the scope began.
    int presses() const;
};

// Ignores a signal for its lifetime, so that a write to a closed pipe (SIGPIPE) or beyond the
// file size limit (SIGXFSZ) fails with its reason (EPIPE, EFBIG) instead of ending the process.
class IgnoredSignal {
  public:
    explicit IgnoredSignal(int sig);
    ~IgnoredSignal();
    IgnoredSignal(const IgnoredSignal&) = delete;
    IgnoredSignal& operator=(const IgnoredSignal&) = delete;

  private:
    int sig_;
    struct sigaction prev_ {};
};

}  // namespace slm::cli
