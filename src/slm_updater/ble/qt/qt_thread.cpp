#include "slm_updater/ble/qt/qt_thread.hpp"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "slm_updater/ble/qt/bluez_hook.hpp"

namespace slm::ble::qt {

struct QtThread::Impl {
    std::thread thread;
    std::future<void> ended;
};

namespace {
std::atomic<bool> g_running{false};
}

QtThread& QtThread::instance() {
    // Destroyed at exit: the event loop is stopped and the thread joined then.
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
    impl_->ended = ended.get_future();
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

QtThread::~QtThread() {
    post([] { QCoreApplication::quit(); });
    // The program ends regardless: a Qt teardown that does not finish is left to the exit.
    constexpr auto kStopWait = std::chrono::seconds(2);
    if (impl_->ended.wait_for(kStopWait) == std::future_status::ready)
        impl_->thread.join();
    else
        impl_->thread.detach();
    delete impl_;
}

void QtThread::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(ctx_, std::move(fn), Qt::QueuedConnection);
}

}  // namespace slm::ble::qt
