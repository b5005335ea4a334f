#pragma once
// Waiting on the worker for work done on the Qt thread.
//
// `qt_call` hands a start function to the Qt thread and suspends the calling coroutine until
// the Qt side answers through its `Reply`, the timeout passes, or the operation is
// cancelled. Answers reach the worker as asio completions (posted to its executor), never
// after its io_context is gone.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "slm_updater/ble/qt/qt_thread.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"

namespace slm::ble::qt::detail {
// One `qt_call`'s wait on the worker: its timer ends when the answer arrives.
template <class T>
struct Wait {
    explicit Wait(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<T> value;
    std::optional<std::string> error;
    ErrorCause cause = ErrorCause::none;  // of `error`
};
}  // namespace slm::ble::qt::detail

namespace slm::ble::qt {

// Posts handlers to one worker's executor from any thread, and drops them once that
// worker's io_context is being destroyed (an abandoned or finished worker).
class WorkerPost {
  public:
    WorkerPost() = default;
    explicit WorkerPost(asio::any_io_executor ex);
    // False when the handler was dropped.
    bool operator()(std::function<void()> fn) const;
    bool valid() const { return static_cast<bool>(life_); }

    struct Life {
        std::mutex mu;
        bool alive = true;
    };

  private:
    asio::any_io_executor ex_;
    std::shared_ptr<Life> life_;
};

// The Qt side's answer to one `qt_call`. Copyable; the first `ok` or `fail` counts, later
// ones are ignored. Used on the Qt thread.
template <class T>
class Reply {
  public:
    Reply(std::weak_ptr<detail::Wait<T>> w, WorkerPost post) : w_(std::move(w)), post_(post) {}
    void ok(T v) const {
        finish([v = std::move(v)](detail::Wait<T>& w) mutable { w.value = std::move(v); });
    }
    void fail(std::string msg, ErrorCause cause = ErrorCause::none) const {
        finish([m = std::move(msg), cause](detail::Wait<T>& w) mutable {
            w.error = std::move(m);
            w.cause = cause;
        });
    }
    bool answered() const { return fired_->load(); }

  private:
    template <class F>
    void finish(F f) const {
        if (fired_->exchange(true)) return;
        post_([w = w_, f = std::move(f)]() mutable {
            auto s = w.lock();
            if (!s) return;
            f(*s);
            s->timer.cancel();
        });
    }
    std::weak_ptr<detail::Wait<T>> w_;
    WorkerPost post_;
    std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
};

// Stops, on the Qt thread, what a `qt_call` started, and calls `settled` (on the Qt thread, at
// once or later) once nothing of it is left in flight: its objects gone, and what was asked of
// the stack to undo it (a disconnection) sent and answered.
using Abandon = std::function<void(std::function<void()> settled)>;

// The longest real time an abandoned call waits for its `settled`: well within the front
// ends' grace after Ctrl-C.
inline constexpr auto kAbandonWait = std::chrono::milliseconds(1500);

// Runs `start(reply)` on the Qt thread and awaits the reply. After `timeout_s` of protocol
// time (0: none) fails with BleError(`timeout_msg`); a failure reply is a BleError with its
// message. On timeout or cancellation `abandon` runs on the Qt thread, and the error leaves
// only once it has settled (at most kAbandonWait): a caller that then ends, or ends the
// program, leaves nothing of the call running.
// Create the awaitable in a statement of its own and then await it: GCC 12 destroys the
// temporaries of a full-expression that holds a co_await (the std::function and std::string
// made for the parameters) twice.
template <class T>
asio::awaitable<T> qt_call(std::function<void(Reply<T>)> start, double timeout_s,
                           std::string timeout_msg, Abandon abandon = {},
                           ErrorCause timeout_cause = ErrorCause::none) {
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<detail::Wait<T>>(ex);
    Reply<T> reply(w, WorkerPost(ex));
    if (timeout_s > 0)
        w->timer.expires_after(scaled(timeout_s));
    else
        w->timer.expires_after(std::chrono::hours(24 * 365));
    QtThread::instance().post([start = std::move(start), reply] { start(reply); });
    std::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (w->value) co_return std::move(*w->value);
    if (w->error) throw BleError(*w->error, w->cause);
    if (abandon) {
        // Awaited even after a cancellation: the wait must not throw at once.
        const bool throwing = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        auto settle = std::make_shared<detail::Wait<bool>>(ex);
        Reply<bool> settled(settle, WorkerPost(ex));
        settle->timer.expires_after(kAbandonWait);
        QtThread::instance().post(
            [abandon = std::move(abandon), settled] { abandon([settled] { settled.ok(true); }); });
        std::error_code ignored;
        co_await settle->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_await asio::this_coro::throw_if_cancelled(throwing);
    }
    if (ec == asio::error::operation_aborted) throw CancelledError();
    throw BleError(timeout_msg, timeout_cause);
}

}  // namespace slm::ble::qt
