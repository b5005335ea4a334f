// QtCentral::connect, and the link it makes: QtLink on the worker, LinkCore on the Qt thread.
#include "slm_updater/ble/qt/qt_link.hpp"

#include <QBluetoothAddress>
#include <algorithm>

#include "slm_updater/timing.hpp"

namespace slm::ble::qt {

namespace {

const char* kLinkLost = "デバイスとの接続が切れました (disconnected)";
const char* kWriteFailed = "GATT 書き込みに失敗しました (write failed)";
const char* kSubscribeFailed = "通知を設定できませんでした (CCCD write failed)";
const char* kGattTimeout = "GATT の応答がありません (no GATT response)";
constexpr double kGattTimeoutS = 30;    // BlueZ's own ATT timeout
constexpr double kDisconnectWaitS = 2;  // then the controller is dropped regardless
// A failed connect returns once BlueZ reports the link down, or after this much time.
constexpr double kLinkDownWaitS = 3;
// Pacing: a window of kUnconfirmedWrites packets is released by one of these proofs; without
// one, a full window lets one write go per this much time (a 7.5 ms connection event each, the
// slowest cadence a peripheral that asked for the shortest interval gets).
constexpr double kWriteReleaseS = 0.0075;

// BlueZ's connect refusals that a further attempt may mend.
bool transient_refusal(const std::string& message) {
    return message == "le-connection-abort-by-local" || message == "br-connection-canceled" ||
           message == "le-connection-abort-by-remote" || message == "br-connection-aborted";
}

// What Qt is handed to connect `device`: the record a discovery saw, or one made from the
// address (Qt thread).
QBluetoothDeviceInfo device_info(const SeenDevices& seen, const BleDevice& device) {
    if (auto it = seen.find(device.address); it != seen.end()) return it->second.info;
    QBluetoothDeviceInfo info(QBluetoothAddress(QString::fromStdString(device.address)),
                              QString::fromStdString(device.name), 0);
    info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    return info;
}

}  // namespace

// ---- LinkCore: the connect sequence ---------------------------------------------------------

LinkCore::LinkCore(std::shared_ptr<LinkState> st, std::string address, std::string adapter)
    : st_(std::move(st)), address_(std::move(address)), adapter_(std::move(adapter)) {}

void LinkCore::connect(const QBluetoothDeviceInfo& info, int timeout_ms, Reply<bool> reply) {
    if (auto why = adapter_missing(adapter_)) return reply.fail(*why, ErrorCause::adapter_removed);
    connecting_ = reply;
    make_controller(info);
    watch_controller();
    ask_bluez(timeout_ms);
}

void LinkCore::make_controller(const QBluetoothDeviceInfo& info) {
    auto* parent = QtThread::instance().context();
    ctl_ = adapter_.empty()
               ? QLowEnergyController::createCentral(info, parent)
               : QLowEnergyController::createCentral(info, local_address(adapter_), parent);
    used(use_controller);
}

// The controller's signals reach this core while it lives and holds the controller.
void LinkCore::watch_controller() {
    using C = QLowEnergyController;
    std::weak_ptr<LinkCore> wk = weak_from_this();
    QObject::connect(ctl_, &C::connected, ctl_, [wk] {
        if (auto c = wk.lock(); c && c->ctl_) c->on_connected();
    });
    QObject::connect(ctl_, &C::discoveryFinished, ctl_, [wk] {
        if (auto c = wk.lock(); c && c->ctl_) c->on_services_found();
    });
    QObject::connect(ctl_, &C::errorOccurred, ctl_, [wk](C::Error e) {
        if (auto c = wk.lock(); c && c->connecting_) c->on_controller_error(e);
    });
    QObject::connect(ctl_, &C::disconnected, ctl_, [wk] {
        if (auto c = wk.lock()) c->lost();
    });
}

// On BlueZ the connection is asked of BlueZ first, which keeps its reason for a refusal; Qt then
// takes over the connected device.
void LinkCore::ask_bluez(int timeout_ms) {
    auto answered = [wk = weak_from_this(), address = address_,
                     adapter = adapter_](bluez::ConnectAnswer a) {
        auto c = wk.lock();
        if (c && c->connecting_ && c->ctl_) return c->on_bluez_answer(a);
        // The attempt was given up while BlueZ made it: BlueZ keeps a link that no one holds,
        // so it is ended here.
        if (a.error_name.empty()) bluez::disconnect_device(address, adapter, [] {});
    };
    const bool asked = bluez::connect_device(address_, timeout_ms, answered, adapter_);
    used(use_bluez_calls);
    if (!asked) {
        ctl_->connectToDevice();
        used(use_connect);
    }
}

void LinkCore::on_bluez_answer(const bluez::ConnectAnswer& a) {
    if (a.error_name.empty()) {
        ctl_->connectToDevice();
        used(use_connect);
        return;
    }
    using Cause = ConnectError::Cause;
    const Cause cause = a.error_name == "org.bluez.Error.DoesNotExist" ? Cause::unknown_device
                        : transient_refusal(a.error_message)           ? Cause::transient
                                                                       : Cause::other;
    fail_connect(cause, a.error_message.empty() ? a.error_name : a.error_message);
}

void LinkCore::on_connected() {
    ctl_->discoverServices();
    used(use_services);
}

void LinkCore::on_services_found() {
    const auto uuids = ctl_->services();
    services_left_ = static_cast<int>(uuids.size()) + 1;
    for (const auto& u : uuids) {
        auto* svc = ctl_->createServiceObject(u, ctl_);
        if (!svc) {
            --services_left_;
            continue;
        }
        services_.push_back(svc);
        watch(svc);
        svc->discoverDetails(QLowEnergyService::SkipValueDiscovery);
    }
    service_ready();  // the +1 above: done at once when there are no services
}

void LinkCore::on_controller_error(QLowEnergyController::Error e) {
    using E = QLowEnergyController;
    using Cause = ConnectError::Cause;
    const Cause cause = e == E::UnknownRemoteDeviceError                  ? Cause::unknown_device
                        : e == E::ConnectionError || e == E::UnknownError ? Cause::transient
                                                                          : Cause::other;
    fail_connect(cause, ctl_ ? qs(ctl_->errorString()) : std::string());
}

void LinkCore::fail_connect(ConnectError::Cause cause, const std::string& why) {
    cause_ = static_cast<int>(cause);
    auto reply = *connecting_;
    connecting_.reset();
    reply.fail("接続できませんでした (connect failed: " + why + "): " + address_);
    lost();
}

void LinkCore::abandon(std::function<void()> settled) {
    connecting_.reset();
    lost();
    bluez::disconnect_device(address_, adapter_, std::move(settled));
}

// Services whose details Qt has read, one by one; the link is usable once all are.
void LinkCore::service_ready() {
    if (--services_left_ > 0 || !connecting_) return;
    // Qt keeps attribute handles to itself: the link numbers its characteristics.
    std::vector<Characteristic> chars;
    std::uint16_t next = 1;
    for (auto* svc : services_) {
        for (const auto& ch : svc->characteristics()) {
            const auto h = next++;
            chars.push_back({uuid_text(ch.uuid()), h});
            by_handle_[h] = {svc, ch};
        }
    }
    std::optional<int> mtu;
    if (ctl_->mtu() > 0) mtu = ctl_->mtu();
    if (!mtu) mtu = bluez::link_mtu(address_, adapter_);  // Qt 6.4 on BlueZ reports -1
    {
        std::lock_guard lk(st_->mu);
        st_->chars = std::move(chars);
        st_->mtu = mtu;
        st_->connected = true;
    }
    auto r = *connecting_;
    connecting_.reset();
    r.ok(true);
}

// ---- LinkCore: the connected link -----------------------------------------------------------

void LinkCore::watch(QLowEnergyService* svc) {
    using S = QLowEnergyService;
    std::weak_ptr<LinkCore> wk = weak_from_this();
    QObject::connect(svc, &S::stateChanged, svc, [wk](S::ServiceState s) {
        auto c = wk.lock();
        if (c && s == S::RemoteServiceDiscovered) c->service_ready();
    });
    QObject::connect(svc, &S::characteristicChanged, svc,
                     [wk, svc](const QLowEnergyCharacteristic& ch, const QByteArray& v) {
                         if (auto c = wk.lock()) c->notified(svc, ch, v);
                     });
    QObject::connect(svc, &S::characteristicWritten, svc,
                     [wk](const QLowEnergyCharacteristic&, const QByteArray&) {
                         auto c = wk.lock();
                         if (!c) return;
                         c->release_pacing();  // Qt's GATT jobs run in order
                         c->answer(Job::write, std::nullopt);
                     });
    QObject::connect(svc, &S::descriptorWritten, svc,
                     [wk](const QLowEnergyDescriptor&, const QByteArray&) {
                         auto c = wk.lock();
                         if (!c) return;
                         c->release_pacing();
                         c->answer(Job::descriptor, std::nullopt);
                     });
    QObject::connect(svc, &S::errorOccurred, svc, [wk](S::ServiceError e) {
        auto c = wk.lock();
        if (!c) return;
        if (e == S::CharacteristicWriteError)
            c->answer(Job::write, kWriteFailed);
        else if (e == S::DescriptorWriteError)
            c->answer(Job::descriptor, kSubscribeFailed);
        else if (c->connecting_ && e != S::NoError)
            c->service_ready();  // a service that cannot be read is left out
    });
}

void LinkCore::notified(QLowEnergyService* svc, const QLowEnergyCharacteristic& ch,
                        const QByteArray& value) {
    std::uint16_t h = 0;
    for (const auto& [handle, entry] : by_handle_)
        if (entry.first == svc && entry.second == ch) h = handle;
    if (h == 0) return;
    Sub sub;
    {
        std::lock_guard lk(st_->mu);
        st_->unconfirmed = 0;  // the peer answered: what was written before has arrived
        st_->window_full_since = -1;
        auto it = st_->subs.find(h);
        if (it == st_->subs.end() || !st_->connected) return;
        sub = it->second;
    }
    Bytes bytes(value.begin(), value.end());
    std::weak_ptr<LinkState> ws = st_;
    sub.post([ws, h, bytes = std::move(bytes)] {
        auto s = ws.lock();
        if (!s) return;
        NotifyFn fn;
        {
            std::lock_guard lk(s->mu);
            auto it = s->subs.find(h);
            if (!s->connected || it == s->subs.end()) return;
            fn = it->second.fn;
        }
        fn(h, bytes);
    });
}

void LinkCore::answer(Job job, const std::optional<std::string>& error) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->job != job) continue;
        auto reply = it->reply;
        pending_.erase(it);
        if (error)
            reply.fail(*error);
        else
            reply.ok(true);
        return;
    }
    if (error) {  // a write without response: no one waits for it
        std::lock_guard lk(st_->mu);
        if (st_->failure.empty()) st_->failure = *error;
    }
}

void LinkCore::release_pacing() {
    std::lock_guard lk(st_->mu);
    st_->unconfirmed = 0;
    st_->window_full_since = -1;
}

void LinkCore::write_without_response(std::uint16_t handle, const QByteArray& bytes) {
    auto it = by_handle_.find(handle);
    if (!ctl_ || it == by_handle_.end()) return;
    it->second.first->writeCharacteristic(it->second.second, bytes,
                                          QLowEnergyService::WriteWithoutResponse);
    used(use_gatt_write);
}

void LinkCore::write(std::uint16_t handle, const QByteArray& bytes, Reply<bool> reply) {
    auto it = by_handle_.find(handle);
    if (!ctl_) return reply.fail(kLinkLost);
    if (it == by_handle_.end()) return reply.fail("characteristic not found");
    pending_.push_back({Job::write, reply});
    it->second.first->writeCharacteristic(it->second.second, bytes,
                                          QLowEnergyService::WriteWithResponse);
    used(use_gatt_write);
}

void LinkCore::write_cccd(std::uint16_t handle, bool enable, Reply<bool> reply) {
    auto it = by_handle_.find(handle);
    if (!ctl_) return reply.fail(kLinkLost);
    if (it == by_handle_.end()) return reply.fail("characteristic not found");
    const auto& ch = it->second.second;
    const auto d = ch.clientCharacteristicConfiguration();
    if (!d.isValid()) return reply.fail("この特性は通知に対応していません (no CCCD descriptor)");
    QByteArray value = QLowEnergyCharacteristic::CCCDDisable;
    if (enable) {
        const bool indicate_only = (ch.properties() & QLowEnergyCharacteristic::Indicate) &&
                                   !(ch.properties() & QLowEnergyCharacteristic::Notify);
        value = indicate_only ? QLowEnergyCharacteristic::CCCDEnableIndication
                              : QLowEnergyCharacteristic::CCCDEnableNotification;
    }
    pending_.push_back({Job::descriptor, reply});
    it->second.first->writeDescriptor(d, value);
    used(use_gatt_write);
}

void LinkCore::disconnect(Reply<bool> reply) {
    if (!ctl_) return reply.ok(true);
    closing_.push_back(reply);
    ctl_->disconnectFromDevice();
    used(use_disconnect);
}

void LinkCore::lost() {
    {
        std::lock_guard lk(st_->mu);
        st_->connected = false;
        st_->subs.clear();
    }
    if (connecting_)
        connecting_->fail("接続できませんでした (connection lost while connecting): " + address_);
    connecting_.reset();
    for (auto& p : pending_) p.reply.fail(kLinkLost);
    pending_.clear();
    for (auto& r : closing_) r.ok(true);
    closing_.clear();
    drop_controller();
}

void LinkCore::drop_controller() {
    if (!ctl_) return;
    auto* c = ctl_;
    ctl_ = nullptr;
    services_.clear();
    by_handle_.clear();
    QObject::disconnect(c, nullptr, nullptr, nullptr);
    if (c->state() != QLowEnergyController::UnconnectedState) {
        c->disconnectFromDevice();
        used(use_disconnect);
    }
    c->deleteLater();
}

// ---- QtLink ---------------------------------------------------------------------------------

QtLink::QtLink(BleDevice dev, std::shared_ptr<LinkState> st, std::shared_ptr<LinkCore> core)
    : dev_(std::move(dev)), st_(std::move(st)), core_(std::move(core)) {}

QtLink::~QtLink() {
    QtThread::instance().post([core = core_] { core->lost(); });
}

std::optional<Characteristic> QtLink::characteristic(std::string_view uuid) const {
    const std::string u = lower(uuid);
    std::lock_guard lk(st_->mu);
    for (const auto& c : st_->chars)
        if (c.uuid == u) return c;
    return std::nullopt;
}

asio::awaitable<void> QtLink::write(const Characteristic& c, std::span<const std::uint8_t> data,
                                    bool with_response) {
    ensure_usable();
    QByteArray bytes(reinterpret_cast<const char*>(data.data()),
                     static_cast<qsizetype>(data.size()));
    if (!with_response) {
        co_await pace();
        QtThread::instance().post(
            [core = core_, h = c.handle, bytes] { core->write_without_response(h, bytes); });
        co_return;
    }
    std::function<void(Reply<bool>)> start = [core = core_, h = c.handle, bytes](Reply<bool> r) {
        core->write(h, bytes, r);
    };
    auto call = qt_call<bool>(start, kGattTimeoutS, kGattTimeout);
    co_await std::move(call);
}

asio::awaitable<void> QtLink::subscribe(const Characteristic& c, NotifyFn fn) {
    ensure_usable();
    // Registered first: an indication may follow the CCCD write at once. (The executor is named
    // first: no temporaries in a full-expression with a co_await, for GCC 12.)
    const auto ex = co_await asio::this_coro::executor;
    {
        WorkerPost post(ex);
        std::lock_guard lk(st_->mu);
        st_->subs[c.handle] = Sub{std::move(fn), post};
    }
    try {
        co_await cccd(c, true);
    } catch (...) {
        std::lock_guard lk(st_->mu);
        st_->subs.erase(c.handle);
        throw;
    }
}

asio::awaitable<void> QtLink::unsubscribe(const Characteristic& c) {
    ensure_usable();
    {
        std::lock_guard lk(st_->mu);
        st_->subs.erase(c.handle);
    }
    co_await cccd(c, false);
}

std::optional<int> QtLink::mtu() const {
    std::lock_guard lk(st_->mu);
    return st_->mtu;
}

bool QtLink::connected() const {
    std::lock_guard lk(st_->mu);
    return st_->connected;
}

asio::awaitable<void> QtLink::disconnect() {
    {
        std::lock_guard lk(st_->mu);
        st_->subs.clear();
    }
    std::function<void(Reply<bool>)> start = [core = core_](Reply<bool> r) { core->disconnect(r); };
    Abandon abandon = [core = core_](std::function<void()> settled) {
        core->lost();
        settled();
    };
    try {
        auto call = qt_call<bool>(start, kDisconnectWaitS, "disconnect", abandon);
        co_await std::move(call);
    } catch (...) {
        // Never fails: the controller is dropped by `abandon` in any case.
    }
    std::lock_guard lk(st_->mu);
    st_->connected = false;
}

void QtLink::ensure_usable() {
    std::lock_guard lk(st_->mu);
    if (!st_->connected) throw BleError(kLinkLost);
    if (!st_->failure.empty()) {
        auto f = std::move(st_->failure);
        st_->failure.clear();
        throw BleError(f);
    }
}

// Pacing of writes without response. Qt 6.4 reports no completion for them, so a write returns
// once it is handed to Qt, which sends a link's writes in order. At most kUnconfirmedWrites may
// be outstanding: any proof that the peer has received what came before (a notification or
// indication from it, or the completion of a later write with response or CCCD write, which Qt
// runs after them) opens the window again; without one a full window lets one more write go
// every kWriteReleaseS. A DFU transfer with packet receipts gets a proof every few packets and
// never waits here.
asio::awaitable<void> QtLink::pace() {
    for (;;) {
        {
            std::lock_guard lk(st_->mu);
            if (!st_->connected) throw BleError(kLinkLost);
            const double now = protocol_now();
            if (st_->unconfirmed >= QtCentral::kUnconfirmedWrites) {
                // One write at a time, as the slowest link would carry them, rather than the
                // whole window at once after it had time for all of them: a stream without
                // receipts keeps going instead of stopping at every window.
                if (st_->window_full_since < 0) st_->window_full_since = now;
                const int gone = static_cast<int>((now - st_->window_full_since) / kWriteReleaseS);
                if (gone > 0) {
                    st_->unconfirmed -= std::min(gone, st_->unconfirmed);
                    st_->window_full_since += gone * kWriteReleaseS;
                }
            }
            if (st_->unconfirmed < QtCentral::kUnconfirmedWrites) {
                ++st_->unconfirmed;
                co_return;
            }
        }
        co_await sleep_for(0.001);
    }
}

asio::awaitable<void> QtLink::cccd(const Characteristic& c, bool enable) {
    std::function<void(Reply<bool>)> start = [core = core_, h = c.handle, enable](Reply<bool> r) {
        core->write_cccd(h, enable, r);
    };
    auto call = qt_call<bool>(start, kGattTimeoutS, kGattTimeout);
    co_await std::move(call);
}

// ---- QtCentral::connect ---------------------------------------------------------------------

asio::awaitable<std::unique_ptr<GattLink>> QtCentral::connect(const BleDevice& device,
                                                              double timeout_s) {
    co_await wait_discovery_off(adapter_);
    auto st = std::make_shared<LinkState>();
    auto core = std::make_shared<LinkCore>(st, device.address, adapter_);
    std::function<void(Reply<bool>)> start = [core, seen = seen_, device,
                                              timeout_ms = scaled_ms(timeout_s)](Reply<bool> r) {
        core->connect(device_info(*seen, device), timeout_ms, r);
    };
    Abandon abandon = [core](std::function<void()> settled) { core->abandon(std::move(settled)); };
    auto call = qt_call<bool>(start, timeout_s, connect_timeout_message(device.address), abandon,
                              ErrorCause::connect_timeout);
    std::optional<std::string> failed;
    ErrorCause failed_cause = ErrorCause::none;
    try {
        co_await std::move(call);
    } catch (const BleError& e) {
        failed = e.what();
        failed_cause = e.cause();
    }
    if (failed) {
        // The next attempt starts only once BlueZ has the link down.
        std::function<bool()> down = [address = device.address, adapter = adapter_] {
            return !bluez::device_connected(address, adapter).value_or(false);
        };
        co_await wait_until(down, kLinkDownWaitS);
        throw ConnectError(*failed, core->cause(), failed_cause);
    }
    co_return own_->track(std::make_unique<QtLink>(device, st, core));
}

}  // namespace slm::ble::qt
