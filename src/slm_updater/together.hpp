#pragma once
// Coroutines run side by side on one event loop.
#include <asio/awaitable.hpp>
#include <functional>
#include <vector>

namespace slm {

using Task = std::function<asio::awaitable<void>()>;

// Runs every task at once on the calling coroutine's executor and returns when all of them have
// ended. A task's error ends that task alone (tasks are expected to keep their failures as
// values). Cancelling the caller first calls `on_cancel` (on the same thread), then cancels every
// task (terminal) and waits for them all; then CancelledError.
asio::awaitable<void> run_together(std::vector<Task> tasks, std::function<void()> on_cancel = {});

}  // namespace slm
