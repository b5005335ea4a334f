#include "slm_updater/ble/qt/qt_thread.hpp"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <future>
#include <thread>

namespace slm::ble::qt {

struct QtThread::Impl {
    std::thread thread;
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
    impl_->thread = std::thread([&ready] {
        static int argc = 1;
        static char name[] = "solmara";
        static char* argv[] = {name, nullptr};
        // Qt Bluetooth's own log lines (e.g. "Cannot open Bluetooth Management socket" for a
        // user without CAP_NET_ADMIN) would land on standard error, which is for internal
        // error reports; failures reach the operator as BleError. QT_LOGGING_RULES turns
        // them back on.
        if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
            QLoggingCategory::setFilterRules(QStringLiteral("qt.bluetooth*=false"));
        QCoreApplication app(argc, argv);
        QObject ctx;
        ready.set_value(&ctx);
        QCoreApplication::exec();
        // Objects still parented to ctx (links never closed) go with it, on this thread.
    });
    ctx_ = started.get();
}

QtThread::~QtThread() {
    post([] { QCoreApplication::quit(); });
    if (impl_->thread.joinable()) impl_->thread.join();
    delete impl_;
}

void QtThread::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(ctx_, std::move(fn), Qt::QueuedConnection);
}

}  // namespace slm::ble::qt
