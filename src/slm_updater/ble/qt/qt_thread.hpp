#pragma once
// The thread that owns every Qt object of the program.
//
// Qt Bluetooth needs a QCoreApplication and a running event loop on the thread that owns its
// objects. This thread creates both on first use and keeps them until the program exits; no
// other thread (neither the worker nor the Tk thread) ever touches a Qt object: they hand
// work over with `post`.
//
// The thread is ended (its event loop stopped, its objects deleted there) before any of Qt's
// process-wide objects that its work brought into being is destroyed: by the front end before
// main returns (`end`), or else at exit.
#include <chrono>
#include <functional>

class QObject;

namespace slm::ble::qt {

class QtThread {
  public:
    // The one instance; starts the thread (and its QCoreApplication) on first call, so that a
    // program that never uses Bluetooth never pays for it.
    static QtThread& instance();
    // Whether the thread has been started.
    static bool running();

    // Runs `fn` on the Qt thread, in posting order. Safe from any thread. Once the thread has
    // stopped (the program is exiting) `fn` is dropped.
    void post(std::function<void()> fn);
    // An object living on the Qt thread, parent of the objects the backend creates there.
    // Only for use on the Qt thread.
    QObject* context() const { return ctx_; }

    // Ends the thread: its event loop, then its objects and its QCoreApplication, there; waits
    // for that at most `wait`. True once the thread has ended (at once when it never started),
    // false when it still runs: the process must then end without destroying its static
    // objects (std::_Exit), which would destroy Qt's process-wide objects under it. Later calls
    // give the first one's answer. A front end calls it on its main thread once its workers are
    // gone, before it returns from main; the exit handlers below are only the backstop of
    // programs that do not.
    static bool end(std::chrono::milliseconds wait);

    // Qt thread: call right after Qt was first asked for a kind of work (a discovery, a
    // connection, the adapters' list), which may bring process-wide Qt objects into being
    // that are destroyed at exit; the thread is then ended at exit before they go. `kind`
    // names the kind of work (0 to 15); later calls for a kind already told do nothing.
    void used(int kind);

    ~QtThread();

  private:
    QtThread();
    bool stop(std::chrono::milliseconds wait);
    // At exit: ends the thread, or the process when the thread does not end in time.
    void stop_or_exit();
    static void stop_at_exit();
    struct Impl;
    Impl* impl_;
    QObject* ctx_ = nullptr;
};

}  // namespace slm::ble::qt
