#pragma once
// What the parts of the Qt backend share (qt_central, qt_discovery, qt_link): the kinds of work
// told to QtThread::used, Qt's text and address types turned into the backend's, and the waits
// for a BlueZ state.
//
// Threads: functions marked "Qt thread" run only there; the awaitables run on the worker.
#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QBluetoothUuid>
#include <QString>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "slm_updater/ble/qt/qt_central.hpp"
#include "slm_updater/ble/qt/qt_thread.hpp"

namespace slm::ble::qt {

// What a discovery learned of a device: the record a later connect hands to Qt.
struct QtCentral::Seen {
    QBluetoothDeviceInfo info;
};
using SeenDevices = std::map<std::string, QtCentral::Seen>;  // by address; Qt thread only

// The kinds of work the Qt thread asks of Qt, each told to QtThread::used after its first use.
enum Use : int {
    use_discovery,
    use_discovery_stop,
    use_controller,
    use_connect,
    use_services,
    use_gatt_write,
    use_disconnect,
    use_local_devices,
    use_bluez_calls,
};

// Qt thread.
void used(Use kind);

// `seconds` of protocol time as a Qt timer's milliseconds (at least 1).
int scaled_ms(double seconds);

std::string qs(const QString& s);
std::string uuid_text(const QBluetoothUuid& u);

// The address of the adapter named `adapter` (Qt thread); a null address, Qt's default
// adapter, for an empty name or one Qt does not list.
QBluetoothAddress local_address(const std::string& adapter);

// Fails the way every operation on a removed adapter fails (Qt thread).
std::optional<std::string> adapter_missing(const std::string& adapter);

// Polls a BlueZ state on the Qt thread until `done_on_qt` holds of it, at most `limit_s`.
asio::awaitable<void> wait_until(std::function<bool()> done_on_qt, double limit_s);

// Returns once BlueZ no longer reports `adapter` discovering (see qt_support.cpp).
asio::awaitable<void> wait_discovery_off(std::string adapter);

// Runs `fn` on the Qt thread and waits for its answer (at most 3 s: then `fallback`). Not on the
// Qt thread itself.
template <class T>
T on_qt(std::function<T()> fn, T fallback) {
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    QtThread::instance().post([fn = std::move(fn), done] { done->set_value(fn()); });
    if (answer.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return fallback;
    return answer.get();
}

}  // namespace slm::ble::qt
