#pragma once
// Scripted peers for the DFU client's tests: a bootloader link with the object semantics of
// Nordic's Secure DFU bootloader (Create starts over from the last executed boundary, Execute
// of an incomplete object is refused, receipts every N packets) whose every answer can be
// replaced, and a Central that replays scripted discovery passes.
//
// Single-threaded: everything runs on the io_context of the test.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "slm_updater/ble/central.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/dfu/control_point.hpp"
#include "slm_updater/dfu/transfer.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"

namespace slm::dfu::testing {

using ble::Bytes;

inline void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes receipt_bytes(std::uint32_t off, std::uint32_t crc, std::uint8_t result = 0x01) {
    Bytes b{0x60, 0x03, result};
    put32(b, off);
    put32(b, crc);
    return b;
}

// Runs one coroutine to its end on `io`, on the calling thread, and returns its value (or
// rethrows its error). Its completion runs on that thread too: asio::use_future would complete
// on a thread of asio's own and hand the error across.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> aw) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { error = e; });
        io.restart();
        io.run();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
            error = e;
            if (!e) value.emplace(std::move(v));
        });
        io.restart();
        io.run();
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
}

struct ObjectState {
    std::uint32_t max_size;
    Bytes data;                  // received bytes of this type from the start
    std::uint32_t executed = 0;  // last executed boundary
    std::uint32_t object_end = 0;
    bool open = false;
    std::uint32_t crc() const { return crc32_continue(0, data); }
};

class FakeBootloader {
  public:
    ObjectState cmd{512, {}}, dat{4096, {}};
    std::uint8_t reexecute_result = 0x01;  // SDK 15.3+: SUCCESS; older: 0x08
    int prn = 0;

    // Everything the client sent: control point requests and packet sizes, in order.
    std::vector<Bytes> requests;
    std::vector<std::size_t> packets;
    std::vector<std::string> events;  // "create 2 256", "packet 244", "execute", …

    // Hooks. `on_request(request, index)` may replace the notifications answering a request
    // (empty vector: no answer); `on_receipt(receipt, index)` likewise for receipts;
    // `on_packet(packet, index)` may alter a packet before the bootloader takes it.
    std::function<std::optional<std::vector<Bytes>>(const Bytes&, int)> on_request;
    std::function<std::optional<std::vector<Bytes>>(const Bytes&, int)> on_receipt;
    std::function<void(Bytes&, int)> on_packet;

    // Holds `data[0, offset)` of a type, executed up to `executed`.
    void preload(std::uint8_t type, std::span<const std::uint8_t> data, std::uint32_t offset,
                 std::uint32_t executed) {
        auto& o = obj(type);
        o.data.assign(data.begin(), data.begin() + offset);
        o.executed = executed;
        o.open = offset != executed;
        o.object_end = o.open ? std::min<std::uint32_t>(executed + o.max_size,
                                                        static_cast<std::uint32_t>(data.size()))
                              : executed;
    }

    ObjectState& obj(std::uint8_t type) { return type == OBJ_COMMAND ? cmd : dat; }

    std::vector<Bytes> handle_request(const Bytes& r) {
        requests.push_back(r);
        const int index = static_cast<int>(requests.size()) - 1;
        std::vector<Bytes> out = answer(r);
        if (on_request)
            if (auto repl = on_request(r, index)) out = *repl;
        return out;
    }

    std::vector<Bytes> handle_packet(Bytes p) {
        const int index = static_cast<int>(packets.size());
        packets.push_back(p.size());
        events.push_back("packet " + std::to_string(p.size()));
        if (on_packet) on_packet(p, index);
        auto& o = obj(current_);
        if (!o.open || o.data.size() + p.size() > o.object_end) return {};  // refused, silently
        o.data.insert(o.data.end(), p.begin(), p.end());
        ++count_;
        if (prn == 0 || count_ % prn != 0) return {};
        Bytes rc = receipt_bytes(static_cast<std::uint32_t>(o.data.size()), o.crc());
        const int ri = receipts_++;
        if (on_receipt)
            if (auto repl = on_receipt(rc, ri)) return *repl;
        return {rc};
    }

  private:
    static Bytes resp(std::uint8_t op, std::uint8_t result) { return {0x60, op, result}; }

    std::vector<Bytes> answer(const Bytes& r) {
        const std::uint8_t op = r.at(0);
        switch (op) {
            case OP_SELECT: {
                current_ = r.at(1);
                auto& o = obj(current_);
                events.push_back("select " + std::to_string(current_));
                Bytes b = resp(op, 1);
                put32(b, o.max_size);
                put32(b, static_cast<std::uint32_t>(o.data.size()));
                put32(b, o.crc());
                return {b};
            }
            case OP_CREATE: {
                current_ = r.at(1);
                auto& o = obj(current_);
                const std::uint32_t size = r[2] | r[3] << 8 | r[4] << 16 | r[5] << 24;
                events.push_back("create " + std::to_string(current_) + " " + std::to_string(size));
                if (size > o.max_size) return {resp(op, 0x04)};
                if (current_ == OBJ_COMMAND) o.executed = 0;  // one command object only
                o.data.resize(o.executed);
                o.object_end = o.executed + size;
                o.open = true;
                count_ = 0;
                return {resp(op, 1)};
            }
            case OP_SET_PRN:
                prn = r.at(1) | r.at(2) << 8;
                events.push_back("prn " + std::to_string(prn));
                return {resp(op, 1)};
            case OP_CALC_CRC: {
                auto& o = obj(current_);
                events.push_back("crc");
                Bytes b = resp(op, 1);
                put32(b, static_cast<std::uint32_t>(o.data.size()));
                put32(b, o.crc());
                return {b};
            }
            case OP_EXECUTE: {
                auto& o = obj(current_);
                events.push_back("execute");
                if (o.open && o.data.size() == o.object_end) {
                    o.executed = o.object_end;
                    o.open = false;
                    return {resp(op, 1)};
                }
                if (!o.open && o.data.size() == o.executed && o.executed > 0)
                    return {resp(op, reexecute_result)};
                return {resp(op, 0x08)};
            }
            default:
                return {resp(op, 0x02)};
        }
    }

    std::uint8_t current_ = OBJ_COMMAND;
    int count_ = 0;
    int receipts_ = 0;
};

// What happened on one FakeLink; outlives the link (the engine owns and destroys links).
struct LinkRecord {
    struct Write {
        std::string uuid;
        Bytes data;
        bool with_response;
    };
    std::vector<Write> writes;
    int disconnects = 0, unsubscribes = 0;
    bool connected = true;
    std::map<std::uint16_t, ble::NotifyFn> subs;
};

// A link to a FakeBootloader (or to an application with a buttonless characteristic).
class FakeLink : public ble::GattLink {
  public:
    FakeLink(ble::BleDevice dev, std::shared_ptr<FakeBootloader> bl, std::vector<std::string> uuids,
             std::optional<int> mtu = 247)
        : dev_(std::move(dev)), bl_(std::move(bl)), mtu_(mtu) {
        std::uint16_t h = 0x10;
        for (auto& u : uuids) chars_.push_back({u, h++});
    }
    ~FakeLink() override { rec->connected = false; }

    std::optional<ble::Characteristic> characteristic(std::string_view uuid) const override {
        for (auto& c : chars_)
            if (c.uuid == ble::lower(uuid)) return c;
        return std::nullopt;
    }

    asio::awaitable<void> write(const ble::Characteristic& c, std::span<const std::uint8_t> data,
                                bool with_response) override {
        if (!rec->connected) throw BleError("disconnected");
        rec->writes.push_back({c.uuid, Bytes(data.begin(), data.end()), with_response});
        if (fail_writes_to == c.uuid) throw BleError(fail_write_message);
        auto ex = co_await asio::this_coro::executor;
        std::vector<Bytes> out;
        if (bl_ && c.uuid == config::CP_UUID)
            out = bl_->handle_request(Bytes(data.begin(), data.end()));
        else if (bl_ && c.uuid == config::PKT_UUID)
            out = bl_->handle_packet(Bytes(data.begin(), data.end()));
        else if (on_other_write)
            out = on_other_write(c, Bytes(data.begin(), data.end()));
        for (auto& n : out) deliver(ex, c.uuid == config::PKT_UUID ? cp_handle() : c.handle, n);
        co_return;
    }

    asio::awaitable<void> subscribe(const ble::Characteristic& c, ble::NotifyFn fn) override {
        if (!rec->connected) throw BleError("disconnected");
        if (fail_subscribe_to == c.uuid) throw BleError("subscribe refused");
        rec->subs[c.handle] = std::move(fn);
        co_return;
    }
    asio::awaitable<void> unsubscribe(const ble::Characteristic& c) override {
        rec->subs.erase(c.handle);
        ++rec->unsubscribes;
        co_return;
    }
    std::optional<int> mtu() const override { return mtu_; }
    bool connected() const override { return rec->connected; }
    asio::awaitable<void> disconnect() override {
        rec->connected = false;
        rec->subs.clear();
        ++rec->disconnects;
        co_return;
    }
    const ble::BleDevice& device() const override { return dev_; }

    std::shared_ptr<LinkRecord> rec = std::make_shared<LinkRecord>();
    std::string fail_writes_to, fail_subscribe_to;
    std::string fail_write_message = "write failed";
    std::function<std::vector<Bytes>(const ble::Characteristic&, Bytes)> on_other_write;

  private:
    std::uint16_t cp_handle() const {
        auto c = characteristic(config::CP_UUID);
        return c ? c->handle : 0;
    }
    void deliver(asio::any_io_executor ex, std::uint16_t handle, Bytes value) {
        asio::post(ex, [r = rec, handle, value = std::move(value)] {
            auto it = r->subs.find(handle);
            if (r->connected && it != r->subs.end()) {
                auto fn = it->second;
                fn(handle, value);
            }
        });
    }

    ble::BleDevice dev_;
    std::shared_ptr<FakeBootloader> bl_;
    std::optional<int> mtu_;
    std::vector<ble::Characteristic> chars_;
};

inline std::vector<std::string> bootloader_uuids() {
    return {std::string(config::CP_UUID), std::string(config::PKT_UUID)};
}

// A Central that replays scripted discovery passes (then empty ones) and hands out links
// made by `make_link`. It keeps the links it made (for inspection) and logs its calls.
class ScriptedCentral : public ble::Central {
  public:
    std::deque<std::vector<ble::Advertisement>> passes;
    std::function<std::unique_ptr<FakeLink>(const ble::BleDevice&)> make_link;
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<LinkRecord>> links;  // one per connection made
    double connect_delay_s = 0;                      // protocol time that every connection takes

    asio::awaitable<std::vector<ble::Advertisement>> discover(double seconds) override {
        calls.push_back("discover " + std::to_string(seconds));
        co_await sleep_for(seconds);
        if (passes.empty()) co_return std::vector<ble::Advertisement>{};
        auto p = std::move(passes.front());
        passes.pop_front();
        co_return p;
    }
    asio::awaitable<std::unique_ptr<ble::GattLink>> connect(const ble::BleDevice& d,
                                                            double timeout_s) override {
        calls.push_back("connect " + d.address + " " + std::to_string(timeout_s));
        if (connect_delay_s > 0) co_await sleep_for(connect_delay_s);
        if (!make_link) throw BleError("connect refused: " + d.address);
        auto l = make_link(d);
        if (!l) throw BleError("connect refused: " + d.address);
        links.push_back(l->rec);
        co_return l;
    }
    std::string describe() const override { return "scripted"; }
};

inline ble::Advertisement adv(std::string name, std::string address, std::optional<int> rssi,
                              std::vector<std::string> services = {}, std::string local = "") {
    ble::Advertisement a;
    a.device = {std::move(name), std::move(address)};
    a.local_name = std::move(local);
    a.rssi = rssi;
    a.service_uuids = std::move(services);
    return a;
}

}  // namespace slm::dfu::testing
