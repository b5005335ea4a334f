#include "slm_updater/ble/qt/qt_thread.hpp"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "slm_updater/ble/qt/bluez_hook.hpp"

namespace slm::ble::qt {

struct QtThread::Impl {
    std::thread thread;
    std::future<void> ended_f;
    std::mutex mu;         // guards `stopped` against posts
    bool stopped = false;  // the event loop has been asked to end
    bool ended = false;    // the thread ended within the wait of the first stop
    std::atomic<unsigned> used{0};
};

namespace {
std::atomic<bool> g_running{false};
}

QtThread& QtThread::instance() {
    // Destroyed at exit, if not stopped before (see `used`): the event loop is stopped and
    // the thread joined then.
    static QtThread t;
    g_running.store(true);
    return t;
}

bool QtThread::running() {
    return g_running.load();
}

QtThread::QtThread() : impl_(new Impl) {
    std::promise<QObject*> ready;
    auto started = ready.get_future();
    std::promise<void> ended;
    impl_->ended_f = ended.get_future();
    impl_->thread = std::thread([&ready, ended = std::move(ended)]() mutable {
        static int argc = 1;
        static char name[] = "solmara";
        static char* argv[] = {name, nullptr};
        // Qt Bluetooth's own log lines (e.g. "Cannot open Bluetooth Management socket" for a
        // user without CAP_NET_ADMIN) would land on standard error, which is for internal
        // error reports; failures reach the operator as BleError. QT_LOGGING_RULES turns
        // them back on.
        if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
            QLoggingCategory::setFilterRules(QStringLiteral("qt.bluetooth*=false"));
        {
            QCoreApplication app(argc, argv);
            // Qt's process-wide parts that this thread's objects use come into being before
            // the instance is complete, so that at exit they are torn down only after this
            // thread has stopped: a link still open then is closed while they still work.
            bluez::prepare();
            QObject ctx;
            ready.set_value(&ctx);
            QCoreApplication::exec();
            // Objects still parented to ctx (links never closed) go with it, on this thread.
        }
        ended.set_value();
    });
    ctx_ = started.get();
}

namespace {
// How long the exit waits for the thread when no front end ended it before.
constexpr auto kStopWait = std::chrono::seconds(2);
}  // namespace

QtThread::~QtThread() {
    stop_or_exit();
    // `impl_` stays: a worker left running at exit may still post, and finds the thread stopped.
}

bool QtThread::end(std::chrono::milliseconds wait) {
    if (!running()) return true;
    return instance().stop(wait);
}

bool QtThread::stop(std::chrono::milliseconds wait) {
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->stopped) return impl_->ended;
        impl_->stopped = true;
        QMetaObject::invokeMethod(
            ctx_, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
    // A Qt teardown that does not finish is not waited for: the caller ends the process.
    const bool ended = impl_->ended_f.wait_for(wait) == std::future_status::ready;
    if (ended)
        impl_->thread.join();
    else
        impl_->thread.detach();
    std::lock_guard lk(impl_->mu);
    impl_->ended = ended;
    return ended;
}

// At exit, Qt's process-wide objects are destroyed next: with the thread still running they
// would be destroyed under it, so the process ends here instead.
void QtThread::stop_at_exit() {
    instance().stop_or_exit();
}

void QtThread::stop_or_exit() {
    if (stop(kStopWait)) return;
    static const char kLate[] =
        "Bluetooth の処理が時間内に終わらないため終了します (Qt Bluetooth's thread did not end "
        "in time)\n";
    std::fputs(kLate, stderr);
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

void QtThread::used(int kind) {
    const unsigned bit = 1u << (kind & 15);
    if (impl_->used.fetch_or(bit) & bit) return;
    // Exit handlers run in the reverse order of their registration, and so do the destructors
    // of what Qt made on first use: one registered now runs before those of everything made
    // so far.
    std::atexit(&QtThread::stop_at_exit);
}

void QtThread::post(std::function<void()> fn) {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    QMetaObject::invokeMethod(ctx_, std::move(fn), Qt::QueuedConnection);
}

}  // namespace slm::ble::qt
