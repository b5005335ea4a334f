#pragma once
// The background worker: one asio io_context run by a thread of its own. Every BLE
// operation runs on it as a C++20 coroutine; several may be in progress at once and
// interleave at their wait points.
//
// Threads: `submit`, `TaskHandle::cancel`, `done`, `result`, `error` and `add_done_callback`
// may be called from any thread; `wait` and `wait_for` from any thread but the worker's.
// Operations, their cancellation and their done callbacks run on the worker thread (a callback
// added to an already finished handle runs at once, on the adding thread).
//
// Errors: an operation's exception never leaves the worker thread. Where the operation ends,
// on the worker, it is turned into an ErrorValue (by the converter given to `submit`), and
// that value is all that other threads see of it.
#include <any>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include "slm_updater/errors.hpp"

namespace slm {

namespace detail {
struct TaskState;
struct WorkerCore;
template <class T>
struct awaitable_value;
template <class T>
struct awaitable_value<asio::awaitable<T>> {
    using type = T;
};
}  // namespace detail

class TaskHandle {
  public:
    TaskHandle() = default;

    // True once the operation has ended: returned, failed, or stopped after a cancel.
    bool done() const;
    // Asks the operation to stop; returns at once. It reaches the operation at its next wait
    // point as a CancelledError (empty message), so that its scopes unwind.
    void cancel() const;
    // After the end: the value (use result<void>() or get() for operations without one); for
    // an operation that failed, a TaskFailed made on the calling thread from its error value.
    // Calling before the end is a logic error.
    template <class T>
    T result() const {
        const std::any& v = value_or_throw();
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return std::any_cast<T>(v);
        }
    }
    void get() const { (void)value_or_throw(); }
    // The error the operation ended with (a cancellation included), or nullopt: before the
    // end and after a success.
    std::optional<ErrorValue> error() const;
    // `fn` runs once when the operation ends, on the worker thread; at once (on the calling
    // thread) if it has already ended.
    void add_done_callback(std::function<void(const TaskHandle&)> fn) const;
    // Blocks the calling thread until the operation has ended and every done callback added
    // before its end has run; then `result` and `error` may be read. Never on the worker
    // thread (the end it waits for runs there). A front end that must also hear its user
    // (Ctrl-C, a window's events) waits in slices with `wait_for`. An operation left running
    // when its worker was shut down never ends: wait only while the worker runs.
    void wait() const;
    // The same for at most `limit` of real (not protocol) time; true when the operation has
    // ended (its done callbacks run), false when the time ran out first.
    bool wait_for(std::chrono::steady_clock::duration limit) const;

    bool valid() const { return static_cast<bool>(s_); }
    bool operator==(const TaskHandle& o) const { return s_ == o.s_; }

  private:
    friend class AsyncWorker;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : s_(std::move(s)) {}
    const std::any& value_or_throw() const;
    std::shared_ptr<detail::TaskState> s_;
};

struct WorkerLimits {
    double drain_wait_s = 2.0;   // running operations may end by themselves within this
    double cancel_wait_s = 0.5;  // then what is left is cancelled and given this much more
};

class AsyncWorker {
  public:
    explicit AsyncWorker(WorkerLimits limits = {});
    // Never blocks. A worker that was not shut down is abandoned: its thread keeps running
    // whatever hangs on it until the process ends, and owns everything it still touches.
    ~AsyncWorker();
    AsyncWorker(const AsyncWorker&) = delete;
    AsyncWorker& operator=(const AsyncWorker&) = delete;

    // Turns an operation's escaped exception into the value other threads see; runs on the
    // worker where the operation ended. `error_value` by default; a flash adds its hint.
    using ErrorConverter = ErrorValue (*)(std::exception_ptr);

    // Schedules `make_op()` (a coroutine function returning asio::awaitable<T>) on the
    // worker and returns at once.
    template <class F>
    TaskHandle submit(F make_op, ErrorConverter convert = &error_value) {
        using T = typename detail::awaitable_value<std::invoke_result_t<F&>>::type;
        return submit_erased(
            [f = std::move(make_op)]() mutable -> asio::awaitable<std::any> {
                if constexpr (std::is_void_v<T>) {
                    co_await f();
                    co_return std::any{};
                } else {
                    co_return std::any(co_await f());
                }
            },
            convert);
    }

    // Drains and stops the worker: running operations get `drain_wait_s` to end by
    // themselves, the rest are cancelled and get `cancel_wait_s` more, then the loop stops.
    // Waits for the thread at most `limit_s`. Errors are ignored. Call once, not on the worker.
    // When the thread ended within `limit_s`, it holds nothing any more: what the loop still
    // owns (handlers never run, their links) is destroyed with this AsyncWorker, on the thread
    // that destroys it.
    void shutdown(double limit_s = 3.0);

    asio::any_io_executor executor() const;
    // True on the worker's own thread.
    bool on_worker_thread() const;

  private:
    TaskHandle submit_erased(std::function<asio::awaitable<std::any>()> op, ErrorConverter convert);
    std::shared_ptr<detail::WorkerCore> core_;
    std::future<void> ended_;  // ready once the thread has let go of the loop
    WorkerLimits limits_;
    bool shut_down_ = false;
};

}  // namespace slm
