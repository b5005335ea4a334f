#pragma once
// Timing of the simulated radio link and of the band's flash, so that durations measured
// against the simulated band mean something. Every modelled delay is protocol time: it is
// waited with slm::sleep_for (so a test's time scale speeds it up) and also added to a
// counter that a benchmark can read regardless of the scale.
//
// Two levels: a LinkModel is one band's side of its connection (connection interval, packets
// per connection event, flash timing); the SharedAir is the central's radio, whose air time
// every link connected at the same moment shares. A link's activity ends when both its own
// pacing and its turn on the air allow, so several links connected at once are as fast
// together as a real controller interleaving their connection events would make them, and
// no faster.
//
// Thread-safety: a LinkModel may be shared by the sessions of one band on any worker thread;
// a SharedAir by every link of one world. Both guard their state; a LinkModel calls into the
// SharedAir under its own lock, never the other way round.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace slm::ble::sim {

struct LinkTiming {
    // Negotiated ATT MTU: 23 (no exchange), 247 (data length extension), or none (a stack
    // that does not tell; the peer still uses 23).
    std::optional<int> mtu = 247;
    // The bootloader asks for a 15 ms connection interval (the SDK's BLE bootloader:
    // NRF_DFU_BLE_MIN_CONN_INTERVAL = NRF_DFU_BLE_MAX_CONN_INTERVAL = 12 units of 1.25 ms),
    // and centrals grant it.
    double conn_interval_s = 0.015;
    // The central's controller's limit of packets per connection event. How many are sent is
    // what the interval holds of the packets' air time (data length, PHY), up to this.
    int packets_per_interval = 8;
    int request_intervals = 2;  // a write with response and its notification
    // Link-layer data length: the largest LL payload in octets (251 with the data length
    // extension the SDK's bootloader asks for, 27 without). A longer ATT packet takes several
    // link-layer PDUs.
    int data_length = 251;
    // The band's flash: the worst case, the maximum NVMC figures the nRF52832 datasheet (v1.4)
    // guarantees, t_ERASEPAGE 89.7 ms and t_WRITE 338 us; a receipt interval that holds on the
    // slowest band is what a safe setting means, so it is the default.
    static constexpr double kWorstPageErase = 0.0897, kWorstWordWrite = 338e-6;
    // The flash of a typical band: the typical NVMC figures of Nordic's current nRF52 datasheet
    // (nRF52840), t_ERASEPAGE 85 ms and t_WRITE 41 us; an nRF52832 running from its crystal comes
    // close.
    static constexpr double kTypicalPageErase = 0.085, kTypicalWordWrite = 41e-6;
    double page_erase_s = kWorstPageErase;  // per 4 KB page
    double word_write_s = kWorstWordWrite;  // per 32-bit word written to flash
    // Packet buffers of the bootloader: a packet holds one from its arrival until its bytes
    // are in flash (writes are done one after another, behind any queued page erase). A
    // packet that arrives while every buffer is held is dropped unseen, as Nordic's SDK
    // bootloader does ("cannot allocate memory buffer"). Its default number holds one 4 KB
    // page of 244-byte packets: CODE_PAGE_SIZE / MAX_DFU_PKT_LEN + 1.
    int rx_buffers = 17;
    int phy_mbps = 1;  // LE 1M (what BlueZ and the bootloader settle on) or 2M
    // No delays at all (CPU benchmarks); the counter then stays at 0.
    bool zero_latency = false;

    static LinkTiming zero() {
        LinkTiming t;
        t.zero_latency = true;
        return t;
    }
    void set_typical_flash() {
        page_erase_s = kTypicalPageErase;
        word_write_s = kTypicalWordWrite;
    }
    // The default; see page_erase_s.
    void set_worst_case_flash() {
        page_erase_s = kWorstPageErase;
        word_write_s = kWorstWordWrite;
    }
    // Largest value a single ATT write may carry.
    int max_write_payload() const { return (mtu && *mtu > 23 ? *mtu : 23) - 3; }
    // The band's own floor for an image of `bytes`: the erase of its 4 KB pages and the write
    // of its words, with nothing else in the way.
    double flash_floor_s(std::size_t bytes) const;
    // Air time of an ATT PDU of `att_bytes`: the link-layer data PDUs it takes at the data
    // length, each with the peer's empty acknowledgement and both inter-frame spaces.
    double pdu_air_s(std::size_t att_bytes) const;
    // Packets written without response of `bytes` each that one connection event carries.
    int packets_per_event(std::size_t bytes) const;
    // Air time of a connection event that carries no data (keeps an idle link alive).
    double empty_event_air_s() const;
};

// The central's radio. Links connected at the same time take turns on it; a connected link
// that has nothing to send still costs its empty connection events; the controller holds at
// most `max_connections` links and sets up one connection at a time.
struct AirSettings {
    int max_connections = 7;        // what a common BLE controller holds
    double connect_setup_s = 0.03;  // from the connect request to the first event
};

class SharedAir : public std::enable_shared_from_this<SharedAir> {
  public:
    using Settings = AirSettings;
    // One connected link's hold on the radio. Released when the last owner lets go.
    class Slot {
      public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

      private:
        friend class SharedAir;
        explicit Slot(std::shared_ptr<SharedAir> air) : air_(std::move(air)) {}
        std::shared_ptr<SharedAir> air_;
    };

    explicit SharedAir(Settings s = {}) : s_(s) {}
    Settings settings() const;
    void set_settings(Settings s);

    // A connection slot for a new link, or nullptr when the controller holds
    // `max_connections` links already.
    std::shared_ptr<Slot> open_slot();
    // The protocol time at which a connection set up now is ready (set-ups are serial).
    double connect_ready_at();
    // Takes `air_s` of air time for `slot`, starting no earlier than `from`; the time the
    // other links' idle connection events take is added. Returns when it ends.
    double reserve(const Slot* slot, double from, double air_s);
    // The link's connection timing, for the cost of its idle events.
    void describe(const Slot* slot, const LinkTiming& t);

    int connected() const;
    // Protocol seconds of air taken so far (data and requests, idle events included).
    double busy_seconds() const;

  private:
    struct Entry {
        const Slot* slot;
        double interval_s;
        double empty_s;
        double busy_until;
    };
    void release(const Slot* slot);

    mutable std::mutex mu_;
    Settings s_;
    std::vector<Entry> links_;
    double free_at_ = -1;
    double setup_free_at_ = -1;
    double busy_ = 0;
};

class LinkModel {
  public:
    explicit LinkModel(LinkTiming t = {}) : t_(t) {}

    const LinkTiming& timing() const { return t_; }

    // Protocol time of one write with response until its notification is out.
    double request_time() const;
    // Radio time of one packet written without response (its flash write overlaps the
    // packets after it, within the band's buffers).
    double packet_time(std::size_t bytes) const;
    double erase_time(std::uint64_t pages) const;
    // Queues `pages` page erases behind the flash writes still pending: the protocol seconds
    // from now until the erase is done.
    double queue_erase(std::uint64_t pages);
    // Protocol seconds from now until the flash work queued so far is done.
    double flash_busy_s() const;

    // The radio this band's current connection is on (set by the central at connect; the
    // link owns the slot). Without one, or once the slot is released, the link has the air to
    // itself.
    void bind(std::shared_ptr<SharedAir> air, const std::shared_ptr<SharedAir::Slot>& slot);

    // A write with response and its notification.
    asio::awaitable<void> request();
    // One packet of `bytes` written without response (buffered: see `pass`). False when the
    // band had no free buffer for it: the packet is lost (see LinkTiming::rx_buffers).
    asio::awaitable<bool> packet(std::size_t bytes);
    // A packet receipt: the band's notification in the next connection event and the
    // central's next packet in the one after, as for a request.
    asio::awaitable<void> receipt();

    // Waits `seconds` of protocol time (nothing with zero latency) and adds them to the
    // counter. The link is serial: an activity starts when the previous one has ended.
    // Deadlines are absolute, so a late timer wake-up does not push later activities back.
    // `buffered` marks a write without response: the peer's stack queues it, so one that
    // arrives within a connection interval of the link falling idle follows on back to back
    // (the write was already waiting in the buffer). `air_s` is the part of the activity that
    // needs the shared radio. Cancellable like any wait.
    asio::awaitable<void> pass(double seconds, bool buffered = false, double air_s = 0);

    // Protocol seconds modelled so far (the sum of every `pass`, waits for air included).
    double modelled_seconds() const;
    void reset_counter();

  private:
    LinkTiming t_;
    mutable std::mutex mu_;
    double total_ = 0;
    double free_at_ = -1;  // protocol time at which the last activity ends
    // The band's flash: when its queued work ends, and when each held buffer is let go.
    double flash_free_at_ = -1;
    std::deque<double> held_;
    std::shared_ptr<SharedAir> air_;
    std::weak_ptr<SharedAir::Slot> slot_;
};

}  // namespace slm::ble::sim
