#include "slm_updater/ble/qt/qt_central.hpp"

#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QTimer>
#include <atomic>
#include <deque>
#include <future>
#include <set>

#include "slm_updater/ble/qt/bluez_hook.hpp"
#include "slm_updater/ble/qt/qt_bridge.hpp"
#include "slm_updater/timing.hpp"

namespace slm::ble::qt {

struct QtCentral::Seen {
    QBluetoothDeviceInfo info;
};

namespace {

const char* kLinkLost = "デバイスとの接続が切れました (disconnected)";
const char* kWriteFailed = "GATT 書き込みに失敗しました (write failed)";
const char* kSubscribeFailed = "通知を設定できませんでした (CCCD write failed)";
const char* kGattTimeout = "GATT の応答がありません (no GATT response)";
constexpr double kGattTimeoutS = 30;    // BlueZ's own ATT timeout
constexpr double kDisconnectWaitS = 2;  // then the controller is dropped regardless
constexpr double kScanGraceS = 5;       // past the window: Qt never finished
// BlueZ turns `Discovering` false a little after StopDiscovery returns, and Qt starts no
// discovery of its own (and stops none) while it is true: a discovery ends, and a connect or the
// next discovery begins, only once it is false, or after this much time.
constexpr double kDiscoveryOffWaitS = 3;
// A failed connect returns once BlueZ reports the link down, or after this much time.
constexpr double kLinkDownWaitS = 3;
constexpr double kPollS = 0.05;
// A discovery that heard enough ends this much later: the scan response that carries a name
// follows its advertisement closely, and BlueZ sets the record's Name when it arrives.
constexpr double kScanResponseWaitS = 0.3;
// Pacing: a window of kUnconfirmedWrites packets is released by one of these proofs, or
// after this much time per packet (a 7.5 ms connection event each, the slowest cadence a
// peripheral that asked for the shortest interval gets).
constexpr double kWindowReleaseS = QtCentral::kUnconfirmedWrites * 0.0075;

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

std::string address_of(const QBluetoothDeviceInfo& info) {
    // CoreBluetooth hides addresses behind a per-host UUID.
    if (info.address().isNull()) return uuid_text(QBluetoothUuid(info.deviceUuid()));
    return qs(info.address().toString());
}

// BlueZ names an unnamed device by its address written with dashes: that is no name.
std::string name_of(const QBluetoothDeviceInfo& info) {
    std::string name = qs(info.name());
    std::string dashed = qs(info.address().toString());
    for (auto& ch : dashed)
        if (ch == ':') ch = '-';
    if (lower(name) == lower(dashed) || name == qs(info.address().toString())) return {};
    return name;
}

std::string discovery_error(QBluetoothDeviceDiscoveryAgent::Error e, const QString& text) {
    using A = QBluetoothDeviceDiscoveryAgent;
    switch (e) {
        case A::PoweredOffError:
            return "Bluetooth アダプタがオフです (adapter is powered off)";
        case A::InvalidBluetoothAdapterError:
            return "Bluetooth アダプタが見つかりません (no Bluetooth adapter)";
        case A::MissingPermissionsError:
            return "Bluetooth を使う権限がありません (permission refused)";
        case A::LocationServiceTurnedOffError:
            return "位置情報サービスがオフのため Bluetooth スキャンができません (location service "
                   "off)";
        default:
            return "Bluetooth スキャンに失敗しました (" + qs(text) + ")";
    }
}

// BlueZ's connect refusals that a further attempt may mend.
bool transient_refusal(const std::string& message) {
    return message == "le-connection-abort-by-local" || message == "br-connection-canceled" ||
           message == "le-connection-abort-by-remote" || message == "br-connection-aborted";
}

// Polls a BlueZ state on the Qt thread until `done` holds of it, at most `limit_s`.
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

// ---- the link ---------------------------------------------------------------------------

struct Sub {
    NotifyFn fn;
    WorkerPost post;
};

// Shared by the worker side and the Qt side of one link; guarded by `mu`.
struct LinkState {
    std::mutex mu;
    bool connected = false;
    std::map<std::uint16_t, Sub> subs;
    std::string failure;  // a write without response the peer refused, told once
    int unconfirmed = 0;  // writes without response since the last proof of arrival
    double window_full_since = -1;
    // Fixed once connected:
    std::vector<Characteristic> chars;
    std::optional<int> mtu;
};

// The Qt side of one link: lives on (and is only touched on) the Qt thread.
struct LinkCore {
    enum class Job { write, descriptor };
    struct Pending {
        Job job;
        Reply<bool> reply;
    };
    std::shared_ptr<LinkState> st;
    std::string address;
    std::string adapter;  // empty: the default adapter
    QLowEnergyController* ctl = nullptr;
    std::vector<QLowEnergyService*> services;
    int services_left = 0;
    std::map<std::uint16_t, std::pair<QLowEnergyService*, QLowEnergyCharacteristic>> by_handle;
    std::optional<Reply<bool>> connecting;
    // Why the connection attempt failed (a ConnectError::Cause); set on the Qt thread before the
    // failure is answered.
    std::atomic<int> cause{static_cast<int>(ConnectError::Cause::other)};
    std::deque<Pending> pending;  // Qt runs a controller's GATT jobs one after another
    std::vector<Reply<bool>> closing;

    void release_pacing() {
        std::lock_guard lk(st->mu);
        st->unconfirmed = 0;
        st->window_full_since = -1;
    }

    void answer(Job job, const std::optional<std::string>& error) {
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->job != job) continue;
            auto reply = it->reply;
            pending.erase(it);
            if (error)
                reply.fail(*error);
            else
                reply.ok(true);
            return;
        }
        if (error) {  // a write without response: no one waits for it
            std::lock_guard lk(st->mu);
            if (st->failure.empty()) st->failure = *error;
        }
    }

    void lost() {
        {
            std::lock_guard lk(st->mu);
            st->connected = false;
            st->subs.clear();
        }
        if (connecting)
            connecting->fail("接続できませんでした (connection lost while connecting): " + address);
        connecting.reset();
        for (auto& p : pending) p.reply.fail(kLinkLost);
        pending.clear();
        for (auto& r : closing) r.ok(true);
        closing.clear();
        drop_controller();
    }

    void drop_controller() {
        if (!ctl) return;
        auto* c = ctl;
        ctl = nullptr;
        services.clear();
        by_handle.clear();
        QObject::disconnect(c, nullptr, nullptr, nullptr);
        if (c->state() != QLowEnergyController::UnconnectedState) {
            c->disconnectFromDevice();
            used(use_disconnect);
        }
        c->deleteLater();
    }

    void service_ready() {
        if (--services_left > 0 || !connecting) return;
        // Qt keeps attribute handles to itself: the link numbers its characteristics.
        std::vector<Characteristic> chars;
        std::uint16_t next = 1;
        for (auto* svc : services) {
            for (const auto& ch : svc->characteristics()) {
                const auto h = next++;
                chars.push_back({uuid_text(ch.uuid()), h});
                by_handle[h] = {svc, ch};
            }
        }
        std::optional<int> mtu;
        if (ctl->mtu() > 0) mtu = ctl->mtu();
        if (!mtu) mtu = bluez::link_mtu(address, adapter);  // Qt 6.4 on BlueZ reports -1
        {
            std::lock_guard lk(st->mu);
            st->chars = std::move(chars);
            st->mtu = mtu;
            st->connected = true;
        }
        auto r = *connecting;
        connecting.reset();
        r.ok(true);
    }

    void watch(QLowEnergyService* svc, const std::shared_ptr<LinkCore>& self) {
        std::weak_ptr<LinkCore> wk = self;
        QObject::connect(svc, &QLowEnergyService::stateChanged, svc,
                         [wk](QLowEnergyService::ServiceState s) {
                             auto c = wk.lock();
                             if (c && s == QLowEnergyService::RemoteServiceDiscovered)
                                 c->service_ready();
                         });
        QObject::connect(svc, &QLowEnergyService::characteristicChanged, svc,
                         [wk, svc](const QLowEnergyCharacteristic& ch, const QByteArray& v) {
                             if (auto c = wk.lock()) c->notified(svc, ch, v);
                         });
        QObject::connect(svc, &QLowEnergyService::characteristicWritten, svc,
                         [wk](const QLowEnergyCharacteristic&, const QByteArray&) {
                             auto c = wk.lock();
                             if (!c) return;
                             c->release_pacing();  // Qt's GATT jobs run in order
                             c->answer(Job::write, std::nullopt);
                         });
        QObject::connect(svc, &QLowEnergyService::descriptorWritten, svc,
                         [wk](const QLowEnergyDescriptor&, const QByteArray&) {
                             auto c = wk.lock();
                             if (!c) return;
                             c->release_pacing();
                             c->answer(Job::descriptor, std::nullopt);
                         });
        QObject::connect(svc, &QLowEnergyService::errorOccurred, svc,
                         [wk](QLowEnergyService::ServiceError e) {
                             auto c = wk.lock();
                             if (!c) return;
                             if (e == QLowEnergyService::CharacteristicWriteError)
                                 c->answer(Job::write, kWriteFailed);
                             else if (e == QLowEnergyService::DescriptorWriteError)
                                 c->answer(Job::descriptor, kSubscribeFailed);
                             else if (c->connecting && e != QLowEnergyService::NoError)
                                 c->service_ready();  // a service that cannot be read is left out
                         });
    }

    void notified(QLowEnergyService* svc, const QLowEnergyCharacteristic& ch,
                  const QByteArray& value) {
        std::uint16_t h = 0;
        for (const auto& [handle, entry] : by_handle)
            if (entry.first == svc && entry.second == ch) h = handle;
        if (h == 0) return;
        Sub sub;
        {
            std::lock_guard lk(st->mu);
            st->unconfirmed = 0;  // the peer answered: what was written before has arrived
            st->window_full_since = -1;
            auto it = st->subs.find(h);
            if (it == st->subs.end() || !st->connected) return;
            sub = it->second;
        }
        Bytes bytes(value.begin(), value.end());
        std::weak_ptr<LinkState> ws = st;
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
};

class QtLink : public GattLink {
  public:
    QtLink(BleDevice dev, std::shared_ptr<LinkState> st, std::shared_ptr<LinkCore> core)
        : dev_(std::move(dev)), st_(std::move(st)), core_(std::move(core)) {}

    ~QtLink() override {
        // No waiting here: the controller is dropped on the Qt thread.
        QtThread::instance().post([core = core_] { core->lost(); });
    }

    std::optional<Characteristic> characteristic(std::string_view uuid) const override {
        const std::string u = lower(uuid);
        std::lock_guard lk(st_->mu);
        for (const auto& c : st_->chars)
            if (c.uuid == u) return c;
        return std::nullopt;
    }

    asio::awaitable<void> write(const Characteristic& c, std::span<const std::uint8_t> data,
                                bool with_response) override {
        ensure_usable();
        QByteArray bytes(reinterpret_cast<const char*>(data.data()),
                         static_cast<qsizetype>(data.size()));
        if (!with_response) {
            co_await pace();
            QtThread::instance().post([core = core_, h = c.handle, bytes] {
                auto it = core->by_handle.find(h);
                if (!core->ctl || it == core->by_handle.end()) return;
                it->second.first->writeCharacteristic(it->second.second, bytes,
                                                      QLowEnergyService::WriteWithoutResponse);
                used(use_gatt_write);
            });
            co_return;
        }
        auto start = [core = core_, h = c.handle, bytes](Reply<bool> r) {
            auto it = core->by_handle.find(h);
            if (!core->ctl) return r.fail(kLinkLost);
            if (it == core->by_handle.end()) return r.fail("characteristic not found");
            core->pending.push_back({LinkCore::Job::write, r});
            it->second.first->writeCharacteristic(it->second.second, bytes,
                                                  QLowEnergyService::WriteWithResponse);
            used(use_gatt_write);
        };
        auto call = qt_call<bool>(start, kGattTimeoutS, kGattTimeout);
        co_await std::move(call);
    }

    asio::awaitable<void> subscribe(const Characteristic& c, NotifyFn fn) override {
        ensure_usable();
        // Registered first: an indication may follow the CCCD write at once. (The executor
        // is named first: no temporaries in a full-expression with a co_await, for GCC 12.)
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

    asio::awaitable<void> unsubscribe(const Characteristic& c) override {
        ensure_usable();
        {
            std::lock_guard lk(st_->mu);
            st_->subs.erase(c.handle);
        }
        co_await cccd(c, false);
    }

    std::optional<int> mtu() const override {
        std::lock_guard lk(st_->mu);
        return st_->mtu;
    }

    bool connected() const override {
        std::lock_guard lk(st_->mu);
        return st_->connected;
    }

    asio::awaitable<void> disconnect() override {
        {
            std::lock_guard lk(st_->mu);
            st_->subs.clear();
        }
        auto start = [core = core_](Reply<bool> r) {
            if (!core->ctl) return r.ok(true);
            core->closing.push_back(r);
            core->ctl->disconnectFromDevice();
            used(use_disconnect);
        };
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

    const BleDevice& device() const override { return dev_; }

  private:
    void ensure_usable() {
        std::lock_guard lk(st_->mu);
        if (!st_->connected) throw BleError(kLinkLost);
        if (!st_->failure.empty()) {
            auto f = std::move(st_->failure);
            st_->failure.clear();
            throw BleError(f);
        }
    }

    // Pacing of writes without response. Qt 6.4 reports no completion for them, so a write
    // returns once it is handed to Qt, which sends a link's writes in order. At most
    // kUnconfirmedWrites may be outstanding: any proof that the peer has received what came
    // before (a notification or indication from it, or the completion of a later write with
    // response or CCCD write, which Qt runs after them) opens the window again; without one
    // the window reopens after kWindowReleaseS. A DFU transfer with packet receipts gets a
    // proof every few packets and never waits here.
    asio::awaitable<void> pace() {
        for (;;) {
            {
                std::lock_guard lk(st_->mu);
                if (!st_->connected) throw BleError(kLinkLost);
                const double now = protocol_now();
                if (st_->unconfirmed >= QtCentral::kUnconfirmedWrites) {
                    if (st_->window_full_since < 0) st_->window_full_since = now;
                    if (now - st_->window_full_since >= kWindowReleaseS) {
                        st_->unconfirmed = 0;
                        st_->window_full_since = -1;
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

    asio::awaitable<void> cccd(const Characteristic& c, bool enable) {
        auto start = [core = core_, h = c.handle, enable](Reply<bool> r) {
            auto it = core->by_handle.find(h);
            if (!core->ctl) return r.fail(kLinkLost);
            if (it == core->by_handle.end()) return r.fail("characteristic not found");
            const auto& ch = it->second.second;
            const auto d = ch.clientCharacteristicConfiguration();
            if (!d.isValid())
                return r.fail("この特性は通知に対応していません (no CCCD descriptor)");
            QByteArray value = QLowEnergyCharacteristic::CCCDDisable;
            if (enable) {
                const bool indicate_only = (ch.properties() & QLowEnergyCharacteristic::Indicate) &&
                                           !(ch.properties() & QLowEnergyCharacteristic::Notify);
                value = indicate_only ? QLowEnergyCharacteristic::CCCDEnableIndication
                                      : QLowEnergyCharacteristic::CCCDEnableNotification;
            }
            core->pending.push_back({LinkCore::Job::descriptor, r});
            it->second.first->writeDescriptor(d, value);
            used(use_gatt_write);
        };
        auto call = qt_call<bool>(start, kGattTimeoutS, kGattTimeout);
        co_await std::move(call);
    }

    BleDevice dev_;
    std::shared_ptr<LinkState> st_;
    std::shared_ptr<LinkCore> core_;
};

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

// The address of the adapter named `adapter` (Qt thread); a null address, Qt's default
// adapter, for an empty name or one Qt does not list.
QBluetoothAddress local_address(const std::string& adapter) {
    if (adapter.empty()) return {};
    if (auto all = bluez::adapters()) {
        if (auto it = all->find(adapter); it != all->end())
            return QBluetoothAddress(QString::fromStdString(it->second));
        return {};
    }
    return QBluetoothAddress(QString::fromStdString(adapter));
}

// Fails the way every operation on a removed adapter fails (Qt thread).
std::optional<std::string> adapter_missing(const std::string& adapter) {
    if (adapter.empty() || bluez::adapter_present(adapter).value_or(true)) return std::nullopt;
    return adapter_removed_message(adapter);
}

}  // namespace

// ---- QtCentral -----------------------------------------------------------------------------

// The Qt thread starts with the first discovery or connection, not with the program.
QtCentral::QtCentral(std::string adapter)
    : adapter_(std::move(adapter)), seen_(std::make_shared<std::map<std::string, Seen>>()) {}

std::vector<std::string> QtCentral::adapter_names() {
    std::function<std::vector<std::string>()> list = [] {
        std::vector<std::string> out;
        const auto hosts = QBluetoothLocalDevice::allDevices();
        used(use_local_devices);
        const auto bluez_names = bluez::adapters();
        if (!bluez_names) {
            for (const auto& h : hosts) out.push_back(qs(h.address().toString()));
            return out;
        }
        // BlueZ's name for each adapter Qt lists (an adapter BlueZ shows but Qt does not is left
        // out: Qt could not use it).
        for (const auto& [name, address] : *bluez_names)
            for (const auto& h : hosts)
                if (lower(qs(h.address().toString())) == lower(address)) out.push_back(name);
        return out;
    };
    return on_qt(list, std::vector<std::string>{});
}

bool QtCentral::gone() const {
    if (adapter_.empty()) return false;
    std::function<bool()> ask = [a = adapter_] {
        return !bluez::adapter_present(a).value_or(true);
    };
    return on_qt(ask, false);
}

QtCentral::~QtCentral() {
    // What the Qt thread may still hold is freed there.
    if (QtThread::running()) QtThread::instance().post([seen = std::move(seen_)] {});
}

asio::awaitable<std::vector<Advertisement>> QtCentral::discover(double seconds) {
    co_return co_await discover_until(seconds, {});
}

asio::awaitable<std::vector<Advertisement>> QtCentral::discover_until(double seconds,
                                                                      EnoughHeard enough) {
    struct Scan {
        QBluetoothDeviceDiscoveryAgent* agent = nullptr;
        std::vector<Advertisement> found;
        std::map<std::string, std::size_t> index;
        // Addresses heard during this discovery. Qt also lists every device BlueZ remembers
        // when a discovery starts; BlueZ invalidates RSSI when a discovery stops, so a record
        // counts as heard once it carries an RSSI during this one.
        std::set<std::string> heard;
        // Qt thread: ends the discovery and frees its agent; what it still sends is not heard.
        void drop_agent() {
            if (!agent) return;
            QObject::disconnect(agent, nullptr, nullptr, nullptr);
            agent->stop();
            used(use_discovery_stop);
            agent->deleteLater();
            agent = nullptr;
        }
    };
    co_await wait_discovery_off(adapter_);
    auto scan = std::make_shared<Scan>();
    // `enough` is asked on this worker, and only while this discovery runs: the Qt thread posts
    // what was heard each time a device is first heard or its name changes.
    const bool ask = static_cast<bool>(enough);
    auto asking = std::make_shared<EnoughHeard>(std::move(enough));
    struct Done {
        std::shared_ptr<EnoughHeard> asking;
        ~Done() { *asking = nullptr; }
    } done{asking};
    WorkerPost to_worker(co_await asio::this_coro::executor);
    const int window_ms = std::max(
        1, static_cast<int>(
               std::chrono::duration_cast<std::chrono::milliseconds>(scaled(seconds)).count()));
    auto start = [scan, seen = seen_, window_ms, adapter = adapter_, asking, ask,
                  to_worker](Reply<std::vector<Advertisement>> r) {
        if (auto why = adapter_missing(adapter)) return r.fail(*why, ErrorCause::adapter_removed);
        if (auto why = bluez::unavailable_reason()) return r.fail(*why);
        auto* agent = adapter.empty()
                          ? new QBluetoothDeviceDiscoveryAgent(QtThread::instance().context())
                          : new QBluetoothDeviceDiscoveryAgent(local_address(adapter),
                                                               QtThread::instance().context());
        scan->agent = agent;
        agent->setLowEnergyDiscoveryTimeout(window_ms);
        // The end of the discovery, when the window ran out or enough was heard.
        auto complete = [scan, r, adapter] {
            if (!scan->agent) return;
            // Qt keeps the name of a device's first sighting; a name that came later (a scan
            // response) is the better one.
            const auto names = bluez::device_names(adapter);
            std::erase_if(scan->found, [&](const Advertisement& a) {
                return !scan->heard.count(a.device.address);
            });
            for (auto& a : scan->found) {
                auto it = names.find(a.device.address);
                if (it != names.end() && !it->second.empty())
                    a.device.name = a.local_name = it->second;
            }
            scan->drop_agent();
            r.ok(std::move(scan->found));
        };
        // Hands what was heard so far to the worker, which stops the discovery when it is enough.
        auto tell = [scan, asking, to_worker, complete] {
            std::vector<Advertisement> so_far;
            for (const auto& a : scan->found)
                if (scan->heard.count(a.device.address)) so_far.push_back(a);
            // Ended a moment later, so that a name in the scan response reaches BlueZ's record.
            auto end_soon = [scan, complete] {
                if (!scan->agent) return;
                QTimer::singleShot(scaled_ms(kScanResponseWaitS), scan->agent, complete);
            };
            to_worker([asking, end_soon, so_far = std::move(so_far)] {
                if (*asking && (*asking)(so_far)) QtThread::instance().post(end_soon);
            });
        };
        auto record = [scan, seen, adapter, tell, ask](const QBluetoothDeviceInfo& info,
                                                       bool rssi_news) {
            if (!(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration))
                return;
            Advertisement a;
            a.adapter = adapter;
            a.device = {name_of(info), address_of(info)};
            a.local_name = a.device.name;
            for (const auto& u : info.serviceUuids()) a.service_uuids.push_back(uuid_text(u));
            if (info.rssi() != 0) a.rssi = info.rssi();
            (*seen)[a.device.address].info = info;
            const bool first_heard =
                rssi_news && a.rssi && scan->heard.insert(a.device.address).second;
            auto [it, fresh] = scan->index.emplace(a.device.address, scan->found.size());
            bool renamed = false;
            if (fresh) {
                scan->found.push_back(std::move(a));
            } else {
                auto& old = scan->found[it->second];
                if (a.device.name.empty()) a.device.name = a.local_name = old.device.name;
                if (a.service_uuids.empty()) a.service_uuids = old.service_uuids;
                if (!a.rssi) a.rssi = old.rssi;
                renamed = a.device.name != old.device.name;
                old = std::move(a);
            }
            if (ask && (first_heard || (renamed && scan->heard.count(it->first)))) tell();
        };
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, agent,
                         [record](const QBluetoothDeviceInfo& info) { record(info, true); });
        QObject::connect(
            agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, agent,
            [record](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields fields) {
                record(info, fields.testFlag(QBluetoothDeviceInfo::Field::RSSI));
            });
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::finished, agent, complete);
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, agent,
                         [scan, r, adapter](QBluetoothDeviceDiscoveryAgent::Error e) {
                             if (!scan->agent) return;
                             if (auto why = adapter_missing(adapter))
                                 r.fail(*why, ErrorCause::adapter_removed);
                             else
                                 r.fail(discovery_error(e, scan->agent->errorString()));
                             scan->drop_agent();
                         });
        agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
        used(use_discovery);
    };
    Abandon abandon = [scan](std::function<void()> settled) {
        scan->drop_agent();
        settled();
    };
    auto call = qt_call<std::vector<Advertisement>>(
        start, seconds + kScanGraceS,
        "Bluetooth スキャンが終わりませんでした (discovery did not finish)", abandon);
    auto found = co_await std::move(call);
    co_await wait_discovery_off(adapter_);
    co_return found;
}

asio::awaitable<bool> QtCentral::remembers(const BleDevice& device) {
    std::function<void(Reply<bool>)> ask = [address = device.address,
                                            adapter = adapter_](Reply<bool> r) {
        r.ok(bluez::device_known(address, adapter).value_or(true));
    };
    auto call = qt_call<bool>(ask, 2.0, "BlueZ did not answer");
    try {
        co_return co_await std::move(call);
    } catch (const BleError&) {
        co_return true;  // let the connection itself tell
    }
}

asio::awaitable<std::unique_ptr<GattLink>> QtCentral::connect(const BleDevice& device,
                                                              double timeout_s) {
    co_await wait_discovery_off(adapter_);
    auto st = std::make_shared<LinkState>();
    auto core = std::make_shared<LinkCore>();
    core->st = st;
    core->address = device.address;
    core->adapter = adapter_;
    const int timeout_ms = std::max(
        1, static_cast<int>(
               std::chrono::duration_cast<std::chrono::milliseconds>(scaled(timeout_s)).count()));
    auto start = [core, seen = seen_, device, timeout_ms](Reply<bool> r) {
        if (auto why = adapter_missing(core->adapter))
            return r.fail(*why, ErrorCause::adapter_removed);
        QBluetoothDeviceInfo info;
        if (auto it = seen->find(device.address); it != seen->end()) {
            info = it->second.info;
        } else {
            info = QBluetoothDeviceInfo(QBluetoothAddress(QString::fromStdString(device.address)),
                                        QString::fromStdString(device.name), 0);
            info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
        }
        core->connecting = r;
        auto* ctl = core->adapter.empty()
                        ? QLowEnergyController::createCentral(info, QtThread::instance().context())
                        : QLowEnergyController::createCentral(info, local_address(core->adapter),
                                                              QtThread::instance().context());
        core->ctl = ctl;
        used(use_controller);
        std::weak_ptr<LinkCore> wk = core;
        QObject::connect(ctl, &QLowEnergyController::connected, ctl, [wk] {
            auto c = wk.lock();
            if (!c || !c->ctl) return;
            c->ctl->discoverServices();
            used(use_services);
        });
        QObject::connect(ctl, &QLowEnergyController::discoveryFinished, ctl, [wk] {
            auto c = wk.lock();
            if (!c || !c->ctl) return;
            const auto uuids = c->ctl->services();
            c->services_left = static_cast<int>(uuids.size()) + 1;
            for (const auto& u : uuids) {
                auto* svc = c->ctl->createServiceObject(u, c->ctl);
                if (!svc) {
                    --c->services_left;
                    continue;
                }
                c->services.push_back(svc);
                c->watch(svc, c);
                svc->discoverDetails(QLowEnergyService::SkipValueDiscovery);
            }
            c->service_ready();  // the +1 above: done at once when there are no services
        });
        QObject::connect(
            ctl, &QLowEnergyController::errorOccurred, ctl, [wk](QLowEnergyController::Error e) {
                auto c = wk.lock();
                if (!c || !c->connecting) return;
                using E = QLowEnergyController;
                using Cause = ConnectError::Cause;
                const Cause cause = e == E::UnknownRemoteDeviceError ? Cause::unknown_device
                                    : e == E::ConnectionError || e == E::UnknownError
                                        ? Cause::transient
                                        : Cause::other;
                c->cause = static_cast<int>(cause);
                const auto text = c->ctl ? qs(c->ctl->errorString()) : std::string();
                auto r = *c->connecting;
                c->connecting.reset();
                r.fail("接続できませんでした (connect failed: " + text + "): " + c->address);
                c->lost();
            });
        QObject::connect(ctl, &QLowEnergyController::disconnected, ctl, [wk] {
            if (auto c = wk.lock()) c->lost();
        });
        // On BlueZ the connection is asked of BlueZ first, which keeps its reason for a
        // refusal; Qt then takes over the connected device.
        auto answered = [wk, address = device.address,
                         adapter = core->adapter](bluez::ConnectAnswer a) {
            auto c = wk.lock();
            if (!c || !c->connecting || !c->ctl) {
                // The attempt was given up while BlueZ made it: BlueZ keeps a link that no
                // one holds, so it is ended here.
                if (a.error_name.empty()) bluez::disconnect_device(address, adapter, [] {});
                return;
            }
            if (a.error_name.empty()) {
                c->ctl->connectToDevice();
                used(use_connect);
                return;
            }
            using Cause = ConnectError::Cause;
            const Cause cause = a.error_name == "org.bluez.Error.DoesNotExist"
                                    ? Cause::unknown_device
                                : transient_refusal(a.error_message) ? Cause::transient
                                                                     : Cause::other;
            c->cause = static_cast<int>(cause);
            const std::string why = a.error_message.empty() ? a.error_name : a.error_message;
            auto reply = *c->connecting;
            c->connecting.reset();
            reply.fail("接続できませんでした (connect failed: " + why + "): " + address);
            c->lost();
        };
        const bool asked =
            bluez::connect_device(device.address, timeout_ms, answered, core->adapter);
        used(use_bluez_calls);
        if (!asked) {
            ctl->connectToDevice();
            used(use_connect);
        }
    };
    // The attempt BlueZ may still be making, or the link it has made meanwhile, is ended: a
    // Disconnect cancels the one and closes the other. Settled once BlueZ has answered it.
    Abandon abandon = [core](std::function<void()> settled) {
        core->connecting.reset();
        core->lost();
        bluez::disconnect_device(core->address, core->adapter, std::move(settled));
    };
    auto call =
        qt_call<bool>(start, timeout_s, "接続できませんでした (connect timeout): " + device.address,
                      abandon, ErrorCause::connect_timeout);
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
        throw ConnectError(*failed, static_cast<ConnectError::Cause>(core->cause.load()),
                           failed_cause);
    }
    co_return own_->track(std::make_unique<QtLink>(device, st, core));
}

std::string QtCentral::describe() const {
    if (!adapter_.empty()) return "Qt Bluetooth (adapter " + adapter_ + ")";
    return "Qt Bluetooth (system Bluetooth adapter)";
}

}  // namespace slm::ble::qt
