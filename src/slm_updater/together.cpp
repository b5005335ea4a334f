/*
 * Spawns the tasks as separate coroutines that share a countdown, and parks the caller on a timer
 * until the count reaches zero. Each task has its own cancellation signal, through which a
 * cancellation of the caller is passed on. An empty list returns at once.
 */
#include "slm_updater/together.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "slm_updater/errors.hpp"

namespace slm {

asio::awaitable<void> run_together(std::vector<Task> tasks, std::function<void()> on_cancel) {
    // The tasks and this frame share one thread: the count needs no lock.
    struct Join {
        explicit Join(asio::any_io_executor ex) : timer(std::move(ex)) {}
        asio::steady_timer timer;
        int running = 0;
    };
    auto ex = co_await asio::this_coro::executor;
    auto join = std::make_shared<Join>(ex);
    // This timer never expires in practice; cancelling it is the wake-up, sent by the last task to
    // end or by the caller's cancellation.
    join->timer.expires_at(std::chrono::steady_clock::time_point::max());
    std::vector<asio::cancellation_signal> signals(tasks.size());
    for (std::size_t k = 0; k < tasks.size(); ++k) {
        auto finished = [join](std::exception_ptr) {
            if (--join->running == 0) join->timer.cancel();
        };
        ++join->running;
        asio::co_spawn(ex, tasks[k],
                       asio::bind_cancellation_slot(signals[k].slot(), std::move(finished)));
    }
    bool cancelled = false;
    while (join->running > 0) {
        std::error_code ec;
        co_await join->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            cancelled = true;
            if (on_cancel) on_cancel();
            for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
            // Without the reset the next wait would throw at once, destroying the signals while
            // tasks are still unwinding.
            co_await asio::this_coro::reset_cancellation_state();
        }
    }
    if (cancelled) throw CancelledError();
}

}  // namespace slm
