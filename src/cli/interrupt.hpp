#pragma once
// Ctrl-C (SIGINT) and SIGTERM during a command: the first one cancels the running operation,
// whose scopes then unwind (an open link disconnects) so that the command ends with its usual
// report; a second one, or an operation that has not ended 2.5 s after the cancellation, ends
// the process at once. Either way the process is gone within 3 s of the first signal.
#include "slm_updater/worker.hpp"

namespace slm::cli {

// Main thread: waits for `op` to end (TaskHandle::wait) and forwards an interrupt to it as a
// cancellation. On return `op` has ended.
void wait_interruptible(const TaskHandle& op);

// Whether an interrupt arrived during this process; the exit status is then 130.
bool interrupted();

}  // namespace slm::cli
