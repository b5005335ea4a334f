// LINUX-ONLY HOOK (see bluez_hook.hpp).
#include "slm_updater/ble/qt/bluez_hook.hpp"

#if defined(SLM_QT_BLUEZ_HOOK)
#include <QDBusReply>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>
#include <filesystem>
#include <system_error>
#endif

namespace slm::ble::qt::bluez {

#if defined(SLM_QT_BLUEZ_HOOK)
namespace {
constexpr int kCallTimeoutMs = 2000;
const QString kService = QStringLiteral("org.bluez");

using Interfaces = std::map<QString, QVariantMap>;
using Objects = std::map<QString, Interfaces>;

struct Managed {
    Objects objects;
    QString error_name;
    QString error_text;
};

// ObjectManager.GetManagedObjects of org.bluez: a{oa{sa{sv}}}.
Managed managed_objects() {
    Managed out;
    auto bus = QDBusConnection::systemBus();
    auto msg = QDBusMessage::createMethodCall(kService, QStringLiteral("/"),
                                              QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                              QStringLiteral("GetManagedObjects"));
    const QDBusMessage reply = bus.call(msg, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        out.error_name = reply.errorName();
        out.error_text = reply.errorMessage();
        if (out.error_name.isEmpty()) out.error_name = QStringLiteral("no reply");
        return out;
    }
    const auto arg = reply.arguments().at(0).value<QDBusArgument>();
    arg.beginMap();
    while (!arg.atEnd()) {
        QDBusObjectPath path;
        Interfaces ifaces;
        arg.beginMapEntry();
        arg >> path;
        arg.beginMap();
        while (!arg.atEnd()) {
            QString name;
            QVariantMap props;
            arg.beginMapEntry();
            arg >> name >> props;
            arg.endMapEntry();
            ifaces.emplace(name, std::move(props));
        }
        arg.endMap();
        arg.endMapEntry();
        out.objects.emplace(path.path(), std::move(ifaces));
    }
    arg.endMap();
    return out;
}

const QVariantMap* iface(const Interfaces& ifs, const char* name) {
    auto it = ifs.find(QString::fromLatin1(name));
    return it == ifs.end() ? nullptr : &it->second;
}

// Whether `path` lies under the adapter `adapter` (any adapter when empty).
bool under(const QString& path, const std::string& adapter) {
    if (adapter.empty()) return true;
    const QString prefix = QStringLiteral("/org/bluez/") + QString::fromStdString(adapter);
    return path == prefix || path.startsWith(prefix + QLatin1Char('/'));
}

// An adapter's name as BlueZ's object path gives it, when it is of the form hciN.
std::optional<std::string> adapter_name(const QString& path) {
    static const QString kRoot = QStringLiteral("/org/bluez/hci");
    if (!path.startsWith(kRoot) || path.size() == kRoot.size() || path.size() > kRoot.size() + 3)
        return std::nullopt;
    for (qsizetype i = kRoot.size(); i < path.size(); ++i)
        if (!path.at(i).isDigit()) return std::nullopt;
    return path.mid(11).toStdString();
}
}  // namespace

void prepare() {
    (void)QDBusConnection::systemBus();
}

std::optional<std::string> unavailable_reason() {
    auto bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return "Bluetooth を使えません: D-Bus のシステムバスに接続できません (no D-Bus system "
               "bus: " +
               bus.lastError().message().toStdString() + ")";
    const auto m = managed_objects();
    if (!m.error_name.isEmpty()) {
        const auto detail = (m.error_name + QStringLiteral(": ") + m.error_text).toStdString();
        const auto refusal = bluez_refusal(m.error_name.toStdString());
        if (refusal == BluezRefusal::not_running)
            return "Bluetooth を使えません: BlueZ (bluetoothd) が動いていません (BlueZ is not "
                   "running)";
        if (refusal == BluezRefusal::denied)
            return "Bluetooth を使う権限がありません (permission refused: " + detail + ")";
        return "Bluetooth を使えません: BlueZ が応答しません (" + detail + ")";
    }
    bool any_adapter = false;
    for (const auto& [path, ifs] : m.objects) {
        const auto* a = iface(ifs, "org.bluez.Adapter1");
        if (!a) continue;
        any_adapter = true;
        if (a->value(QStringLiteral("Powered")).toBool()) return std::nullopt;
    }
    if (!any_adapter) return "Bluetooth アダプタが見つかりません (no Bluetooth adapter)";
    return "Bluetooth アダプタがオフです (adapter is powered off)";
}

std::map<std::string, std::string> device_names(const std::string& adapter) {
    std::map<std::string, std::string> out;
    const auto m = managed_objects();
    for (const auto& [path, ifs] : m.objects) {
        const auto* d = iface(ifs, "org.bluez.Device1");
        if (!d || !under(path, adapter)) continue;
        const auto name = d->value(QStringLiteral("Name")).toString();
        if (name.isEmpty()) continue;
        out[d->value(QStringLiteral("Address")).toString().toUpper().toStdString()] =
            name.toStdString();
    }
    return out;
}

std::optional<int> link_mtu(const std::string& address, const std::string& adapter) {
    const auto m = managed_objects();
    const auto want = QString::fromStdString(address).toUpper();
    QString device_path;
    for (const auto& [path, ifs] : m.objects) {
        const auto* d = iface(ifs, "org.bluez.Device1");
        if (d && under(path, adapter) &&
            d->value(QStringLiteral("Address")).toString().toUpper() == want) {
            device_path = path + QLatin1Char('/');
            break;
        }
    }
    if (device_path.isEmpty()) return std::nullopt;
    std::optional<int> mtu;
    for (const auto& [path, ifs] : m.objects) {
        if (!path.startsWith(device_path)) continue;
        const auto* c = iface(ifs, "org.bluez.GattCharacteristic1");
        if (!c || !c->contains(QStringLiteral("MTU"))) continue;
        const int v = c->value(QStringLiteral("MTU")).toInt();
        if (v >= 23) mtu = std::max(mtu.value_or(0), v);
    }
    return mtu;
}

namespace {
// The object path and Device1 properties of the device at `address`, when BlueZ knows it.
std::optional<std::pair<QString, QVariantMap>> device_record(const Managed& m,
                                                             const std::string& address,
                                                             const std::string& adapter) {
    const auto want = QString::fromStdString(address).toUpper();
    for (const auto& [path, ifs] : m.objects) {
        const auto* d = iface(ifs, "org.bluez.Device1");
        if (d && under(path, adapter) &&
            d->value(QStringLiteral("Address")).toString().toUpper() == want)
            return std::make_pair(path, *d);
    }
    return std::nullopt;
}
}  // namespace

std::optional<bool> discovering(const std::string& adapter) {
    const auto m = managed_objects();
    if (!m.error_name.isEmpty()) return std::nullopt;
    for (const auto& [path, ifs] : m.objects) {
        const auto* a = iface(ifs, "org.bluez.Adapter1");
        if (a && under(path, adapter) && a->value(QStringLiteral("Powered")).toBool())
            return a->value(QStringLiteral("Discovering")).toBool();
    }
    return std::nullopt;
}

std::optional<bool> device_known(const std::string& address, const std::string& adapter) {
    const auto m = managed_objects();
    if (!m.error_name.isEmpty()) return std::nullopt;
    return device_record(m, address, adapter).has_value();
}

std::optional<bool> device_connected(const std::string& address, const std::string& adapter) {
    const auto m = managed_objects();
    const auto rec = device_record(m, address, adapter);
    if (!rec) return std::nullopt;
    return rec->second.value(QStringLiteral("Connected")).toBool();
}

std::map<std::string, std::string> connected_devices(const std::string& adapter) {
    std::map<std::string, std::string> out;
    const auto m = managed_objects();
    for (const auto& [path, ifs] : m.objects) {
        const auto* d = iface(ifs, "org.bluez.Device1");
        if (!d || !under(path, adapter) || !d->value(QStringLiteral("Connected")).toBool())
            continue;
        out[d->value(QStringLiteral("Address")).toString().toUpper().toStdString()] =
            d->value(QStringLiteral("Name")).toString().toStdString();
    }
    return out;
}

bool connect_device(const std::string& address, int timeout_ms,
                    std::function<void(ConnectAnswer)> done, const std::string& adapter) {
    const auto m = managed_objects();
    if (!m.error_name.isEmpty()) return false;
    const auto rec = device_record(m, address, adapter);
    if (!rec) {
        done({"org.bluez.Error.DoesNotExist", "Does Not Exist"});
        return true;
    }
    auto bus = QDBusConnection::systemBus();
    auto msg = QDBusMessage::createMethodCall(
        kService, rec->first, QStringLiteral("org.bluez.Device1"), QStringLiteral("Connect"));
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, timeout_ms));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         const QDBusPendingReply<> reply = *w;
                         ConnectAnswer a;
                         if (reply.isError()) {
                             a.error_name = reply.error().name().toStdString();
                             a.error_message = reply.error().message().toStdString();
                         }
                         w->deleteLater();
                         done(std::move(a));
                     });
    return true;
}

void disconnect_device(const std::string& address, const std::string& adapter,
                       std::function<void()> done) {
    const auto m = managed_objects();
    const auto rec = device_record(m, address, adapter);
    if (!rec) return done();
    auto msg = QDBusMessage::createMethodCall(
        kService, rec->first, QStringLiteral("org.bluez.Device1"), QStringLiteral("Disconnect"));
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(msg, kCallTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         done();
                     });
}

std::optional<std::map<std::string, std::string>> adapters() {
    const auto m = managed_objects();
    if (!m.error_name.isEmpty()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [path, ifs] : m.objects) {
        const auto* a = iface(ifs, "org.bluez.Adapter1");
        const auto name = adapter_name(path);
        if (a && name) out[*name] = a->value(QStringLiteral("Address")).toString().toStdString();
    }
    return out;
}

std::optional<bool> adapter_present(const std::string& adapter) {
    const auto m = managed_objects();
    if (!m.error_name.isEmpty()) return std::nullopt;
    for (const auto& [path, ifs] : m.objects)
        if (iface(ifs, "org.bluez.Adapter1") && adapter_name(path) == adapter) return true;
    return false;
}

std::optional<bool> adapter_powered(const std::string& adapter) {
    const auto m = managed_objects();
    if (!m.error_name.isEmpty()) return std::nullopt;
    std::optional<bool> powered;
    for (const auto& [path, ifs] : m.objects) {
        const auto* a = iface(ifs, "org.bluez.Adapter1");
        if (!a || (!adapter.empty() && adapter_name(path) != adapter)) continue;
        powered = powered.value_or(false) || a->value(QStringLiteral("Powered")).toBool();
    }
    return powered;
}

namespace {
// Starts a discovery on the adapter at `path` and stops it again: empty, or BlueZ's error.
std::string try_discovery(const QString& path) {
    auto bus = QDBusConnection::systemBus();
    const auto iface_name = QStringLiteral("org.bluez.Adapter1");
    const QDBusMessage started =
        bus.call(QDBusMessage::createMethodCall(kService, path, iface_name,
                                                QStringLiteral("StartDiscovery")),
                 QDBus::Block, kCallTimeoutMs);
    if (started.type() != QDBusMessage::ReplyMessage) {
        const QString name =
            started.errorName().isEmpty() ? QStringLiteral("no reply") : started.errorName();
        return (name + QStringLiteral(": ") + started.errorMessage()).toStdString();
    }
    bus.call(
        QDBusMessage::createMethodCall(kService, path, iface_name, QStringLiteral("StopDiscovery")),
        QDBus::Block, kCallTimeoutMs);
    return {};
}
}  // namespace

void read_station(StationReport& r) {
    auto bus = QDBusConnection::systemBus();
    r.bus_connected = bus.isConnected();
    if (!r.bus_connected) {
        r.bus_error = bus.lastError().message().toStdString();
        return;
    }
    if (auto* daemon = bus.interface()) {
        const QDBusReply<bool> owned = daemon->isServiceRegistered(kService);
        r.bluez_running = owned.isValid() && owned.value();
        const QDBusReply<uint> pid =
            r.bluez_running ? daemon->servicePid(kService) : QDBusReply<uint>();
        if (pid.isValid()) {
            r.bluez_pid = pid.value();
            std::error_code ec;
            const auto exe =
                std::filesystem::read_symlink("/proc/" + std::to_string(pid.value()) + "/exe", ec);
            if (!ec) r.bluez_program = exe.string();
        }
    }
    const auto m = managed_objects();
    if (!m.error_name.isEmpty()) {
        r.bluez_error_name = m.error_name.toStdString();
        r.bluez_error = m.error_text.toStdString();
        return;
    }
    r.bluez_running = true;
    for (const auto& [path, ifs] : m.objects) {
        const auto* a = iface(ifs, "org.bluez.Adapter1");
        const auto name = adapter_name(path);
        if (!a || !name) continue;
        AdapterReport out;
        out.name = *name;
        out.address = a->value(QStringLiteral("Address")).toString().toStdString();
        out.alias = a->value(QStringLiteral("Alias")).toString().toStdString();
        out.powered = a->value(QStringLiteral("Powered")).toBool();
        out.discoverable = a->value(QStringLiteral("Discoverable")).toBool();
        out.discovering = a->value(QStringLiteral("Discovering")).toBool();
        if (a->contains(QStringLiteral("PowerState"))) {
            out.power_state = a->value(QStringLiteral("PowerState")).toString().toStdString();
            out.blocked = *out.power_state == "off-blocked";
        }
        if (a->contains(QStringLiteral("Roles"))) {
            for (const auto& role : a->value(QStringLiteral("Roles")).toStringList())
                out.roles.push_back(role.toStdString());
            out.le = std::find(out.roles.begin(), out.roles.end(), "central") != out.roles.end();
        }
        out.discovery_error = try_discovery(path);
        out.discovery_starts = out.discovery_error.empty();
        r.adapters.push_back(std::move(out));
    }
}

#else  // not BlueZ: Qt's own answers stand

void prepare() {}
std::optional<std::string> unavailable_reason() {
    return std::nullopt;
}
std::map<std::string, std::string> device_names(const std::string&) {
    return {};
}
std::optional<int> link_mtu(const std::string&, const std::string&) {
    return std::nullopt;
}
std::optional<bool> discovering(const std::string&) {
    return std::nullopt;
}
std::optional<bool> device_known(const std::string&, const std::string&) {
    return std::nullopt;
}
std::optional<bool> device_connected(const std::string&, const std::string&) {
    return std::nullopt;
}
std::map<std::string, std::string> connected_devices(const std::string&) {
    return {};
}
bool connect_device(const std::string&, int, std::function<void(ConnectAnswer)>,
                    const std::string&) {
    return false;
}
void disconnect_device(const std::string&, const std::string&, std::function<void()> done) {
    done();
}
std::optional<std::map<std::string, std::string>> adapters() {
    return std::nullopt;
}
std::optional<bool> adapter_present(const std::string&) {
    return std::nullopt;
}
std::optional<bool> adapter_powered(const std::string&) {
    return std::nullopt;
}
void read_station(StationReport& r) {
    r.not_bluez = "this system's Bluetooth is not BlueZ";
}

#endif

}  // namespace slm::ble::qt::bluez
