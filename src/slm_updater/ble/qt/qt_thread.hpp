#pragma once
// The thread that owns every Qt object of the program.
//
// Qt Bluetooth needs a QCoreApplication and a running event loop on the thread that owns its
// objects. This thread creates both on first use and keeps them for the whole program; no
// other thread (neither the worker nor the Tk thread) ever touches a Qt object: they hand
// work over with `post`.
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

    // Runs `fn` on the Qt thread, in posting order. Safe from any thread.
    void post(std::function<void()> fn);
    // An object living on the Qt thread, parent of the objects the backend creates there.
    // Only for use on the Qt thread.
    QObject* context() const { return ctx_; }

    ~QtThread();

  private:
    QtThread();
    struct Impl;
    Impl* impl_;
    QObject* ctx_ = nullptr;
};

}  // namespace slm::ble::qt
