// QtCentral::discover_until and the QtDiscovery it runs on the Qt thread.
#include "slm_updater/ble/qt/qt_discovery.hpp"

#include <QTimer>

#include "slm_updater/ble/qt/bluez_hook.hpp"
#include "slm_updater/timing.hpp"

namespace slm::ble::qt {

namespace {

constexpr double kScanGraceS = 5;  // past the window: Qt never finished
// A discovery that heard enough ends this much later: the scan response that carries a name
// follows its advertisement closely, and BlueZ sets the record's Name when it arrives.
constexpr double kScanResponseWaitS = 0.3;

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

// What Qt's error says of the station: the adapter or the system refuses any discovery.
ErrorCause discovery_cause(QBluetoothDeviceDiscoveryAgent::Error e) {
    using A = QBluetoothDeviceDiscoveryAgent;
    switch (e) {
        case A::PoweredOffError:
        case A::InvalidBluetoothAdapterError:
        case A::MissingPermissionsError:
        case A::LocationServiceTurnedOffError:
            return ErrorCause::station;
        default:
            return ErrorCause::none;
    }
}

}  // namespace

QtDiscovery::QtDiscovery(std::string adapter, std::shared_ptr<SeenDevices> seen,
                         WorkerPost to_worker, std::shared_ptr<EnoughHeard> enough)
    : adapter_(std::move(adapter)),
      seen_(std::move(seen)),
      to_worker_(std::move(to_worker)),
      enough_(std::move(enough)) {}

void QtDiscovery::start(int window_ms, Reply<Found> reply) {
    reply_ = reply;
    const auto missing = adapter_missing(adapter_);
    const auto why = missing ? missing : bluez::unavailable_reason();
    if (why) {
        stop();
        return reply.fail(*why, missing ? ErrorCause::adapter_removed : ErrorCause::station);
    }
    agent_ = make_agent();
    agent_->setLowEnergyDiscoveryTimeout(window_ms);
    connect_agent();
    agent_->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    used(use_discovery);
}

void QtDiscovery::stop() {
    seen_.reset();  // its device records are freed here, on the Qt thread
    if (!agent_) return;
    QObject::disconnect(agent_, nullptr, nullptr, nullptr);
    agent_->stop();
    used(use_discovery_stop);
    agent_->deleteLater();
    agent_ = nullptr;
}

QBluetoothDeviceDiscoveryAgent* QtDiscovery::make_agent() const {
    auto* parent = QtThread::instance().context();
    if (adapter_.empty()) return new QBluetoothDeviceDiscoveryAgent(parent);
    return new QBluetoothDeviceDiscoveryAgent(local_address(adapter_), parent);
}

// The agent's signals hold this discovery until `stop` disconnects them.
void QtDiscovery::connect_agent() {
    using A = QBluetoothDeviceDiscoveryAgent;
    auto self = shared_from_this();
    QObject::connect(agent_, &A::deviceDiscovered, agent_,
                     [self](const QBluetoothDeviceInfo& info) { self->record(info, true); });
    QObject::connect(agent_, &A::deviceUpdated, agent_,
                     [self](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields fields) {
                         self->record(info, fields.testFlag(QBluetoothDeviceInfo::Field::RSSI));
                     });
    QObject::connect(agent_, &A::finished, agent_, [self] { self->complete(); });
    QObject::connect(agent_, &A::errorOccurred, agent_, [self](A::Error e) { self->fail(e); });
}

void QtDiscovery::record(const QBluetoothDeviceInfo& info, bool rssi_news) {
    if (!(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration)) return;
    Advertisement a;
    a.adapter = adapter_;
    a.device = {name_of(info), address_of(info)};
    a.local_name = a.device.name;
    for (const auto& u : info.serviceUuids()) a.service_uuids.push_back(uuid_text(u));
    if (info.rssi() != 0) a.rssi = info.rssi();
    (*seen_)[a.device.address].info = info;
    const bool first_heard = rssi_news && a.rssi && heard_.insert(a.device.address).second;
    auto [it, fresh] = index_.emplace(a.device.address, found_.size());
    bool renamed = false;
    if (fresh) {
        found_.push_back(std::move(a));
    } else {
        auto& old = found_[it->second];
        if (a.device.name.empty()) a.device.name = a.local_name = old.device.name;
        if (a.service_uuids.empty()) a.service_uuids = old.service_uuids;
        if (!a.rssi) a.rssi = old.rssi;
        renamed = a.device.name != old.device.name;
        old = std::move(a);
    }
    if (enough_ && (first_heard || (renamed && heard_.count(it->first)))) tell();
}

// Hands what was heard so far to the worker, which ends the discovery when it is enough.
void QtDiscovery::tell() {
    Found so_far;
    for (const auto& a : found_)
        if (heard_.count(a.device.address)) so_far.push_back(a);
    to_worker_([enough = enough_, self = shared_from_this(), so_far = std::move(so_far)] {
        if (*enough && (*enough)(so_far)) QtThread::instance().post([self] { self->end_soon(); });
    });
}

// Ends the discovery a moment later, so that a name in the scan response reaches BlueZ's record.
void QtDiscovery::end_soon() {
    if (!agent_) return;
    auto self = shared_from_this();
    QTimer::singleShot(scaled_ms(kScanResponseWaitS), agent_, [self] { self->complete(); });
}

// The end of the discovery, when the window ran out or enough was heard.
void QtDiscovery::complete() {
    if (!agent_) return;
    // Qt keeps the name of a device's first sighting; a name that came later (a scan response)
    // is the better one.
    const auto names = bluez::device_names(adapter_);
    std::erase_if(found_, [&](const Advertisement& a) { return !heard_.count(a.device.address); });
    for (auto& a : found_) {
        auto it = names.find(a.device.address);
        if (it != names.end() && !it->second.empty()) a.device.name = a.local_name = it->second;
    }
    stop();
    reply_->ok(std::move(found_));
}

void QtDiscovery::fail(QBluetoothDeviceDiscoveryAgent::Error error) {
    if (!agent_) return;
    if (auto why = adapter_missing(adapter_))
        reply_->fail(*why, ErrorCause::adapter_removed);
    else
        reply_->fail(discovery_error(error, agent_->errorString()), discovery_cause(error));
    stop();
}

// ---- the worker side --------------------------------------------------------------------------

asio::awaitable<std::vector<Advertisement>> QtCentral::discover_until(double seconds,
                                                                      EnoughHeard enough) {
    co_await wait_discovery_off(adapter_);
    // `enough` is asked on this worker, and only while this discovery runs: the Qt thread posts
    // what was heard each time a device is first heard or its name changes.
    std::shared_ptr<EnoughHeard> asking;
    if (enough) asking = std::make_shared<EnoughHeard>(std::move(enough));
    struct Done {
        std::shared_ptr<EnoughHeard> asking;
        ~Done() {
            if (asking) *asking = nullptr;
        }
    } done{asking};
    WorkerPost to_worker(co_await asio::this_coro::executor);
    auto discovery = std::make_shared<QtDiscovery>(adapter_, seen_, to_worker, asking);
    std::function<void(Reply<QtDiscovery::Found>)> start =
        [discovery, window_ms = scaled_ms(seconds)](Reply<QtDiscovery::Found> r) {
            discovery->start(window_ms, r);
        };
    Abandon abandon = [discovery](std::function<void()> settled) {
        discovery->stop();
        settled();
    };
    auto call = qt_call<QtDiscovery::Found>(
        start, seconds + kScanGraceS,
        "Bluetooth スキャンが終わりませんでした (discovery did not finish)", abandon);
    auto found = co_await std::move(call);
    co_await wait_discovery_off(adapter_);
    co_return found;
}

}  // namespace slm::ble::qt
