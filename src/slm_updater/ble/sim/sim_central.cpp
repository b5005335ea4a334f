/*
 * Runs the host side of the simulated radio: a world of peripherals and adapters, and a central
 * that scans, connects and hands out links. Discovery and connection poll the world in rounds of
 * protocol time, taking a fresh snapshot of the peripherals each round. A connection takes a slot
 * on the adapter's radio, has the peripheral accept, and wraps the resulting session in a link.
 * Whichever side ends a link, the end goes through the session's drop hook, which acts once. The
 * world's mutex guards its lists and fault settings and is let go before peripherals or sessions
 * are called.
 */
#include "slm_updater/ble/sim/sim_central.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <functional>
#include <map>

#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"

namespace slm::ble::sim {

// ---- SimBystander -------------------------------------------------------------------------

namespace {
// The co_return after each throw makes the function a coroutine, so the error appears when the
// caller awaits it, as with a session that really suspends, and not at the call itself.
class EmptySession : public SimGattSession {
  public:
    std::vector<Characteristic> characteristics() const override { return {}; }
    asio::awaitable<void> on_write(const Characteristic&, Bytes, bool) override {
        throw BleError("characteristic not found");
        co_return;
    }
    asio::awaitable<void> on_subscribe(const Characteristic&, bool) override {
        throw BleError("characteristic not found");
        co_return;
    }
};
}  // namespace

SimBystander::SimBystander(std::string name, std::string address, std::optional<int> rssi,
                           std::vector<std::string> services) {
    // The name is copied here and moved only on the next line; swapping the two would leave the
    // device without its name.
    adv_.device = {name, std::move(address)};
    adv_.local_name = std::move(name);
    adv_.rssi = rssi;
    adv_.service_uuids = std::move(services);
}

std::optional<Advertisement> SimBystander::advertisement() {
    return adv_;
}

std::shared_ptr<SimGattSession> SimBystander::accept(const std::string&) {
    // The address is not checked here: connect compares it with the advertised one before it calls
    // accept.
    return std::make_shared<EmptySession>();
}

// ---- SimWorld -----------------------------------------------------------------------------

std::string sim_adapter_name(int adapter) {
    return "hci" + std::to_string(adapter);
}

// Out-of-range counts are clamped, not refused: 0 gives one adapter and 20 gives 16, so adapter 0
// exists in every world.
SimWorld::SimWorld(int adapters) : adapters_(std::clamp(adapters, 1, kMaxSimAdapters)) {}

int SimWorld::adapter_count() const {
    return static_cast<int>(adapters_.size());  // fixed at construction
}

void SimWorld::add(std::shared_ptr<SimPeripheral> p) {
    std::lock_guard lk(mu_);
    peripherals_.push_back(std::move(p));
}

std::vector<std::shared_ptr<SimPeripheral>> SimWorld::peripherals() const {
    std::lock_guard lk(mu_);
    // Returns a copy, so callers can iterate, and even suspend, without the lock while others add
    // peripherals. The shared pointers keep the listed ones alive.
    return peripherals_;
}

AdapterFaults SimWorld::faults(int adapter) const {
    std::lock_guard lk(mu_);
    return adapters_.at(adapter).faults;
}

void SimWorld::set_faults(int adapter, AdapterFaults f) {
    std::lock_guard lk(mu_);
    adapters_.at(adapter).faults = f;
}

void SimWorld::set_reach(const SimPeripheral* p, std::vector<std::optional<int>> rssi) {
    // One entry per adapter from here on: a short list is padded with nullopt (out of range) and
    // extra entries are cut. With two adapters, {-50} means adapter 0 hears it at -50 and adapter
    // 1 not at all. Later lookups by a valid adapter index therefore stay within the vector.
    rssi.resize(adapters_.size());
    std::lock_guard lk(mu_);
    reach_[p] = std::move(rssi);
}

std::optional<Advertisement> SimWorld::heard(SimPeripheral& p, int adapter) const {
    std::optional<int> rssi;
    bool reach_set = false;
    {
        std::lock_guard lk(mu_);
        if (auto it = reach_.find(&p); it != reach_.end()) {
            reach_set = true;
            rssi = it->second.at(adapter);
            if (!rssi) return std::nullopt;
        }
    }
    // Asked after the world's lock is released, since the peripheral takes its own lock and may do
    // work of its own. Without a reach entry the advertised RSSI stands.
    auto adv = p.advertisement();
    if (adv && reach_set) adv->rssi = rssi;
    return adv;
}

bool SimWorld::reaches(const SimPeripheral& p, int adapter) const {
    std::lock_guard lk(mu_);
    auto it = reach_.find(&p);
    return it == reach_.end() || it->second.at(adapter).has_value();
}

void SimWorld::remove_adapter(int adapter) {
    std::vector<std::weak_ptr<SimGattSession>> links;
    {
        std::lock_guard lk(mu_);
        auto& a = adapters_.at(adapter);
        a.removed = true;
        // The links are taken out under the lock but dropped after it. Dropping runs the session's
        // on_disconnect, and mu_ is not recursive, so a session that asked the world anything from
        // there would deadlock. The swap also leaves the list empty, so a second call finds
        // nothing to drop.
        links.swap(a.links);
    }
    for (auto& l : links)
        if (auto s = l.lock()) s->drop();
}

void SimWorld::power_off_adapter(int adapter) {
    std::vector<std::weak_ptr<SimGattSession>> links;
    {
        std::lock_guard lk(mu_);
        auto& a = adapters_.at(adapter);
        a.faults.adapter_off = true;
        links.swap(a.links);
    }
    for (auto& l : links)
        if (auto s = l.lock()) s->drop();
}

void SimWorld::count_written(int adapter, std::size_t bytes) {
    bool off = false;
    {
        std::lock_guard lk(mu_);
        auto& a = adapters_.at(adapter);
        a.written += bytes;
        // The total runs from the world's construction, not from when the fault was set, and
        // reaching the limit is enough: with a limit of 1000 and 900 written, a write of 244 makes
        // 1144 and switches the adapter off. Once it is off, further counts do not trigger it
        // again.
        off = !a.faults.adapter_off && a.faults.off_after_bytes &&
              a.written >= *a.faults.off_after_bytes;
    }
    // Called after the lock is released because power_off_adapter takes the same mutex.
    if (off) power_off_adapter(adapter);
}

bool SimWorld::removed(int adapter) const {
    std::lock_guard lk(mu_);
    return adapters_.at(adapter).removed;
}

void SimWorld::track(int adapter, std::weak_ptr<SimGattSession> session) {
    std::lock_guard lk(mu_);
    auto& links = adapters_.at(adapter).links;
    // Sessions that are already gone are pruned at each new connection, so the list does not grow
    // with every reconnect.
    std::erase_if(links, [](const auto& w) { return w.expired(); });
    links.push_back(std::move(session));
}

// ---- the link -------------------------------------------------------------------------------

namespace {

const char* kAdapterOff = "Bluetooth アダプタがオフです (adapter is powered off)";

// Shared between the link and the callbacks it hands to the session, so that a late
// notification finds a closed link instead of a freed one.
struct LinkState {
    std::mutex mu;
    // Goes from true to false once and never back; a reconnect makes a new link with a new state.
    // The mutex guards this together with the handlers and the slot.
    bool connected = true;
    std::map<std::uint16_t, NotifyFn> subs;
    std::shared_ptr<SharedAir::Slot> slot;  // the link's place on the adapter's radio
};

// The link owns its session and state, while the hooks it gives the session hold only weak
// references. A strong one to the session would make the session keep itself alive.
class SimLink : public GattLink {
  public:
    // `written` hears of every write that went through, with its size.
    SimLink(BleDevice dev, std::shared_ptr<SimGattSession> session, asio::any_io_executor ex,
            std::shared_ptr<SharedAir::Slot> slot, std::function<void(std::size_t)> written)
        : dev_(std::move(dev)),
          session_(std::move(session)),
          st_(std::make_shared<LinkState>()),
          written_(std::move(written)) {
        st_->slot = std::move(slot);
        std::weak_ptr<LinkState> ws = st_;
        session_->set_notify([ws, ex](std::uint16_t handle, Bytes value) {
            // Delivery is posted, so a handler never runs inside the session's notify call.
            // Connection and subscription are looked up at delivery, not when queued: a
            // notification still waiting when the link drops or the handle is unsubscribed is
            // discarded.
            asio::post(ex, [ws, handle, value = std::move(value)] {
                auto s = ws.lock();
                if (!s) return;
                NotifyFn fn;
                {
                    std::lock_guard lk(s->mu);
                    if (!s->connected) return;
                    auto it = s->subs.find(handle);
                    if (it == s->subs.end()) return;
                    // The handler is copied so that it runs without the lock; it may then use the
                    // link, whose methods take the same mutex.
                    fn = it->second;
                }
                fn(handle, value);
            });
        });
        std::weak_ptr<SimGattSession> wsess = session_;
        session_->set_drop([ws, wsess] {
            auto s = ws.lock();
            if (!s) return;
            std::shared_ptr<SharedAir::Slot> slot;  // released outside the lock
            {
                std::lock_guard lk(s->mu);
                // The first caller does the work and later ones return here, so disconnect,
                // destructor, adapter removal and the session's own drop can come in any order.
                // The flag is cleared before on_disconnect runs, so a drop from within that call
                // is harmless too.
                if (!s->connected) return;
                s->connected = false;
                s->subs.clear();
                slot = std::move(s->slot);
            }
            if (auto sess = wsess.lock()) {
                sess->mark_closed();
                sess->on_disconnect();
            }
        });
    }
    ~SimLink() override { close(); }

    std::optional<Characteristic> characteristic(std::string_view uuid) const override {
        // Only the requested UUID is lowered, so a session must list its characteristics in lower
        // case for them to be found.
        const std::string u = lower(uuid);
        for (auto& c : session_->characteristics())
            if (c.uuid == u) return c;
        return std::nullopt;
    }

    asio::awaitable<void> write(const Characteristic& c, std::span<const std::uint8_t> data,
                                bool with_response) override {
        ensure_connected();
        co_await session_->on_write(c, Bytes(data.begin(), data.end()), with_response);
        // The link may have dropped while the session was suspended. Such a write is reported as
        // failed and is not counted towards the adapter's byte limit.
        ensure_connected();
        // Counting may itself switch the adapter off and drop this link. The write that reached
        // the limit still succeeds; the next operation throws.
        if (written_) written_(data.size());
    }

    asio::awaitable<void> subscribe(const Characteristic& c, NotifyFn fn) override {
        ensure_connected();
        co_await session_->on_subscribe(c, true);
        ensure_connected();
        std::lock_guard lk(st_->mu);
        // Stored only after the session accepted, so a refused subscription leaves no handler.
        // Subscribing again to the same handle replaces the earlier one.
        st_->subs[c.handle] = std::move(fn);
    }

    asio::awaitable<void> unsubscribe(const Characteristic& c) override {
        ensure_connected();
        {
            std::lock_guard lk(st_->mu);
            // Removed before the session is told, so no notification reaches the handler while
            // that call is under way, nor afterwards if it is refused.
            st_->subs.erase(c.handle);
        }
        co_await session_->on_subscribe(c, false);
    }

    std::optional<int> mtu() const override { return session_->mtu(); }

    bool connected() const override {
        std::lock_guard lk(st_->mu);
        return st_->connected;
    }

    asio::awaitable<void> disconnect() override {
        close();
        co_return;
    }

    const BleDevice& device() const override { return dev_; }

  private:
    void ensure_connected() const {
        if (!connected()) throw BleError("デバイスとの接続が切れました (disconnected)");
    }
    void close() { session_->drop(); }

    BleDevice dev_;
    std::shared_ptr<SimGattSession> session_;
    std::shared_ptr<LinkState> st_;
    std::function<void(std::size_t)> written_;
};

}  // namespace

// ---- SimCentral ---------------------------------------------------------------------------

asio::awaitable<std::vector<Advertisement>> SimCentral::discover(double seconds) {
    co_return co_await discover_until(seconds, {});
}

void SimCentral::ensure_usable() const {
    // Removal is checked before power, so an adapter that is both removed and off reports the
    // removal.
    if (world_->removed(adapter_))
        throw BleError(adapter_removed_message(adapter()), ErrorCause::adapter_removed);
    if (world_->faults(adapter_).adapter_off) throw BleError(kAdapterOff, ErrorCause::station);
}

asio::awaitable<std::vector<Advertisement>> SimCentral::discover_until(double seconds,
                                                                       EnoughHeard enough) {
    ensure_usable();
    // Read once: a hang set while a scan is running does not affect that scan. Power and removal
    // are checked again each round.
    const auto f = world_->faults(adapter_);
    if (f.discovery_hangs) {
        for (;;) co_await sleep_for(3600);
    }
    std::vector<Advertisement> found;
    // Maps an address to its position in `found`. A device heard again overwrites its entry with
    // the newest advertisement and keeps its place, so the result stays in the order of first
    // hearing, one entry per address.
    std::map<std::string, size_t> index;
    const double step = world_->advertising_interval_s();
    const double end = protocol_now() + seconds;
    for (;;) {
        // A named copy: GCC 12 frees a range-for temporary early inside a coroutine.
        const auto peers = world_->peripherals();
        for (auto& p : peers) {
            auto adv = world_->heard(*p, adapter_);
            if (!adv) continue;
            adv->adapter = adapter();
            auto [it, fresh] = index.emplace(adv->device.address, found.size());
            if (fresh)
                found.push_back(std::move(*adv));
            else
                found[it->second] = std::move(*adv);
        }
        // Checked before the adapter and the time, so a round that heard enough is returned even
        // if the adapter has just gone. As the time is checked after a round, a scan of 0 seconds
        // still listens once.
        if (enough && enough(found)) break;
        ensure_usable();
        const double left = end - protocol_now();
        if (left <= 0) break;
        // The last pause is cut to the time left: 0.25 s at a step of 0.1 pauses 0.1, 0.1 and then
        // about 0.05, so the final round falls at the deadline.
        co_await sleep_for(std::min(step, left));
    }
    co_return found;
}

asio::awaitable<std::unique_ptr<GattLink>> SimCentral::connect(const BleDevice& device,
                                                               double timeout_s) {
    ensure_usable();
    const auto f = world_->faults(adapter_);
    if (f.connect_hangs) {
        for (;;) co_await sleep_for(3600);
    }
    const double deadline = protocol_now() + timeout_s;
    for (;;) {
        ensure_usable();
        // Read afresh each round, so a refusal lifted before the deadline lets a waiting connect
        // succeed. While it stays set, the attempt ends as a timeout.
        if (!world_->faults(adapter_).refuse_connect) {
            // Where several advertise at the address, the one under the name asked for (as a
            // host that tells devices apart by more than their address), else the first.
            auto peers = world_->peripherals();
            // Reorders without filtering: if no peripheral has the requested name, one at the
            // right address is still taken. Being stable, it keeps the world's order within both
            // groups.
            std::stable_partition(peers.begin(), peers.end(), [&device](const auto& p) {
                const auto adv = p->advertisement();
                return adv && adv->device.name == device.name;
            });
            for (auto& p : peers) {
                auto adv = world_->heard(*p, adapter_);
                if (!adv || adv->device.address != device.address) continue;
                // Taken before the wait below, so set-ups in progress count against the limit too.
                // A full adapter fails at once instead of retrying until the deadline. If a later
                // step throws, this local reference to the slot is let go.
                auto slot = world_->air(adapter_).open_slot();
                if (!slot)
                    throw BleError(
                        "接続できませんでした: アダプタの同時接続数の上限 (" +
                        std::to_string(world_->air(adapter_).settings().max_connections) +
                        ") に達しています (connection limit exceeded): " + device.address);
                // Connection set-ups are one at a time on the adapter.
                co_await sleep_for(world_->air(adapter_).connect_ready_at() - protocol_now());
                // The adapter may have been removed or switched off during the wait.
                ensure_usable();
                auto session = p->accept(device.address);
                // Must come before the slot is moved into the link, because the model is bound to
                // the same slot.
                if (auto model = session->link_model())
                    model->bind(world_->air_ptr(adapter_), slot);
                // Captures the world and the adapter number, not this central, so the link can
                // outlive the central that made it.
                std::function<void(std::size_t)> written =
                    [world = world_, a = adapter_](std::size_t n) { world->count_written(a, n); };
                // Notifications are delivered on the executor of the coroutine that connected.
                const auto ex = co_await asio::this_coro::executor;
                auto link = std::make_unique<SimLink>(device, session, ex, std::move(slot),
                                                      std::move(written));
                // Comes after the link is built, since its constructor installs the drop hook
                // through which the world ends the connection.
                world_->track(adapter_, session);
                co_return link;
            }
        }
        // Checked after an attempt, so a timeout of 0 still tries once.
        if (protocol_now() >= deadline)
            throw BleError(connect_timeout_message(device.address), ErrorCause::connect_timeout);
        co_await sleep_for(0.1);
    }
}

asio::awaitable<std::vector<BleDevice>> SimCentral::held_elsewhere() {
    std::vector<BleDevice> out;
    // An adapter that is off or gone holds no connection.
    if (world_->removed(adapter_) || world_->faults(adapter_).adapter_off) co_return out;
    const auto peers = world_->peripherals();
    for (auto& p : peers)
        if (auto d = p->held_by_other(); d && world_->reaches(*p, adapter_))
            out.push_back(std::move(*d));
    co_return out;
}

std::string SimCentral::describe() const {
    return "simulated band (no radio is used)";
}

std::optional<int> SimCentral::max_connections() const {
    return world_->air(adapter_).settings().max_connections;
}

}  // namespace slm::ble::sim
