// slm-bluez-peer: a BlueZ 5.66 look-alike for the tests. It owns `org.bluez` on the system
// bus (in the tests a private bus: DBUS_SYSTEM_BUS_ADDRESS) and serves the simulated world's
// peripherals through BlueZ's own D-Bus API, so that the qt backend talks to the same bands
// (and the same bootloader model) as the simulated backend:
//   /                              ObjectManager
//   /org/bluez/hci0 [, hci1]       Adapter1 (discovery), one per adapter (--adapters 2)
//   .../dev_XX_XX_XX_XX_XX_XX      Device1 (Connect, Disconnect; RSSI, UUIDs, a name that
//                                  arrives at the second sighting, like a scan response)
//   .../serviceNNNN/charNNNN[/descNNNN]  GattService1, GattCharacteristic1 (Flags, Value,
//                                  MTU, WriteValue request/command, Start/StopNotify), CCCD
//
// One thread: sd-bus is driven from the asio loop that also runs the world.
//
// usage: slm-bluez-peer [--sim-config FILE] [--no-adapter] [--time-scale F] [--bluez566]
//                       [--habits LIST] [--record-expiry S] [--abort-connects N]
//                       [--connect-delay S]
//                       [--adapters N] [--remove-adapter hciN --after-bytes B] [--blocked]
//                       [--bredr-only] [--held-by-other ADDR] [--held-after-reset ADDR]
//   --adapters N serves hci0 to hci{N-1} (at most the world's "adapters", 2 unless it says
//   otherwise); each adapter hears the world's peripherals as the
//   world's reach says (each its own device records) and connects through its own radio.
//   --remove-adapter unplugs that adapter once B bytes were written over its links: its links
//   drop, its device records and then the adapter itself are removed (InterfacesRemoved).
//   The world's "adapter": {"off_after_bytes": B} switches hci0 off once B bytes were written
//   over its links: its links drop, then Powered turns false (PropertiesChanged).
//   --blocked serves every adapter rfkill-blocked (Powered false, PowerState "off-blocked");
//   --bredr-only serves them without LE (Roles empty). --version prints "5.66" as bluetoothd
//   5.66 does.
//   The world's adapter faults map to BlueZ: adapter_off -> Powered false, refuse_connect ->
//   Connect fails. Habits of bluetoothd 5.66 (each off unless asked for; --bluez566 asks for
//   all, --habits a comma list of their names):
//     expiry     a device record that is not connected is removed S seconds (default 30) after
//                its last advertisement or its disconnection, whether or not discovery runs;
//     merge      UUIDs is the union of everything advertised and the resolved GATT services,
//                and keeps them across disconnections;
//     rssi       StopDiscovery invalidates every device's RSSI;
//     late-stop  Discovering turns false a little after StopDiscovery returns.
//   Every device record stays when discovery stops, so Qt lists it at the start of the next
//   one. --abort-connects N fails the next N Connect calls with le-connection-abort-by-local;
//   --connect-delay S makes each connection take S seconds (default 0.03) to come up.
//   A band another program holds connected (--held-by-other ADDR: the band at ADDR from the
//   start; --held-after-reset ADDR: each time that band restarts, in either life, as a profile
//   that reconnects it; or the world's "held_by_other" / "held_after_reset") does not advertise,
//   and its record (the application's or the bootloader's, as it lives) shows Connected true
//   under the name it had; Connect on it answers at once, as bluetoothd does for a connected
//   device, and Disconnect (bluetoothctl disconnect) frees the band, which advertises again.
//   "ready" is printed on stdout once org.bluez is owned. On SIGTERM or SIGINT it prints what
//   each band ended up with (once every band that accepted an update has restarted, within 5 s),
//   one line per band in the configured order ("band ADDRESS firmware VERSION updates N", then
//   "band ADDRESS softdevice 0xFWID bootloader VERSION": its system firmware), then
//   "connect calls N" (Connect calls that started a connection), then what BlueZ holds of the
//   links (see `links_report`), and exits 0. On SIGUSR1 it prints "state N " (N counting from
//   1), the summary line of that report and "discovering N" (the adapters discovering), and goes
//   on. It also ends (SIGTERM) when the thread that started it ends (Linux's parent-death
//   signal): a test that dies, or exits without stopping it, leaves no peer holding the bus name.
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <set>

#include "slm_updater/ble/sim/config_json.hpp"
#include "slm_updater/ble/sim/world.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"

namespace {

using namespace slm;
using namespace slm::ble;
using Props = std::map<std::string, sdbus::Variant>;

const std::string kAdapterIf = "org.bluez.Adapter1";
const std::string kDeviceIf = "org.bluez.Device1";
const std::string kServiceIf = "org.bluez.GattService1";
const std::string kCharIf = "org.bluez.GattCharacteristic1";
const std::string kDescIf = "org.bluez.GattDescriptor1";
const std::string kCccd = "00002902-0000-1000-8000-00805f9b34fb";
constexpr double kTemporaryTimeoutS = 30;  // BlueZ forgets an unseen, unpaired device
constexpr double kConnectTimeoutS = 5;

sdbus::Error failed(const std::string& msg) {
    return sdbus::Error("org.bluez.Error.Failed", msg);
}

// ---- sd-bus inside asio ------------------------------------------------------------------

class BusPump {
  public:
    BusPump(asio::io_context& io, sdbus::IConnection& conn)
        : io_(io), conn_(conn), sd_(io), timer_(io) {}
    ~BusPump() { sd_.release(); }

    // Processes what is pending and waits again. Call after sending outside a handler.
    void kick() {
        if (kicked_) return;
        kicked_ = true;
        asio::post(io_, [this] {
            kicked_ = false;
            run();
        });
    }

    void run() {
        while (conn_.processPendingRequest()) {
        }
        arm();
    }

  private:
    void arm() {
        const auto pd = conn_.getEventLoopPollData();
        if (!sd_.is_open()) sd_.assign(pd.fd);
        ++gen_;
        sd_.cancel();
        timer_.cancel();
        const auto g = gen_;
        auto again = [this, g](std::error_code ec) {
            if (!ec && g == gen_) run();
        };
        if (pd.events & POLLIN) sd_.async_wait(asio::posix::stream_descriptor::wait_read, again);
        if (pd.events & POLLOUT) sd_.async_wait(asio::posix::stream_descriptor::wait_write, again);
        if (auto rel = pd.getRelativeTimeout()) {
            timer_.expires_after(*rel);
            timer_.async_wait(again);
        }
    }

    asio::io_context& io_;
    sdbus::IConnection& conn_;
    asio::posix::stream_descriptor sd_;
    asio::steady_timer timer_;
    std::uint64_t gen_ = 0;
    bool kicked_ = false;
};

// ---- GATT layout of the simulated peripherals --------------------------------------------

struct CharSpec {
    std::string service;
    std::vector<std::string> flags;
};

CharSpec spec_of(const std::string& uuid) {
    namespace c = slm::config;
    const std::string dfu(c::DFU_SERVICE_UUID), nus(c::NUS_SERVICE_UUID);
    if (uuid == c::CP_UUID) return {dfu, {"write", "notify"}};
    if (uuid == c::PKT_UUID) return {dfu, {"write-without-response"}};
    if (uuid == c::BUTTONLESS_UUID || uuid == c::BUTTONLESS_BONDED_UUID)
        return {dfu, {"write", "indicate"}};
    if (uuid == c::NUS_RX_UUID) return {nus, {"write-without-response", "write"}};
    if (uuid == c::NUS_TX_UUID) return {nus, {"notify"}};
    return {"0000ffe0-0000-1000-8000-00805f9b34fb", {"read", "write", "notify"}};
}

bool has_flag(const std::vector<std::string>& flags, const char* f) {
    return std::find(flags.begin(), flags.end(), f) != flags.end();
}

std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xffffu);
    return b;
}

// ---- the look-alike ----------------------------------------------------------------------

class Peer;

struct GattChar {
    std::string path;
    std::string service_path;
    Characteristic c;
    std::vector<std::string> flags;
    Bytes value;
    bool notifying = false;
    std::unique_ptr<sdbus::IObject> obj;
    std::unique_ptr<sdbus::IObject> cccd;
};

struct Device {
    int radio = 0;  // the adapter that holds the record
    std::string address, path;
    std::string name;  // advertised name (may be empty)
    bool name_shown = false;
    std::vector<std::string> uuids;
    std::int16_t rssi = 0;
    bool connected = false, resolved = false;
    double last_seen = 0;
    std::unique_ptr<sdbus::IObject> obj;
    std::shared_ptr<sim::SimGattSession> session;
    std::shared_ptr<sim::SharedAir::Slot> slot;  // the link's place on its adapter's radio
    std::vector<std::unique_ptr<sdbus::IObject>> services;
    std::map<std::uint16_t, std::unique_ptr<GattChar>> chars;
    // The ATT bearer: requests and commands reach the peripheral one after another.
    std::deque<std::function<asio::awaitable<void>()>> queue;
    bool queue_running = false;
    std::uint64_t link_gen = 0;
    // Set while another program holds this device (a band's life) connected.
    std::shared_ptr<sim::SimBand> held_band;
    // The Connect call in progress, if any: a Disconnect cancels it (as bluetoothd does, which
    // also carries it on when the client that made it has gone).
    std::shared_ptr<struct ConnectAttempt> attempt;
};

struct ConnectAttempt {
    sdbus::Result<> result;
    bool answered = false;
    void fail(const std::string& why) {
        if (answered) return;
        answered = true;
        result.returnError(sdbus::Error("org.bluez.Error.Failed", why));
    }
    void ok() {
        if (answered) return;
        answered = true;
        result.returnResults();
    }
};

// How the links to one device record ended, over the look-alike's life (records that expire
// keep their counts).
struct LinkCounts {
    std::string address, adapter;
    int links = 0;             // links opened
    int disconnect_calls = 0;  // Device1.Disconnect calls
    int closed = 0;            // links a Disconnect ended
    int cancelled = 0;         // Connect calls a Disconnect cancelled
    int dropped = 0;           // links the peripheral (or the adapter's removal) ended
};

struct Habits {
    bool expiry = false, merge = false, rssi = false, late_stop = false;
    double record_expiry_s = kTemporaryTimeoutS;
    int abort_connects = 0;
    double connect_delay_s = 0.03;  // connection establishment (protocol time)
};
constexpr double kLateStopS = 0.3;  // from StopDiscovery's return to Discovering false

// One adapter: its object and its discovery.
struct Radio {
    std::string name, path, address;
    std::unique_ptr<sdbus::IObject> obj;
    std::set<std::string> discovery_clients;
    std::uint64_t stop_gen = 0;
    bool discovering = false, scanning = false, removed = false;
    std::uint64_t bytes_written = 0;
};

// The adapter to unplug, and after how many bytes written over its links.
struct Unplug {
    int radio = -1;
    std::uint64_t after_bytes = 0;
};

// How the adapters come up: rfkill-blocked (--blocked: bluetoothd 5.66 then reports Powered false
// and PowerState "off-blocked"), or without LE (--bredr-only: an empty Roles).
struct AdapterKind {
    bool blocked = false;
    bool bredr_only = false;
};

class Peer {
  public:
    Peer(asio::io_context& io, sdbus::IConnection& conn, sim::DefaultWorld world, int adapters,
         Habits habits, Unplug unplug, AdapterKind kind = {})
        : io_(io),
          conn_(conn),
          pump_(io, conn),
          world_(std::move(world)),
          habits_(habits),
          unplug_(unplug),
          kind_(kind) {
        conn_.addObjectManager("/", sdbus::floating_slot);
        for (int k = 0; k < adapters; ++k) make_adapter(k);
        // As bluetoothd, a discovery ends with the client that started it leaving the bus (its
        // links stay).
        bus_ = sdbus::createProxy(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bus_->uponSignal("NameOwnerChanged")
            .onInterface("org.freedesktop.DBus")
            .call([this](const std::string& name, const std::string&, const std::string& owner) {
                if (!owner.empty()) return;
                for (int k = 0; k < static_cast<int>(radios_.size()); ++k) leave_discovery(k, name);
                pump_.kick();
            });
        bus_->finishRegistration();
    }

    void start() {
        conn_.requestName("org.bluez");
        std::cout << "ready" << std::endl;
        pump_.run();
        if (habits_.expiry) asio::co_spawn(io_, expiry_loop(), asio::detached);
        asio::co_spawn(io_, held_loop(), asio::detached);
    }

    // Whether a band has decided an update and not yet restarted (see SimBand::settle).
    bool settling() const {
        bool any = false;
        for (const auto& b : world_.bands) any = b->settle() || any;
        return any;
    }

    // What every band runs now, for the test that drove it.
    void report(std::ostream& out) const {
        for (const auto& b : world_.bands) {
            out << "band " << b->options().address << " firmware " << b->running_firmware().version
                << " updates " << b->successful_updates() << "\n";
            const auto sys = b->system();
            char sd[16];
            std::snprintf(sd, sizeof sd, "0x%04x", static_cast<unsigned>(sys.softdevice_id));
            out << "band " << b->options().address << " softdevice " << sd << " bootloader "
                << sys.bootloader_version << "\n";
        }
        out << "connect calls " << connect_calls_ << "\n";
        links_report(out);
        out << std::flush;
    }

    // Per device record ever served: "device ADDRESS ADAPTER connected yes|no connecting yes|no
    // links N disconnect-calls N closed N cancelled N dropped N"; then "disconnect calls N" and
    // the summary "links up N connecting N" (links BlueZ holds now, Connect calls in progress).
    void links_report(std::ostream& out) const {
        int disconnects = 0;
        for (const auto& [path, c] : counts_) {
            const Device* d = device_at_const(path);
            const bool up = d && d->connected, pending = d && d->attempt;
            out << "device " << c.address << " " << c.adapter << " connected "
                << (up ? "yes" : "no") << " connecting " << (pending ? "yes" : "no") << " links "
                << c.links << " disconnect-calls " << c.disconnect_calls << " closed " << c.closed
                << " cancelled " << c.cancelled << " dropped " << c.dropped << "\n";
            disconnects += c.disconnect_calls;
        }
        out << "disconnect calls " << disconnects << "\n";
        out << summary() << "\n";
    }

    // How many adapters are discovering.
    int discovering() const {
        int n = 0;
        for (const auto& r : radios_) n += r.discovering;
        return n;
    }

    // "links up N connecting N".
    std::string summary() const {
        int up = 0, pending = 0;
        for (const auto& [path, d] : devices_) {
            up += d->connected;
            pending += d->attempt != nullptr;
        }
        return "links up " + std::to_string(up) + " connecting " + std::to_string(pending);
    }

  private:
    bool powered(int k) const { return !kind_.blocked && !world_.world->faults(k).adapter_off; }

    std::string sender(int k) const {
        auto* m = radios_[k].obj->getCurrentlyProcessedMessage();
        return m ? m->getSender() : std::string();
    }

    void make_adapter(int k) {
        Radio r;
        r.name = sim::sim_adapter_name(k);
        r.path = "/org/bluez/" + r.name;
        char address[18];
        std::snprintf(address, sizeof address, "00:1A:7D:DA:71:%02X",
                      static_cast<unsigned>((0x13 + k) & 0xFF));
        r.address = address;
        r.obj = sdbus::createObject(conn_, r.path);
        radios_.push_back(std::move(r));
        auto& a = *radios_.back().obj;
        a.registerMethod("StartDiscovery").onInterface(kAdapterIf).implementedAs([this, k] {
            auto& r = radios_[k];
            if (!powered(k)) throw sdbus::Error("org.bluez.Error.NotReady", "Resource Not Ready");
            if (!r.discovery_clients.insert(sender(k)).second)
                throw sdbus::Error("org.bluez.Error.InProgress", "Operation already in progress");
            ++r.stop_gen;  // a stop still on its way is overtaken
            if (r.discovery_clients.size() == 1 && !r.discovering) set_discovering(k, true);
        });
        a.registerMethod("StopDiscovery").onInterface(kAdapterIf).implementedAs([this, k] {
            if (!leave_discovery(k, sender(k))) throw failed("No discovery started");
        });
        a.registerMethod("SetDiscoveryFilter")
            .onInterface(kAdapterIf)
            .withInputParamNames("filter")
            .implementedAs([](const Props&) {});
        a.registerMethod("GetDiscoveryFilters").onInterface(kAdapterIf).implementedAs([] {
            return std::vector<std::string>{"UUIDs",     "RSSI",          "Pathloss",
                                            "Transport", "DuplicateData", "Discoverable",
                                            "Pattern"};
        });
        a.registerMethod("RemoveDevice")
            .onInterface(kAdapterIf)
            .implementedAs([this](const sdbus::ObjectPath& p) { remove_device(p); });
        a.registerProperty("Address").onInterface(kAdapterIf).withGetter([this, k] {
            return radios_[k].address;
        });
        a.registerProperty("AddressType").onInterface(kAdapterIf).withGetter([] {
            return std::string("public");
        });
        a.registerProperty("Name").onInterface(kAdapterIf).withGetter([] {
            return std::string("slm-test");
        });
        a.registerProperty("Alias").onInterface(kAdapterIf).withGetter([] {
            return std::string("slm-test");
        });
        a.registerProperty("Class").onInterface(kAdapterIf).withGetter([] {
            return std::uint32_t{0x6c010c};
        });
        a.registerProperty("Powered").onInterface(kAdapterIf).withGetter([this, k] {
            return powered(k);
        });
        a.registerProperty("PowerState").onInterface(kAdapterIf).withGetter([this, k] {
            return std::string(kind_.blocked ? "off-blocked" : powered(k) ? "on" : "off");
        });
        a.registerProperty("Discoverable").onInterface(kAdapterIf).withGetter([] { return false; });
        a.registerProperty("DiscoverableTimeout").onInterface(kAdapterIf).withGetter([] {
            return std::uint32_t{180};
        });
        a.registerProperty("Pairable").onInterface(kAdapterIf).withGetter([] { return false; });
        a.registerProperty("PairableTimeout").onInterface(kAdapterIf).withGetter([] {
            return std::uint32_t{0};
        });
        a.registerProperty("Discovering").onInterface(kAdapterIf).withGetter([this, k] {
            return radios_[k].discovering;
        });
        a.registerProperty("UUIDs").onInterface(kAdapterIf).withGetter([] {
            return std::vector<std::string>{"00001801-0000-1000-8000-00805f9b34fb",
                                            "00001800-0000-1000-8000-00805f9b34fb"};
        });
        a.registerProperty("Modalias").onInterface(kAdapterIf).withGetter([] {
            return std::string("usb:v1D6Bp0246d0542");
        });
        a.registerProperty("Roles").onInterface(kAdapterIf).withGetter([this] {
            if (kind_.bredr_only) return std::vector<std::string>{};
            return std::vector<std::string>{"central", "peripheral"};
        });
        a.finishRegistration();
    }

    // A discovery client leaves (StopDiscovery, or gone from the bus); false when it had none.
    bool leave_discovery(int k, const std::string& client) {
        auto& r = radios_[k];
        if (r.removed || r.discovery_clients.erase(client) == 0) return false;
        if (!r.discovery_clients.empty()) return true;
        if (!habits_.late_stop) {
            stop_discovering(k);
            return true;
        }
        const auto gen = ++r.stop_gen;
        auto later = [this, k, gen]() -> asio::awaitable<void> {
            co_await sleep_for(kLateStopS);
            auto& r = radios_[k];
            if (!r.removed && gen == r.stop_gen && r.discovery_clients.empty()) stop_discovering(k);
        };
        asio::co_spawn(io_, std::move(later), asio::detached);
        return true;
    }

    void set_discovering(int k, bool on) {
        auto& r = radios_[k];
        r.discovering = on;
        r.obj->emitPropertiesChangedSignal(kAdapterIf, {"Discovering"});
        pump_.kick();
        if (on && !r.scanning) {
            r.scanning = true;
            asio::co_spawn(io_, scan_loop(k), asio::detached);
        }
    }

    void stop_discovering(int k) {
        set_discovering(k, false);
        if (!habits_.rssi) return;
        for (auto& [a, d] : devices_) {
            if (d->radio != k || d->rssi == 0) continue;
            d->rssi = 0;  // invalid: the next advertisement sets it again
            d->obj->emitPropertiesChangedSignal(kDeviceIf, {"RSSI"});
        }
        pump_.kick();
    }

    asio::awaitable<void> expiry_loop() {
        for (;;) {
            expire(protocol_now());
            pump_.kick();
            co_await sleep_for(0.5);
        }
    }

    // Keeps the records of the bands another program holds as that program has them.
    asio::awaitable<void> held_loop() {
        for (;;) {
            sync_held();
            co_await sleep_for(0.05);
        }
    }

    void sync_held() {
        bool changed = false;
        for (const auto& b : world_.bands) {
            for (int k = 0; k < static_cast<int>(radios_.size()); ++k) {
                if (radios_[k].removed || !world_.world->reaches(*b, k)) continue;
                const auto held = b->held_by_other();
                // The band let go, or lives at another address now.
                for (auto& [p, d] : devices_)
                    if (d->radio == k && d->held_band == b &&
                        (!held || held->address != d->address)) {
                        d->held_band.reset();
                        d->connected = false;
                        d->last_seen = protocol_now();
                        d->obj->emitPropertiesChangedSignal(kDeviceIf, {"Connected"});
                        changed = true;
                    }
                if (!held) continue;
                auto& slot = devices_[path_of(k, held->address)];
                if (!slot) {
                    slot = std::make_unique<Device>();
                    slot->radio = k;
                    slot->address = held->address;
                    slot->path = path_of(k, held->address);
                    slot->name = held->name;
                    slot->name_shown = !held->name.empty();
                    slot->last_seen = protocol_now();
                    register_device(*slot);
                    slot->obj->emitInterfacesAddedSignal({kDeviceIf});
                }
                if (slot->held_band || slot->connected) continue;  // ours: the band is not held
                slot->held_band = b;
                slot->connected = true;
                slot->obj->emitPropertiesChangedSignal(kDeviceIf, {"Connected"});
                changed = true;
            }
        }
        if (changed) pump_.kick();
    }

    // Hears every advertiser once per advertising interval while discovery is on.
    asio::awaitable<void> scan_loop(int k) {
        while (radios_[k].discovering && !radios_[k].removed) {
            const double now = protocol_now();
            const auto peers = world_.world->peripherals();
            for (auto& p : peers) {
                auto adv = world_.world->heard(*p, k);
                if (!adv) continue;
                heard(k, *adv, now);
            }
            expire(now);
            pump_.kick();
            co_await sleep_for(world_.world->advertising_interval_s());
        }
        radios_[k].scanning = false;
    }

    std::string path_of(int k, const std::string& address) const {
        std::string p = radios_[k].path + "/dev_" + address;
        for (auto& ch : p)
            if (ch == ':') ch = '_';
        return p;
    }

    void heard(int k, const Advertisement& adv, double now) {
        auto& slot = devices_[path_of(k, adv.device.address)];
        if (!slot) {
            slot = std::make_unique<Device>();
            slot->radio = k;
            slot->address = adv.device.address;
            slot->path = path_of(k, adv.device.address);
            slot->name = adv.local_name;
            slot->uuids = adv.service_uuids;
            slot->rssi = static_cast<std::int16_t>(adv.rssi.value_or(-127));
            slot->last_seen = now;
            // The first report carries the advertising data; a name in the scan response
            // comes with the next one.
            register_device(*slot);
            slot->obj->emitInterfacesAddedSignal({kDeviceIf});
            return;
        }
        auto& d = *slot;
        d.last_seen = now;
        std::vector<std::string> changed;
        const auto rssi = static_cast<std::int16_t>(adv.rssi.value_or(-127));
        if (rssi != d.rssi) {
            d.rssi = rssi;
            changed.push_back("RSSI");
        }
        auto uuids = habits_.merge ? merged(d.uuids, adv.service_uuids) : adv.service_uuids;
        if (uuids != d.uuids) {
            d.uuids = std::move(uuids);
            changed.push_back("UUIDs");
        }
        if (!adv.local_name.empty() && (!d.name_shown || adv.local_name != d.name)) {
            const bool had_name = d.name_shown;
            d.name = adv.local_name;
            d.name_shown = true;
            if (!had_name) {
                // sd-bus tables are fixed: the object is served again, now with a Name.
                d.obj.reset();
                register_device(d);
            }
            changed.push_back("Name");
            changed.push_back("Alias");
        }
        if (!changed.empty()) d.obj->emitPropertiesChangedSignal(kDeviceIf, changed);
    }

    static std::vector<std::string> merged(std::vector<std::string> into,
                                           const std::vector<std::string>& more) {
        for (const auto& u : more)
            if (std::find(into.begin(), into.end(), u) == into.end()) into.push_back(u);
        return into;
    }

    void expire(double now) {
        for (auto it = devices_.begin(); it != devices_.end();) {
            auto& d = *it->second;
            if (!d.connected && now - d.last_seen > habits_.record_expiry_s) {
                d.obj->emitInterfacesRemovedSignal({kDeviceIf});
                it = devices_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void remove_device(const sdbus::ObjectPath& p) {
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
            if (it->second->path != p) continue;
            auto& d = *it->second;
            if (auto a = std::move(d.attempt)) {
                ++counts(d).cancelled;
                a->fail("Cancelled");
            }
            if (d.connected) ++counts(d).closed;
            link_down(d);
            it->second->obj->emitInterfacesRemovedSignal({kDeviceIf});
            devices_.erase(it);
            return;
        }
        throw sdbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist");
    }

    Device* device_at(const std::string& path) {
        for (auto& [a, d] : devices_)
            if (d->path == path) return d.get();
        return nullptr;
    }
    const Device* device_at_const(const std::string& path) const {
        for (const auto& [a, d] : devices_)
            if (d->path == path) return d.get();
        return nullptr;
    }

    LinkCounts& counts(const Device& d) {
        auto& c = counts_[d.path];
        c.address = d.address;
        c.adapter = radios_[d.radio].name;
        return c;
    }

    // Device1.Disconnect: ends the link, or cancels the connection attempt in progress.
    void disconnect(const std::string& path) {
        Device* d = device_at(path);
        if (!d) return;
        auto& c = counts(*d);
        ++c.disconnect_calls;
        if (auto a = std::move(d->attempt)) {
            ++c.cancelled;
            a->fail("Cancelled");
            pump_.kick();
        }
        if (d->connected) {
            ++c.closed;
            link_down(*d);
        }
    }

    void register_device(Device& d) {
        d.obj = sdbus::createObject(conn_, d.path);
        auto& o = *d.obj;
        const std::string path = d.path;
        o.registerMethod("Connect").onInterface(kDeviceIf).implementedAs(
            [this, path](sdbus::Result<>&& result) { connect(path, std::move(result)); });
        o.registerMethod("Disconnect").onInterface(kDeviceIf).implementedAs([this, path] {
            auto* d = device_at(path);
            if (!d) return;
            if (auto b = std::move(d->held_band)) {  // the other program's link ends
                b->set_held_by_other(false);
                d->connected = false;
                d->last_seen = protocol_now();
                d->obj->emitPropertiesChangedSignal(kDeviceIf, {"Connected"});
                return pump_.kick();
            }
            disconnect(path);
        });
        o.registerMethod("ConnectProfile")
            .onInterface(kDeviceIf)
            .implementedAs([](const std::string&) {
                throw sdbus::Error("org.bluez.Error.NotAvailable",
                                   "Operation currently not available");
            });
        o.registerMethod("DisconnectProfile")
            .onInterface(kDeviceIf)
            .implementedAs([](const std::string&) {
                throw sdbus::Error("org.bluez.Error.NotAvailable",
                                   "Operation currently not available");
            });
        o.registerMethod("Pair").onInterface(kDeviceIf).implementedAs([] {
            throw sdbus::Error("org.bluez.Error.AuthenticationFailed", "Authentication Failed");
        });
        o.registerMethod("CancelPairing").onInterface(kDeviceIf).implementedAs([] {
            throw sdbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist");
        });
        Device* dp = &d;
        o.registerProperty("Address").onInterface(kDeviceIf).withGetter(
            [dp] { return dp->address; });
        o.registerProperty("AddressType").onInterface(kDeviceIf).withGetter([] {
            return std::string("random");
        });
        if (d.name_shown)
            o.registerProperty("Name").onInterface(kDeviceIf).withGetter([dp] { return dp->name; });
        o.registerProperty("Alias").onInterface(kDeviceIf).withGetter([dp] {
            if (dp->name_shown) return dp->name;
            std::string a = dp->address;  // BlueZ's alias of an unnamed device
            for (auto& ch : a)
                if (ch == ':') ch = '-';
            return a;
        });
        o.registerProperty("Paired").onInterface(kDeviceIf).withGetter([] { return false; });
        o.registerProperty("Bonded").onInterface(kDeviceIf).withGetter([] { return false; });
        o.registerProperty("Trusted").onInterface(kDeviceIf).withGetter([] { return false; });
        o.registerProperty("Blocked").onInterface(kDeviceIf).withGetter([] { return false; });
        o.registerProperty("LegacyPairing").onInterface(kDeviceIf).withGetter([] { return false; });
        o.registerProperty("RSSI").onInterface(kDeviceIf).withGetter([dp] { return dp->rssi; });
        o.registerProperty("Connected").onInterface(kDeviceIf).withGetter([dp] {
            return dp->connected;
        });
        o.registerProperty("UUIDs").onInterface(kDeviceIf).withGetter([dp] { return dp->uuids; });
        o.registerProperty("Adapter").onInterface(kDeviceIf).withGetter(
            [this, dp] { return sdbus::ObjectPath(radios_[dp->radio].path); });
        o.registerProperty("ServicesResolved").onInterface(kDeviceIf).withGetter([dp] {
            return dp->resolved;
        });
        o.finishRegistration();
    }

    // ---- connections ----

    void connect(const std::string& path, sdbus::Result<>&& result) {
        Device* d = device_at(path);
        if (!d)
            return result.returnError(
                sdbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist"));
        if (d->connected) return result.returnResults();
        if (d->attempt)
            return result.returnError(sdbus::Error("org.bluez.Error.InProgress", "In Progress"));
        ++connect_calls_;
        auto attempt = std::make_shared<ConnectAttempt>();
        attempt->result = std::move(result);
        d->attempt = attempt;
        // Ends the attempt (unless a Disconnect has cancelled it), on every road.
        auto finish = [this, path, attempt](const std::string& error) {
            if (Device* d = device_at(path); d && d->attempt == attempt) d->attempt.reset();
            if (error.empty())
                attempt->ok();
            else
                attempt->fail(error);
            pump_.kick();
        };
        auto run = [this, path, attempt, finish]() -> asio::awaitable<void> {
            const double deadline = protocol_now() + kConnectTimeoutS;
            for (;;) {
                Device* d = device_at(path);
                if (!d || attempt->answered) break;
                if (habits_.abort_connects > 0 || world_.world->faults(d->radio).refuse_connect) {
                    if (habits_.abort_connects > 0) --habits_.abort_connects;
                    co_await sleep_for(0.2);
                    co_return finish("le-connection-abort-by-local");
                }
                std::shared_ptr<sim::SimPeripheral> peer;
                const auto peers = world_.world->peripherals();
                for (auto& p : peers) {
                    auto adv = world_.world->heard(*p, d->radio);
                    if (adv && adv->device.address == d->address) peer = p;
                }
                if (peer) {
                    co_await sleep_for(habits_.connect_delay_s);
                    d = device_at(path);
                    if (!d || attempt->answered) break;
                    // The link shares its adapter's radio with the adapter's other links.
                    auto slot = world_.world->air(d->radio).open_slot();
                    if (!slot) co_return finish("le-connection-abort-by-local");
                    try {
                        auto session = peer->accept(d->address);
                        if (auto model = session->link_model())
                            model->bind(world_.world->air_ptr(d->radio), slot);
                        d->slot = std::move(slot);
                        link_up(*d, std::move(session));
                    } catch (const std::exception& e) {
                        co_return finish(e.what());
                    }
                    co_return finish({});
                }
                if (protocol_now() >= deadline) break;
                co_await sleep_for(0.1);
            }
            finish("le-connection-abort-by-local");
        };
        asio::co_spawn(io_, std::move(run), asio::detached);
    }

    void link_up(Device& d, std::shared_ptr<sim::SimGattSession> session) {
        ++counts(d).links;
        d.session = session;
        d.connected = true;
        const auto gen = ++d.link_gen;
        const std::string path = d.path;
        // The peripheral's side: notifications and its dropping the link reach the loop.
        session->set_notify([this, path, gen](std::uint16_t handle, Bytes value) {
            asio::post(io_, [this, path, gen, handle, value = std::move(value)] {
                Device* d = device_at(path);
                if (!d || d->link_gen != gen || !d->connected) return;
                auto it = d->chars.find(handle);
                if (it == d->chars.end()) return;
                it->second->value = value;
                if (it->second->notifying)
                    it->second->obj->emitPropertiesChangedSignal(kCharIf, {"Value"});
                pump_.kick();
            });
        });
        std::weak_ptr<sim::SimGattSession> ws = session;
        session->set_drop([this, path, gen, ws] {
            auto s = ws.lock();
            if (!s || s->mark_closed()) return;
            s->on_disconnect();
            asio::post(io_, [this, path, gen] {
                Device* d = device_at(path);
                if (!d || d->link_gen != gen) return;
                if (d->connected) ++counts(*d).dropped;
                link_down(*d);
            });
        });
        d.obj->emitPropertiesChangedSignal(kDeviceIf, {"Connected"});
        build_gatt(d);
        d.resolved = true;
        d.obj->emitPropertiesChangedSignal(kDeviceIf, {"ServicesResolved"});
    }

    void link_down(Device& d) {
        if (!d.connected) return;
        auto s = std::move(d.session);
        d.slot.reset();
        d.connected = false;
        ++d.link_gen;
        d.queue.clear();
        if (s && !s->mark_closed()) s->on_disconnect();
        d.resolved = false;
        d.last_seen = protocol_now();  // a temporary record's timer starts again
        d.obj->emitPropertiesChangedSignal(kDeviceIf, {"ServicesResolved"});
        for (auto& [h, c] : d.chars) {
            if (c->cccd) c->cccd->emitInterfacesRemovedSignal({kDescIf});
            c->obj->emitInterfacesRemovedSignal({kCharIf});
        }
        for (auto& s : d.services) s->emitInterfacesRemovedSignal({kServiceIf});
        d.chars.clear();
        d.services.clear();
        d.obj->emitPropertiesChangedSignal(kDeviceIf, {"Connected"});
        pump_.kick();
    }

    void build_gatt(Device& d) {
        std::map<std::string, std::vector<Characteristic>> by_service;
        std::vector<std::string> order;
        for (const auto& c : d.session->characteristics()) {
            const auto svc = spec_of(c.uuid).service;
            if (!by_service.count(svc)) order.push_back(svc);
            by_service[svc].push_back(c);
        }
        if (habits_.merge) {
            auto uuids = merged(d.uuids, order);
            if (uuids != d.uuids) {
                d.uuids = std::move(uuids);
                d.obj->emitPropertiesChangedSignal(kDeviceIf, {"UUIDs"});
            }
        }
        for (const auto& svc_uuid : order) {
            const auto& cs = by_service[svc_uuid];
            std::uint16_t first = 0xffff;
            for (const auto& c : cs) first = std::min<std::uint16_t>(first, c.handle);
            const std::string spath = d.path + "/service" + hex4(first - 2u);
            auto so = sdbus::createObject(conn_, spath);
            const std::string dev_path = d.path;
            so->registerProperty("UUID").onInterface(kServiceIf).withGetter([svc_uuid] {
                return svc_uuid;
            });
            so->registerProperty("Device").onInterface(kServiceIf).withGetter([dev_path] {
                return sdbus::ObjectPath(dev_path);
            });
            so->registerProperty("Primary").onInterface(kServiceIf).withGetter([] { return true; });
            so->registerProperty("Includes").onInterface(kServiceIf).withGetter([] {
                return std::vector<sdbus::ObjectPath>{};
            });
            so->finishRegistration();
            so->emitInterfacesAddedSignal({kServiceIf});
            d.services.push_back(std::move(so));
            for (const auto& c : cs) add_char(d, spath, c);
        }
    }

    void add_char(Device& d, const std::string& spath, const Characteristic& c) {
        auto gc = std::make_unique<GattChar>();
        gc->c = c;
        gc->flags = spec_of(c.uuid).flags;
        gc->service_path = spath;
        gc->path = spath + "/char" + hex4(c.handle - 1u);
        GattChar* g = gc.get();
        const std::string dev_path = d.path;
        auto o = sdbus::createObject(conn_, g->path);
        o->registerMethod("ReadValue").onInterface(kCharIf).implementedAs([g](const Props&) {
            if (!has_flag(g->flags, "read"))
                throw sdbus::Error("org.bluez.Error.NotPermitted", "Read not permitted");
            return g->value;
        });
        o->registerMethod("WriteValue")
            .onInterface(kCharIf)
            .implementedAs([this, dev_path, g](sdbus::Result<>&& result,
                                               std::vector<std::uint8_t> v, Props opts) {
                write_value(dev_path, g, std::move(v), std::move(opts), std::move(result));
            });
        o->registerMethod("StartNotify")
            .onInterface(kCharIf)
            .implementedAs([this, dev_path, g](sdbus::Result<>&& result) {
                notify_state(dev_path, g, true, std::move(result));
            });
        o->registerMethod("StopNotify")
            .onInterface(kCharIf)
            .implementedAs([this, dev_path, g](sdbus::Result<>&& result) {
                notify_state(dev_path, g, false, std::move(result));
            });
        o->registerProperty("UUID").onInterface(kCharIf).withGetter([g] { return g->c.uuid; });
        o->registerProperty("Service").onInterface(kCharIf).withGetter(
            [g] { return sdbus::ObjectPath(g->service_path); });
        o->registerProperty("Value").onInterface(kCharIf).withGetter([g] { return g->value; });
        o->registerProperty("Notifying").onInterface(kCharIf).withGetter([g] {
            return g->notifying;
        });
        o->registerProperty("Flags").onInterface(kCharIf).withGetter([g] { return g->flags; });
        auto session = d.session;
        o->registerProperty("MTU").onInterface(kCharIf).withGetter(
            [session] { return static_cast<std::uint16_t>(session->mtu().value_or(23)); });
        o->finishRegistration();
        o->emitInterfacesAddedSignal({kCharIf});
        g->obj = std::move(o);
        if (has_flag(g->flags, "notify") || has_flag(g->flags, "indicate")) {
            const std::string dpath = g->path + "/desc" + hex4(c.handle + 1u);
            auto desc = sdbus::createObject(conn_, dpath);
            desc->registerMethod("ReadValue").onInterface(kDescIf).implementedAs([g](const Props&) {
                const bool ind = has_flag(g->flags, "indicate") && !has_flag(g->flags, "notify");
                return std::vector<std::uint8_t>{
                    static_cast<std::uint8_t>(g->notifying ? (ind ? 2 : 1) : 0), 0};
            });
            desc->registerMethod("WriteValue")
                .onInterface(kDescIf)
                .implementedAs([](const std::vector<std::uint8_t>&, const Props&) {
                    // BlueZ keeps the CCCD to itself: StartNotify/StopNotify.
                    throw sdbus::Error("org.bluez.Error.NotPermitted", "Write not permitted");
                });
            desc->registerProperty("UUID").onInterface(kDescIf).withGetter(
                [] { return std::string(kCccd); });
            desc->registerProperty("Characteristic").onInterface(kDescIf).withGetter([g] {
                return sdbus::ObjectPath(g->path);
            });
            desc->registerProperty("Value").onInterface(kDescIf).withGetter(
                [] { return std::vector<std::uint8_t>{}; });
            desc->registerProperty("Flags").onInterface(kDescIf).withGetter([] {
                return std::vector<std::string>{"read", "write"};
            });
            desc->finishRegistration();
            desc->emitInterfacesAddedSignal({kDescIf});
            g->cccd = std::move(desc);
        }
        d.chars[c.handle] = std::move(gc);
    }

    // Runs `job` after every earlier request and command of the link, in order.
    void enqueue(Device& d, std::function<asio::awaitable<void>()> job) {
        d.queue.push_back(std::move(job));
        if (d.queue_running) return;
        d.queue_running = true;
        const std::string path = d.path;
        const auto gen = d.link_gen;
        auto drain = [this, path, gen]() -> asio::awaitable<void> {
            for (;;) {
                Device* d = device_at(path);
                if (!d || d->link_gen != gen || d->queue.empty()) break;
                auto job = std::move(d->queue.front());
                d->queue.pop_front();
                co_await job();
            }
            if (Device* d = device_at(path)) d->queue_running = false;
        };
        asio::co_spawn(io_, std::move(drain), asio::detached);
    }

    void write_value(const std::string& dev_path, GattChar* g, Bytes v, Props opts,
                     sdbus::Result<>&& result) {
        Device* d = device_at(dev_path);
        if (!d || !d->connected) return result.returnError(failed("Not connected"));
        std::string type = has_flag(g->flags, "write") ? "request" : "command";
        if (opts.count("type")) type = opts.at("type").get<std::string>();
        const bool with_response = type != "command";
        if (with_response && !has_flag(g->flags, "write"))
            return result.returnError(
                sdbus::Error("org.bluez.Error.NotPermitted", "Write not permitted"));
        if (!with_response && !has_flag(g->flags, "write-without-response"))
            return result.returnError(
                sdbus::Error("org.bluez.Error.NotSupported", "Operation is not supported"));
        auto session = d->session;
        const Characteristic c = g->c;
        written(d->radio, v.size());
        if (!with_response) {
            // BlueZ answers a command once it is queued on the bearer.
            enqueue(*d, [session, c, v = std::move(v)]() -> asio::awaitable<void> {
                try {
                    co_await session->on_write(c, v, false);
                } catch (const std::exception&) {
                    // Lost on the air: a command has no answer.
                }
            });
            return result.returnResults();
        }
        auto res = std::make_shared<sdbus::Result<>>(std::move(result));
        enqueue(*d, [this, session, c, v = std::move(v), res]() -> asio::awaitable<void> {
            std::string error;
            try {
                co_await session->on_write(c, v, true);
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (session->closed()) error = "Not connected";
            if (error.empty())
                res->returnResults();
            else
                res->returnError(failed(error));
            pump_.kick();
        });
    }

    void notify_state(const std::string& dev_path, GattChar* g, bool on, sdbus::Result<>&& result) {
        Device* d = device_at(dev_path);
        if (!d || !d->connected) return result.returnError(failed("Not connected"));
        if (!has_flag(g->flags, "notify") && !has_flag(g->flags, "indicate"))
            return result.returnError(
                sdbus::Error("org.bluez.Error.NotSupported", "Operation is not supported"));
        if (g->notifying == on) {
            if (on) return result.returnResults();
            return result.returnError(failed("No notify session started"));
        }
        auto session = d->session;
        auto res = std::make_shared<sdbus::Result<>>(std::move(result));
        const auto gen = d->link_gen;
        enqueue(*d, [this, dev_path, gen, session, g, on, res]() -> asio::awaitable<void> {
            std::string error;
            try {
                co_await session->on_subscribe(g->c, on);
            } catch (const std::exception& e) {
                error = e.what();
            }
            Device* d = device_at(dev_path);
            if (!d || d->link_gen != gen) error = "Not connected";
            if (!error.empty()) {
                res->returnError(failed(error));
                co_return pump_.kick();
            }
            g->notifying = on;
            g->obj->emitPropertiesChangedSignal(kCharIf, {"Notifying"});
            res->returnResults();
            pump_.kick();
        });
    }

    // Counts what is written over adapter `k`'s links; unplugs it once that is past the
    // bytes given (after the write at hand is handled).
    void written(int k, std::size_t n) {
        auto& r = radios_[k];
        r.bytes_written += n;
        if (const auto f = world_.world->faults(k); !r.removed && !f.adapter_off &&
                                                    f.off_after_bytes &&
                                                    r.bytes_written >= *f.off_after_bytes) {
            auto off = f;
            off.adapter_off = true;  // Powered reads false from now on
            world_.world->set_faults(k, off);
            asio::post(io_, [this, k] { power_off(k); });
        }
        if (k != unplug_.radio || r.removed || r.bytes_written < unplug_.after_bytes) return;
        r.removed = true;
        asio::post(io_, [this, k] { unplug(k); });
    }

    // As BlueZ when a USB adapter is pulled: links down, device records gone, then the adapter.
    void unplug(int k) {
        auto& r = radios_[k];
        r.discovering = false;
        for (auto it = devices_.begin(); it != devices_.end();) {
            auto& d = *it->second;
            if (d.radio != k) {
                ++it;
                continue;
            }
            if (auto a = std::move(d.attempt)) a->fail("Cancelled");
            if (d.connected) ++counts(d).dropped;
            link_down(d);
            d.obj->emitInterfacesRemovedSignal({kDeviceIf});
            it = devices_.erase(it);
        }
        r.obj->emitInterfacesRemovedSignal({kAdapterIf});
        r.obj.reset();
        std::cerr << "slm-bluez-peer: " << r.name << " removed\n";
        pump_.kick();
    }

    // As bluetoothd when the adapter is switched off (Powered set false): every link dropped and
    // discovery ended, then Discovering, Powered and PowerState change; the records stay.
    void power_off(int k) {
        auto& r = radios_[k];
        r.discovering = false;
        for (auto& [path, dp] : devices_) {
            auto& d = *dp;
            if (d.radio != k) continue;
            if (auto a = std::move(d.attempt)) a->fail("Cancelled");
            if (d.connected) ++counts(d).dropped;
            link_down(d);
        }
        r.obj->emitPropertiesChangedSignal(kAdapterIf, {"Discovering", "Powered", "PowerState"});
        std::cerr << "slm-bluez-peer: " << r.name << " powered off\n";
        pump_.kick();
    }

    asio::io_context& io_;
    sdbus::IConnection& conn_;
    BusPump pump_;
    sim::DefaultWorld world_;
    std::vector<Radio> radios_;
    std::unique_ptr<sdbus::IProxy> bus_;
    Habits habits_;
    Unplug unplug_;
    AdapterKind kind_;
    int connect_calls_ = 0;                     // Connect calls that started a connection
    std::map<std::string, LinkCounts> counts_;  // by object path
    std::map<std::string, std::unique_ptr<Device>> devices_;  // by object path
};

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::string config;
    int adapters = 1;
    Habits habits;
    Unplug unplug;
    std::vector<std::string> held_from_start, held_after_reset;
    AdapterKind kind;
    auto set_habits = [&](const std::string& list) {
        std::size_t at = 0;
        while (at <= list.size()) {
            const auto end = std::min(list.find(',', at), list.size());
            const std::string h = list.substr(at, end - at);
            if (h == "expiry")
                habits.expiry = true;
            else if (h == "merge")
                habits.merge = true;
            else if (h == "rssi")
                habits.rssi = true;
            else if (h == "late-stop")
                habits.late_stop = true;
            else if (!h.empty())
                return false;
            at = end + 1;
        }
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--bluez566") {
            set_habits("expiry,merge,rssi,late-stop");
        } else if (a == "--habits" && i + 1 < argc) {
            if (!set_habits(argv[++i])) {
                std::cerr << "slm-bluez-peer: unknown habit in " << argv[i] << "\n";
                return 2;
            }
        } else if (a == "--record-expiry" && i + 1 < argc) {
            habits.record_expiry_s = std::stod(argv[++i]);
        } else if (a == "--connect-delay" && i + 1 < argc) {
            habits.connect_delay_s = std::stod(argv[++i]);
        } else if (a == "--abort-connects" && i + 1 < argc) {
            habits.abort_connects = std::stoi(argv[++i]);
        } else if (a == "--sim-config" && i + 1 < argc) {
            config = argv[++i];
        } else if (a == "--no-adapter") {
            adapters = 0;
        } else if (a == "--version") {
            // As bluetoothd answers it: the version it looks like.
            std::cout << "5.66\n";
            return 0;
        } else if (a == "--blocked") {
            kind.blocked = true;
        } else if (a == "--bredr-only") {
            kind.bredr_only = true;
        } else if (a == "--adapters" && i + 1 < argc) {
            adapters = std::clamp(std::stoi(argv[++i]), 0, slm::ble::sim::kMaxSimAdapters);
        } else if (a == "--remove-adapter" && i + 1 < argc) {
            const std::string name = argv[++i];
            for (int k = 0; k < slm::ble::sim::kMaxSimAdapters; ++k)
                if (slm::ble::sim::sim_adapter_name(k) == name) unplug.radio = k;
        } else if (a == "--after-bytes" && i + 1 < argc) {
            unplug.after_bytes = std::stoull(argv[++i]);
        } else if (a == "--held-by-other" && i + 1 < argc) {
            held_from_start.push_back(argv[++i]);
        } else if (a == "--held-after-reset" && i + 1 < argc) {
            held_after_reset.push_back(argv[++i]);
        } else if (a == "--time-scale" && i + 1 < argc) {
            slm::set_time_scale(std::stod(argv[++i]));
        } else {
            std::cerr
                << "usage: slm-bluez-peer [--sim-config FILE] [--no-adapter] [--time-scale F] "
                   "[--bluez566] [--habits LIST] [--record-expiry S] [--abort-connects N] "
                   "[--connect-delay S] "
                   "[--adapters N] [--remove-adapter hciN --after-bytes B] [--blocked] "
                   "[--bredr-only] [--held-by-other ADDR] [--held-after-reset ADDR]\n";
            return 2;
        }
    }
    try {
        auto world = config.empty() ? slm::ble::sim::make_default_world()
                                    : slm::ble::sim::load_world_config(config);
        auto band_at = [&world](const std::string& address) {
            for (auto& b : world.bands)
                if (slm::ble::lower(b->options().address) == slm::ble::lower(address)) return b;
            throw slm::Error("no band at " + address);
        };
        // No more adapters than the world has (its "adapters").
        adapters = std::min(adapters, world.world->adapter_count());
        for (const auto& a : held_from_start) band_at(a)->set_held_by_other(true);
        for (const auto& a : held_after_reset) band_at(a)->set_held_after_reset(true);
        auto conn = sdbus::createSystemBusConnection();
        asio::io_context io;
        Peer peer(io, *conn, std::move(world), adapters, habits, unplug, kind);
        asio::signal_set stop(io, SIGTERM, SIGINT);
        // The report tells what each band ended up with: a band that accepted its update a
        // moment ago (its client may have exited at once) restarts first, within a bound.
        auto report_settled = [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io);
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (peer.settling() && std::chrono::steady_clock::now() < bound) {
                t.expires_after(std::chrono::milliseconds(5));
                co_await t.async_wait(asio::use_awaitable);
            }
            peer.report(std::cout);
            io.stop();
        };
        stop.async_wait([&](std::error_code ec, int) {
            if (ec) return;
            asio::co_spawn(io, report_settled, asio::detached);
        });
        asio::signal_set ask(io, SIGUSR1);
        int asked = 0;
        std::function<void(std::error_code, int)> on_ask = [&](std::error_code ec, int) {
            if (ec) return;
            std::cout << "state " << ++asked << " " << peer.summary() << " discovering "
                      << peer.discovering() << std::endl;
            ask.async_wait(on_ask);
        };
        ask.async_wait(on_ask);
        peer.start();
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "slm-bluez-peer: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
