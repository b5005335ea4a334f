#include "slm_updater/ble/qt/qt_support.hpp"

#include <algorithm>

#include "slm_updater/ble/qt/bluez_hook.hpp"
#include "slm_updater/ble/qt/qt_bridge.hpp"
#include "slm_updater/timing.hpp"

namespace slm::ble::qt {

namespace {
// BlueZ turns `Discovering` false a little after StopDiscovery returns, and Qt starts no
// discovery of its own (and stops none) while it is true: a discovery ends, and a connect or the
// next discovery begins, only once it is false, or after this much time.
constexpr double kDiscoveryOffWaitS = 3;
constexpr double kPollS = 0.05;
}  // namespace

void used(Use kind) {
    QtThread::instance().used(kind);
}

int scaled_ms(double seconds) {
    return std::max(
        1, static_cast<int>(
               std::chrono::duration_cast<std::chrono::milliseconds>(scaled(seconds)).count()));
}

std::string qs(const QString& s) {
    return s.toStdString();
}

std::string uuid_text(const QBluetoothUuid& u) {
    return lower(qs(u.toString(QUuid::WithoutBraces)));
}

QBluetoothAddress local_address(const std::string& adapter) {
    if (adapter.empty()) return {};
    if (auto all = bluez::adapters()) {
        if (auto it = all->find(adapter); it != all->end())
            return QBluetoothAddress(QString::fromStdString(it->second));
        return {};
    }
    return QBluetoothAddress(QString::fromStdString(adapter));
}

std::optional<std::string> adapter_missing(const std::string& adapter) {
    if (adapter.empty() || bluez::adapter_present(adapter).value_or(true)) return std::nullopt;
    return adapter_removed_message(adapter);
}

asio::awaitable<void> wait_until(std::function<bool()> done_on_qt, double limit_s) {
    const double until = protocol_now() + limit_s;
    for (;;) {
        std::function<void(Reply<bool>)> ask = [done_on_qt](Reply<bool> r) { r.ok(done_on_qt()); };
        auto call = qt_call<bool>(ask, 2.0, "BlueZ did not answer");
        bool done = true;
        try {
            done = co_await std::move(call);
        } catch (const BleError&) {
        }
        if (done || protocol_now() >= until) co_return;
        co_await sleep_for(kPollS);
    }
}

asio::awaitable<void> wait_discovery_off(std::string adapter) {
    std::function<bool()> off = [adapter] { return !bluez::discovering(adapter).value_or(false); };
    co_await wait_until(off, kDiscoveryOffWaitS);
}

}  // namespace slm::ble::qt
