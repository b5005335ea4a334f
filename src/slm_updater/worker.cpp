/*
 * Runs coroutines on one background thread with its own event loop and hands their outcomes to
 * other threads. An operation is posted to the loop; when it ends, its value or error goes into a
 * shared TaskState, the done callbacks run, and then the waiters wake. The outcome is guarded by
 * the state's mutex, while the cancellation signal and the set of live operations are touched on
 * the worker alone, so cancelling and draining are sent there too.
 */
#include "slm_updater/worker.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "slm_updater/errors.hpp"

namespace slm {
namespace detail {

// One operation's state, shared by its handles, its completion handler and, until it ends, the
// live set. It goes from running to done to settled and never back; the value or the error is
// written once, together with done.
struct TaskState {
    std::mutex mu;
    bool done = false;
    bool settled = false;  // done, and the done callbacks of the end have run
    std::condition_variable settled_cv;
    std::any value;
    std::optional<ErrorValue> error;
    std::vector<std::function<void(const TaskHandle&)>> callbacks;
    // Worker thread only:
    asio::cancellation_signal signal;
    bool cancel_requested = false;
    // The core's live set holds this state and this pointer holds the core, a cycle that the
    // completion breaks by moving the pointer out. cancel() reads it from other threads, so both
    // do so under mu.
    std::shared_ptr<WorkerCore> core;  // released when the operation ends
};

// io is declared first because guard is built from its executor. The guard keeps run() from
// returning while the loop has nothing to do.
struct WorkerCore {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::set<std::shared_ptr<TaskState>> live;  // worker thread only
    std::thread::id thread_id;
    std::promise<void> ended;
};

}  // namespace detail

using detail::TaskState;
using detail::WorkerCore;

// ---- TaskHandle ---------------------------------------------------------------------------

bool TaskHandle::done() const {
    std::lock_guard lk(s_->mu);
    return s_->done;
}

void TaskHandle::cancel() const {
    std::shared_ptr<WorkerCore> core;
    {
        std::lock_guard lk(s_->mu);
        if (s_->done) return;
        core = s_->core;
    }
    if (!core) return;
    // A cancellation_signal is not thread-safe, so the emit is posted to the worker. The flag
    // covers an operation whose body has not started yet, and the captured state keeps the signal
    // alive until this handler runs.
    asio::post(core->io, [s = s_] {
        s->cancel_requested = true;
        s->signal.emit(asio::cancellation_type::all);
    });
}

std::optional<ErrorValue> TaskHandle::error() const {
    std::lock_guard lk(s_->mu);
    return s_->error;
}

// The reference outlives the lock: value is not written again once done is set, and it lives as
// long as the state.
const std::any& TaskHandle::value_or_throw() const {
    std::lock_guard lk(s_->mu);
    if (!s_->done) throw std::logic_error("TaskHandle::result before the operation ended");
    if (s_->error) throw TaskFailed(*s_->error);
    return s_->value;
}

// Waits for settled, not done, so the callbacks registered before the end have returned by then.
// Not to be called on the worker thread, and so not from a queued done callback: settled is set
// there after the callbacks, and the wait would hold it up.
void TaskHandle::wait() const {
    std::unique_lock lk(s_->mu);
    s_->settled_cv.wait(lk, [this] { return s_->settled; });
}

bool TaskHandle::wait_for(std::chrono::steady_clock::duration limit) const {
    std::unique_lock lk(s_->mu);
    return s_->settled_cv.wait_for(lk, limit, [this] { return s_->settled; });
}

// The check and the push share a lock with the completion's swap, so a callback is either queued
// in time or called here, on the caller's thread. In the second case its exception reaches the
// caller, and the operation may not be settled yet.
void TaskHandle::add_done_callback(std::function<void(const TaskHandle&)> fn) const {
    {
        std::lock_guard lk(s_->mu);
        if (!s_->done) {
            s_->callbacks.push_back(std::move(fn));
            return;
        }
    }
    fn(*this);
}

// ---- AsyncWorker --------------------------------------------------------------------------

AsyncWorker::AsyncWorker(WorkerLimits limits)
    : core_(std::make_shared<WorkerCore>()), limits_(limits) {
    std::promise<std::thread::id> started;
    auto started_f = started.get_future();
    ended_ = core_->ended.get_future();
    std::thread([core = core_, &started]() mutable {
        started.set_value(std::this_thread::get_id());
        try {
            core->io.run();
        } catch (...) {
            // An exception escaping a handler ends the loop; nothing may escape the thread.
        }
        // The thread lets go of the loop before it tells that it ended: what the loop still holds
        // (handlers never run, a coroutine's frame, a link) is then destroyed by the loop's last
        // owner, the AsyncWorker on the thread that shuts it down, and never on this thread while
        // that one has gone on to end the program.
        std::promise<void> ended = std::move(core->ended);
        core.reset();
        ended.set_value();
    }).detach();
    // Blocks until the thread has reported its id, so on_worker_thread() can compare with it
    // before anything is submitted.
    core_->thread_id = started_f.get();
}

AsyncWorker::~AsyncWorker() = default;

asio::any_io_executor AsyncWorker::executor() const {
    return core_->io.get_executor();
}

bool AsyncWorker::on_worker_thread() const {
    return std::this_thread::get_id() == core_->thread_id;
}

TaskHandle AsyncWorker::submit_erased(std::function<asio::awaitable<std::any>()> op,
                                      ErrorConverter convert) {
    auto st = std::make_shared<TaskState>();
    st->core = core_;
    asio::post(core_->io, [st, op = std::move(op), convert]() mutable {
        auto core = st->core;
        core->live.insert(st);
        // Both values are parameters, not captures: parameters are kept in the coroutine's frame,
        // while captures would die with the closure when this handler returns.
        auto body = [](std::shared_ptr<TaskState> s,
                       std::function<asio::awaitable<std::any>()> f) -> asio::awaitable<std::any> {
            if (s->cancel_requested) throw CancelledError();
            co_return co_await f();
        };
        asio::co_spawn(core->io, body(st, std::move(op)),
                       asio::bind_cancellation_slot(
                           st->signal.slot(), [st, convert](std::exception_ptr e, std::any v) {
                               // The one place where an operation's exception becomes a value; the
                               // exception itself ends here, on the worker.
                               std::optional<ErrorValue> failure;
                               if (e) {
                                   try {
                                       rethrow_normalized(e);
                                   } catch (...) {
                                       e = std::current_exception();
                                   }
                                   try {
                                       failure = convert ? convert(e) : error_value(e);
                                   } catch (...) {
                                       failure.emplace();
                                       failure->kind = ErrorKind::runtime;
                                       failure->message = "unknown error";
                                   }
                                   e = nullptr;
                               }
                               std::vector<std::function<void(const TaskHandle&)>> cbs;
                               std::shared_ptr<WorkerCore> c;
                               {
                                   // Outcome, done and the callback list change under one lock.
                                   // The callbacks are swapped out to run without it, since they
                                   // receive a handle whose methods lock the same non-recursive
                                   // mutex.
                                   std::lock_guard lk(st->mu);
                                   if (failure) {
                                       st->error = std::move(failure);
                                   } else {
                                       st->value = std::move(v);
                                   }
                                   st->done = true;
                                   cbs.swap(st->callbacks);
                                   c = std::move(st->core);
                               }
                               c->live.erase(st);
                               TaskHandle h(st);
                               for (auto& cb : cbs) {
                                   try {
                                       cb(h);
                                   } catch (...) {
                                       // A done callback's failure is its owner's; the worker goes
                                       // on.
                                   }
                               }
                               {
                                   // Set under the lock so that a waiter between its check and its
                                   // sleep cannot miss the notification.
                                   std::lock_guard lk(st->mu);
                                   st->settled = true;
                               }
                               st->settled_cv.notify_all();
                           }));
    });
    return TaskHandle(st);
}

namespace {
// Gives the live operations drain_wait_s to end by themselves, cancels the rest and gives those
// cancel_wait_s, then stops the loop. With limits of 3 and 1 the stop comes after about 4 s at the
// latest, and at once when nothing is live. It works on a snapshot: operations submitted later are
// not waited for.
asio::awaitable<void> drain(std::shared_ptr<WorkerCore> core, WorkerLimits limits) {
    using clock = std::chrono::steady_clock;
    auto wait_until_ended =
        [&](double seconds,
            const std::vector<std::shared_ptr<TaskState>>& tasks) -> asio::awaitable<void> {
        const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                              std::chrono::duration<double>(seconds));
        asio::steady_timer t(core->io);
        for (;;) {
            bool all = true;
            for (auto& s : tasks) all = all && core->live.count(s) == 0;
            if (all || clock::now() >= until) co_return;
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
    };
    std::vector<std::shared_ptr<TaskState>> running(core->live.begin(), core->live.end());
    if (!running.empty()) {
        co_await wait_until_ended(limits.drain_wait_s, running);
        std::vector<std::shared_ptr<TaskState>> left;
        for (auto& s : running)
            if (core->live.count(s)) left.push_back(s);
        // Walks a copy, since a cancelled operation that ends erases itself from live.
        for (auto& s : left) {
            s->cancel_requested = true;
            s->signal.emit(asio::cancellation_type::all);
        }
        if (!left.empty()) co_await wait_until_ended(limits.cancel_wait_s, left);
    }
    core->guard.reset();
    // Makes run() return even with handlers pending, which releasing the guard alone would not do.
    core->io.stop();
}
}  // namespace

// limit_s bounds only the caller's wait; when it runs out, the drain goes on. Call it from another
// thread than the worker, which must be free to run the drain. A second call returns at once.
void AsyncWorker::shutdown(double limit_s) {
    if (shut_down_) return;
    shut_down_ = true;
    try {
        asio::co_spawn(core_->io, drain(core_, limits_), asio::detached);
        ended_.wait_for(std::chrono::duration<double>(limit_s));
    } catch (...) {
    }
}

}  // namespace slm
