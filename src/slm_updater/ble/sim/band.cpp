#include "slm_updater/ble/sim/band.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"

namespace slm::ble::sim {

namespace cfg = slm::config;

std::string address_plus_one(const std::string& address) {
    return address_offset(address, 1).value_or(address + "+1");
}

// ---- application firmware ---------------------------------------------------------------

namespace {
constexpr std::uint16_t kNusRx = 0x0010, kNusTx = 0x0012, kButtonless = 0x0020;
}

class AppSession : public SimGattSession, public std::enable_shared_from_this<AppSession> {
  public:
    explicit AppSession(std::shared_ptr<SimBand> band) : band_(std::move(band)) {}

    std::vector<Characteristic> characteristics() const override {
        return {{std::string(cfg::NUS_RX_UUID), kNusRx},
                {std::string(cfg::NUS_TX_UUID), kNusTx},
                {std::string(band_->opts_.bonded_buttonless ? cfg::BUTTONLESS_BONDED_UUID
                                                            : cfg::BUTTONLESS_UUID),
                 kButtonless}};
    }

    asio::awaitable<void> on_subscribe(const Characteristic& c, bool enable) override {
        co_await sleep_for(0.01);
        if (c.handle == kButtonless) indications_ = enable;
        if (c.handle == kNusTx) {
            notifications_ = enable;
            if (enable && !streaming_.exchange(true)) {
                auto ex = co_await asio::this_coro::executor;
                auto run = [self = shared_from_this()]() { return self->stream(); };
                asio::co_spawn(ex, std::move(run), asio::detached);
            }
        }
    }

    asio::awaitable<void> on_write(const Characteristic& c, Bytes data, bool) override {
        co_await sleep_for(0.01);
        if (c.handle == kButtonless) {
            // The buttonless service refuses writes until indications are enabled
            // (ATT error 0xFD, CCCD improperly configured).
            if (!indications_) throw BleError("GATT write failed: CCCD improperly configured");
            if (!data.empty() && data[0] == 0x02) {
                // Set-name: 0x02, length (1 to 20), name; refused by firmware without it.
                std::uint8_t status = 0x02;
                if (!band_->opts_.refuses_set_name && !band_->opts_.bonded_buttonless) {
                    status = 0x05;  // too short or too long
                    if (data.size() >= 2 && data[1] >= 1 && data[1] <= 20 &&
                        data.size() >= 2u + data[1]) {
                        band_->store_bootloader_name(
                            std::string(data.begin() + 2, data.begin() + 2 + data[1]));
                        status = 0x01;
                    }
                }
                notify(kButtonless, Bytes{0x20, 0x02, status});
            } else if (data.size() == 1 && data[0] == 0x01) {
                notify(kButtonless, Bytes{0x20, 0x01, 0x01});
                // The application answers, then resets into the bootloader a moment later.
                // (Named first: GCC 12 destroys a capturing temporary twice when it shares a
                // full-expression with a co_await.)
                auto ex = co_await asio::this_coro::executor;
                auto reset_later = [band = band_]() -> asio::awaitable<void> {
                    co_await sleep_for(0.05);
                    band->reset_into(BandMode::bootloader);
                };
                asio::co_spawn(ex, std::move(reset_later), asio::detached);
            } else {
                notify(kButtonless, Bytes{0x20, data.empty() ? std::uint8_t{0} : data[0], 0x02});
            }
            co_return;
        }
        if (c.handle == kNusRx) {
            const RxEffect fx = band_->app_rx(data);
            if (fx.echo && notifications_) notify(kNusTx, *fx.echo);
            if (fx.power_off) {
                // The write completes; the band switches off a moment later.
                auto ex = co_await asio::this_coro::executor;
                auto off_later = [band = band_]() -> asio::awaitable<void> {
                    co_await sleep_for(0.02);
                    band->app_drop_link();
                };
                asio::co_spawn(ex, std::move(off_later), asio::detached);
            }
            co_return;
        }
        throw BleError("GATT write failed: write not permitted");
    }

  private:
    // Streams as the firmware running at subscription says, frame after frame on absolute
    // deadlines, while notifications stay enabled and the link is up. A late wake-up is
    // caught up (up to one second of frames), so the rate holds on a busy machine. The rate is
    // the firmware's until a rate command changes it.
    asio::awaitable<void> stream() {
        const DemoFirmware fw = band_->running_firmware();
        const auto& mtu = band_->opts_.link.mtu;
        const std::size_t max_payload =
            static_cast<std::size_t>((mtu && *mtu > 23 ? *mtu : 23) - 3);
        double next = protocol_now();
        while (!closed() && notifications_) {
            SimBand::StreamStep step = band_->stream_step(fw, max_payload);
            for (auto& n : step.notifications) notify(kNusTx, std::move(n));
            if (step.drop_link) {
                // After the notifications already on their way (same executor, in order).
                auto ex = co_await asio::this_coro::executor;
                asio::post(ex, [self = shared_from_this()] { self->drop(); });
                break;
            }
            next += 1.0 / std::max<int>(1, band_->stream_rate());
            const double now = protocol_now();
            if (next < now - 1.0) next = now;
            if (next > now) {
                co_await sleep_for(next - now);
            } else {
                // Behind (a slow machine, a fast time scale): the link's other work runs
                // between frames all the same; a stream that never yields would starve the
                // worker.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        }
        streaming_ = false;
    }

    std::shared_ptr<SimBand> band_;
    std::atomic<bool> indications_{false};
    std::atomic<bool> notifications_{false};
    std::atomic<bool> streaming_{false};
};

// ---- the band -------------------------------------------------------------------------------

const std::vector<std::uint8_t>& default_installed_image() {
    static const std::vector<std::uint8_t> image = [] {
        DemoFirmware fw;
        fw.version = "1.0.0";
        auto img = encode_demo_header(fw);
        img.resize(24 * 1024);
        for (std::size_t i = DEMO_HEADER_SIZE; i < img.size(); ++i)
            img[i] = static_cast<std::uint8_t>((i * 131u) ^ (i >> 7));
        return img;
    }();
    return image;
}

namespace {
// `digest`, when known, is the image's SHA-256.
InstalledFirmware make_installed(std::vector<std::uint8_t> image, std::uint32_t fw_version,
                                 bool bootable, std::optional<Sha256Digest> digest = {}) {
    InstalledFirmware f;
    f.image = std::move(image);
    // Most bands of a world start with the default image: its digest is made once.
    static const auto default_sha256 = sha256(default_installed_image());
    if (digest)
        f.sha256 = *digest;
    else
        f.sha256 = f.image == default_installed_image() ? default_sha256 : sha256(f.image);
    f.fw_version = fw_version;
    f.demo = decode_demo_header(f.image);
    f.bootable = bootable;
    return f;
}
}  // namespace

SimBand::SimBand(SimBandOptions opts)
    : opts_(std::move(opts)),
      mode_(opts_.start_in_bootloader || !opts_.installed_bootable ? BandMode::bootloader
                                                                   : BandMode::application),
      installed_(make_installed(
          opts_.installed_image.empty() ? default_installed_image() : opts_.installed_image,
          opts_.installed_fw_version, opts_.installed_bootable)),
      commands_(installed_.demo.value_or(DemoFirmware{})),
      faults_(opts_.faults),
      link_(std::make_shared<LinkModel>(opts_.link)) {
    held_ = opts_.held_by_other;
    held_after_reset_ = opts_.held_after_reset;
    system_.softdevice_id = opts_.bootloader.softdevice_id;
    system_.softdevice_version = opts_.bootloader.softdevice_version;
    system_.bootloader_version = opts_.bootloader.bootloader_version;
    if (mode_ == BandMode::bootloader) {
        dfu_ = std::make_unique<DfuBootloader>(bootloader_settings_locked(), installed_.fw_version,
                                               settings_page_);
        ++gen_;
        last_activity_ = protocol_now();
    }
}

BandMode SimBand::mode() const {
    std::lock_guard lk(mu_);
    return mode_;
}

std::string SimBand::bootloader_address() const {
    return opts_.bootloader_address.value_or(address_plus_one(opts_.address));
}

std::string SimBand::bootloader_name() const {
    std::lock_guard lk(mu_);
    return boot_name_.empty() ? std::string(cfg::BOOTLOADER_NAME) : boot_name_;
}

void SimBand::store_bootloader_name(std::string name) {
    std::lock_guard lk(mu_);
    boot_name_ = std::move(name);
}

std::optional<BleDevice> SimBand::held_by_other() {
    std::lock_guard lk(mu_);
    if (!held_ || commands_.powered_off() || protocol_now() < silent_until_) return std::nullopt;
    if (mode_ == BandMode::bootloader)
        return BleDevice{boot_name_.empty() ? std::string(cfg::BOOTLOADER_NAME) : boot_name_,
                         bootloader_address()};
    return BleDevice{opts_.name, opts_.address};
}

void SimBand::set_held_by_other(bool held) {
    std::lock_guard lk(mu_);
    held_ = held;
}

void SimBand::set_held_after_reset(bool on) {
    std::lock_guard lk(mu_);
    held_after_reset_ = on;
}

void SimBand::drop_session(const std::shared_ptr<SimGattSession>& s) {
    if (s) s->drop();
}

std::optional<Advertisement> SimBand::advertisement() {
    std::shared_ptr<SimGattSession> stale;
    std::optional<Advertisement> out;
    {
        std::lock_guard lk(mu_);
        stale = catch_up_locked();
        auto s = session_.lock();
        // Off, resetting (a bootloader that decided its update is about to), connected, or
        // held by another program.
        const bool silent = commands_.powered_off() || protocol_now() < silent_until_ || decided_ ||
                            (s && !s->closed()) || held_;
        if (!silent) {
            Advertisement adv;
            adv.rssi = opts_.rssi;
            if (mode_ == BandMode::bootloader) {
                if (!faults_.bootloader_never_advertises) {
                    const std::string name =
                        boot_name_.empty() ? std::string(cfg::BOOTLOADER_NAME) : boot_name_;
                    adv.device = {name, bootloader_address()};
                    adv.local_name = name;
                    adv.service_uuids = {std::string(cfg::DFU_SERVICE_UUID)};
                    out = std::move(adv);
                }
            } else {
                const bool nameless = restarted_ && opts_.no_name_after_reset;
                const std::string name = nameless ? "" : opts_.name;
                adv.device = {name, opts_.address};
                adv.local_name = name;
                adv.service_uuids = {std::string(cfg::NUS_SERVICE_UUID)};
                out = std::move(adv);
            }
        }
    }
    drop_session(stale);
    return out;
}

std::shared_ptr<SimGattSession> SimBand::accept(const std::string& address) {
    std::shared_ptr<SimGattSession> s, stale;
    {
        std::lock_guard lk(mu_);
        stale = catch_up_locked();
        if (!stale) {
            if (commands_.powered_off() || protocol_now() < silent_until_ || decided_ || held_)
                throw BleError("接続できませんでした: " + address);
            if (auto o = session_.lock(); o && !o->closed())
                throw BleError("デバイスは別の接続中です: " + address);
        }
    }
    if (stale) {
        drop_session(stale);
        throw BleError("接続できませんでした: " + address);
    }
    if (mode() == BandMode::bootloader)
        s = make_bootloader_session();
    else
        s = std::make_shared<AppSession>(shared_from_this());
    std::lock_guard lk(mu_);
    session_ = s;
    last_activity_ = protocol_now();
    return s;
}

std::shared_ptr<SimGattSession> SimBand::restart_locked(BandMode mode) {
    // A restart cannot lose what the bootloader decided.
    if (apply_decided_locked()) mode = BandMode::bootloader;
    if (mode == BandMode::application && !installed_.bootable) mode = BandMode::bootloader;
    mode_ = mode;
    restarted_ = true;
    stream_seq_ = 0;
    silent_until_ = protocol_now() + opts_.reset_time_s;
    if (held_after_reset_) held_ = true;
    commands_ = BandCommands(installed_.demo.value_or(DemoFirmware{}));
    ++gen_;  // any session of an earlier bootloader run is stale from here on
    if (mode == BandMode::bootloader) {
        // The bootloader starts from its settings page; its RAM state is gone.
        dfu_ = std::make_unique<DfuBootloader>(bootloader_settings_locked(), installed_.fw_version,
                                               settings_page_);
        last_activity_ = protocol_now();
    } else {
        dfu_.reset();
        boot_name_.clear();
    }
    auto open = session_.lock();
    session_.reset();
    return open;
}

std::shared_ptr<SimGattSession> SimBand::check_inactivity_locked() {
    if (mode_ != BandMode::bootloader || !dfu_) return nullptr;
    // Counted from the last activity or the end of the last link: a band with a link open is
    // taken as active, which keeps slow test machines clear of a timer scaled down to
    // milliseconds.
    if (auto s = session_.lock(); s && !s->closed()) {
        last_activity_ = protocol_now();
        return nullptr;
    }
    if (protocol_now() - last_activity_ < opts_.dfu_inactivity_timeout_s) return nullptr;
    return restart_locked(BandMode::application);
}

void SimBand::reset_into(BandMode mode) {
    std::shared_ptr<SimGattSession> open;
    {
        std::lock_guard lk(mu_);
        open = restart_locked(mode);
    }
    drop_session(open);
}

// ---- the data stream ----------------------------------------------------------------------

namespace {

constexpr double kTwoPi = 6.283185307179586;

std::int16_t to_i16(double v) {
    return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

void put_i16(Bytes& b, std::int16_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xff));
    b.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(v) >> 8) & 0xff));
}

// The band's sensors at protocol time `t` (seconds): muscle channels 0..255, acceleration in
// g, a unit quaternion turning slowly about the vertical axis.
struct Reading {
    std::array<std::uint8_t, 14> muscle;
    std::array<double, 3> accel;
    std::array<double, 4> quat;
};

Reading reading_at(double t) {
    Reading r;
    for (int i = 0; i < 14; ++i)
        r.muscle[i] = static_cast<std::uint8_t>(
            std::lround(128 + 100 * std::sin(kTwoPi * (0.5 * t + i / 14.0))));
    r.accel = {0.12 * std::sin(kTwoPi * 0.7 * t), -0.05 * std::cos(kTwoPi * 0.4 * t),
               0.98 + 0.03 * std::sin(kTwoPi * 1.3 * t)};
    const double half = 0.25 * t;  // half the turning angle
    r.quat = {std::cos(half), 0.0, 0.0, std::sin(half)};
    return r;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

}  // namespace

SimBand::StreamStep SimBand::stream_step(const DemoFirmware& fw, std::size_t max_payload) {
    StreamStep step;
    std::uint8_t seq = 0;
    std::optional<std::string> stuck;
    {
        std::lock_guard lk(mu_);
        stuck = faults_.stuck_channel;
        const std::uint64_t n = ++frames_;  // 1-based
        seq = stream_seq_++;
        bool lost = false;
        if (const auto& d = faults_.drop_frames; d && n >= std::uint64_t(d->first)) {
            std::uint64_t into = n - std::uint64_t(d->first);
            if (d->every > 0) into %= std::uint64_t(d->every);
            lost = into < std::uint64_t(std::max(0, d->count));
        }
        if (faults_.drop_link_after_frames && n >= *faults_.drop_link_after_frames) {
            faults_.drop_link_after_frames.reset();
            step.drop_link = true;
        }
        if (lost) {
            ++frames_dropped_;
            return step;
        }
    }
    const double t = protocol_now();
    Reading r = reading_at(t);
    if (stuck) {
        const Reading first = reading_at(0);
        if (*stuck == "a")
            r.accel = first.accel;
        else if (*stuck == "q")
            r.quat = first.quat;
        else if (stuck->size() > 1 && (*stuck)[0] == 'p')
            if (const int i = std::atoi(stuck->c_str() + 1); i >= 0 && i < 14)
                r.muscle[static_cast<std::size_t>(i)] = first.muscle[static_cast<std::size_t>(i)];
    }
    if (fw.stream == DemoFirmware::Stream::binary) {
        Bytes f;
        f.reserve(32);
        f.push_back(0xFB);
        f.push_back(seq);
        f.insert(f.end(), r.muscle.begin(), r.muscle.end());
        for (double a : r.accel) put_i16(f, to_i16(a * 8192.0));
        for (double q : r.quat) put_i16(f, to_i16(q * 16384.0));
        const auto ms = static_cast<std::uint16_t>(static_cast<std::uint64_t>(t * 1000.0) & 0xffff);
        f.push_back(static_cast<std::uint8_t>(ms & 0xff));
        f.push_back(static_cast<std::uint8_t>(ms >> 8));
        step.notifications.push_back(std::move(f));
        return step;
    }
    // Text: the muscle, acceleration and quaternion packets one after the other, each in
    // notifications of at most one ATT payload (a longer packet arrives cut in pieces).
    std::string p = "+p", a = "+a", q = "+q";
    for (auto m : r.muscle) p += "+" + std::to_string(m);
    for (double v : r.accel) a += "+" + fixed(v, 3);
    for (double v : r.quat) q += "+" + fixed(v, 4);
    for (const std::string* text : {&p, &a, &q}) {
        const std::string packet = *text + "&";
        for (std::size_t off = 0; off < packet.size(); off += max_payload) {
            const std::size_t len = std::min(max_payload, packet.size() - off);
            step.notifications.emplace_back(packet.begin() + off, packet.begin() + off + len);
        }
    }
    return step;
}

std::uint64_t SimBand::frames_streamed() const {
    std::lock_guard lk(mu_);
    return frames_;
}

std::uint64_t SimBand::frames_dropped() const {
    std::lock_guard lk(mu_);
    return frames_dropped_;
}

// ---- commands --------------------------------------------------------------------------------

RxEffect SimBand::app_rx(std::span<const std::uint8_t> data) {
    std::lock_guard lk(mu_);
    return commands_.on_rx(data, protocol_now());
}

void SimBand::app_drop_link() {
    std::shared_ptr<SimGattSession> open;
    {
        std::lock_guard lk(mu_);
        open = session_.lock();
        session_.reset();
    }
    drop_session(open);
}

std::uint16_t SimBand::stream_rate() const {
    std::lock_guard lk(mu_);
    if (faults_.max_frame_rate && *faults_.max_frame_rate < commands_.stream_rate())
        return static_cast<std::uint16_t>(*faults_.max_frame_rate);
    return commands_.stream_rate();
}

BandCommands SimBand::commands() const {
    std::lock_guard lk(mu_);
    return commands_;
}

bool SimBand::powered_off() const {
    std::lock_guard lk(mu_);
    return commands_.powered_off();
}

void SimBand::power_on() {
    reset_into(BandMode::application);
}

// ---- faults and state ---------------------------------------------------------------------

void SimBand::set_faults(SimBandFaults f) {
    std::lock_guard lk(mu_);
    faults_ = std::move(f);
    std::fill(std::begin(cp_counts_), std::end(cp_counts_), 0);
    receipts_due_ = 0;
    pkt_bytes_ = 0;
    frames_ = 0;
    frames_dropped_ = 0;
}

SimBandFaults SimBand::faults() const {
    std::lock_guard lk(mu_);
    return faults_;
}

InstalledFirmware SimBand::installed() const {
    std::lock_guard lk(mu_);
    return installed_;
}

SystemFirmware SimBand::system() const {
    std::lock_guard lk(mu_);
    return system_;
}

BootloaderSettings SimBand::bootloader_settings_locked() const {
    BootloaderSettings b = opts_.bootloader;
    b.softdevice_id = system_.softdevice_id;
    b.softdevice_version = system_.softdevice_version;
    b.bootloader_version = system_.bootloader_version;
    return b;
}

DemoFirmware SimBand::running_firmware() const {
    std::lock_guard lk(mu_);
    return installed_.demo.value_or(DemoFirmware{});
}

bool SimBand::would_boot() const {
    std::lock_guard lk(mu_);
    return installed_.bootable;
}

int SimBand::successful_updates() const {
    std::lock_guard lk(mu_);
    return successes_;
}

int SimBand::failed_updates() const {
    std::lock_guard lk(mu_);
    return failures_;
}

std::optional<DfuOutcome> SimBand::last_outcome() const {
    std::lock_guard lk(mu_);
    return last_outcome_;
}

std::optional<BootloaderState> SimBand::bootloader_state() const {
    std::lock_guard lk(mu_);
    if (mode_ != BandMode::bootloader || !dfu_) return std::nullopt;
    BootloaderState st;
    st.init_command_valid = dfu_->init_command_valid();
    st.command_offset = dfu_->command_offset();
    st.data_offset = dfu_->data_offset();
    st.data_executed_offset = dfu_->data_executed_offset();
    return st;
}

// ---- the bootloader's side of a connection ------------------------------------------------

namespace {
// Counts one event towards a counted fault; true when the fault fires. A spent fault is
// removed.
template <class F>
bool fire(std::optional<F>& fault, int count) {
    if (!fault || count < fault->nth) return false;
    if (--fault->times <= 0) fault.reset();
    return true;
}
}  // namespace

bool SimBand::bl_current(std::uint64_t gen) const {
    return gen == gen_ && mode_ == BandMode::bootloader && dfu_;
}

SimBand::CpReply SimBand::bl_control_point(std::uint64_t gen,
                                           std::span<const std::uint8_t> request) {
    CpReply r;
    std::shared_ptr<SimGattSession> stale;
    {
        std::lock_guard lk(mu_);
        stale = check_inactivity_locked();
        if (!stale && bl_current(gen)) {
            last_activity_ = protocol_now();
            const std::uint8_t op = request.empty() ? 0 : request[0];
            const int n = ++cp_counts_[op];
            if (faults_.drop_at_request && faults_.drop_at_request->opcode == op &&
                fire(faults_.drop_at_request, n)) {
                r.drop = true;
                return r;
            }
            // As the SDK's request handler: a Create queues its page erase and is answered at
            // once (packets then wait in their buffers behind the erase); an Execute is
            // answered once the flash has done everything queued before it.
            const auto erased = dfu_->pages_erased();
            r.response = dfu_->control_point(request);
            link_->queue_erase(dfu_->pages_erased() - erased);
            if (op == dfu_wire::OP_EXECUTE) r.busy_s = link_->flash_busy_s();
            if (faults_.no_response && faults_.no_response->opcode == op &&
                fire(faults_.no_response, n))
                r.send = false;
            if (dfu_->outcome() && !decided_) {
                // The bootloader decided: it restarts shortly, whatever the link does.
                decided_ = dfu_->take_outcome();
                reset_at_ = protocol_now() + r.busy_s + kResetAfterFinalS + kFinalAnswerWaitS;
                r.finished = true;
                r.cut = faults_.final_reset_cut;
            }
            return r;
        }
    }
    drop_session(stale);
    r.drop = true;
    return r;
}

SimBand::PktReply SimBand::bl_packet(std::uint64_t gen, DfuBytes data) {
    PktReply r;
    std::shared_ptr<SimGattSession> stale;
    {
        std::lock_guard lk(mu_);
        stale = check_inactivity_locked();
        if (!stale && bl_current(gen)) {
            last_activity_ = protocol_now();
            if (faults_.drop_after_bytes && pkt_bytes_ + data.size() > *faults_.drop_after_bytes) {
                faults_.drop_after_bytes.reset();
                r.drop = true;
                return r;
            }
            pkt_bytes_ += data.size();
            const std::uint8_t obj = dfu_->current_object();
            const std::uint32_t at = dfu_->current_offset();
            auto hits = [&](std::optional<PacketFault>& f) {
                if (!f || f->object != obj || f->offset < at || f->offset - at >= data.size())
                    return false;
                if (--f->times <= 0) f.reset();
                return true;
            };
            // Read before `hits`, which may use the fault up.
            const std::uint32_t corrupt_at =
                faults_.corrupt_byte ? faults_.corrupt_byte->offset : 0;
            if (hits(faults_.lose_packet)) return r;  // lost on the air: never seen
            if (hits(faults_.corrupt_byte)) data[corrupt_at - at] ^= 0xFF;
            r.receipt = dfu_->packet(data);
            if (r.receipt && fire(faults_.lose_receipt, ++receipts_due_)) r.receipt.reset();
            return r;
        }
    }
    drop_session(stale);
    r.drop = true;
    return r;
}

void SimBand::bl_link_lost(std::uint64_t gen) {
    std::lock_guard lk(mu_);
    if (bl_current(gen)) dfu_->link_lost();
}

bool SimBand::apply_decided_locked() {
    if (!decided_) return false;
    last_outcome_ = std::exchange(decided_, std::nullopt);
    const DfuOutcome& o = *last_outcome_;
    if (!o.ok) {
        ++failures_;
        if (faults_.stays_in_bootloader_after_failure) installed_.bootable = false;
        return false;
    }
    ++successes_;
    if (o.type == FW_TYPE_APPLICATION) {
        installed_ = make_installed(o.image, o.fw_version, true, o.sha256);
        return false;
    }
    // A SoftDevice and/or a bootloader, activated as nrf_bootloader_fw_activation does: copied
    // into place; a SoftDevice of another major version invalidates the application.
    if (o.type & FW_TYPE_SOFTDEVICE) {
        system_.softdevice_id = o.sd_fwid;
        system_.softdevice_version = o.sd_version;
        ++system_.softdevice_updates;
        if (o.invalidates_app) installed_.bootable = false;
    }
    if (o.type & FW_TYPE_BOOTLOADER) {
        system_.bootloader_version = o.fw_version;
        ++system_.bootloader_updates;
        // A new bootloader starts from its own defaults: it advertises as "DfuTarg" again.
        boot_name_.clear();
    }
    // After a SoftDevice the bootloader stays in DFU mode for the application that usually
    // follows (ACTIVATION_SUCCESS_EXPECT_ADDITIONAL_UPDATE); after a bootloader alone the band
    // starts its application when that is valid.
    return (o.type & FW_TYPE_SOFTDEVICE) != 0;
}

std::shared_ptr<SimGattSession> SimBand::catch_up_locked() {
    auto stale = settle_locked();
    return stale ? stale : check_inactivity_locked();
}

std::shared_ptr<SimGattSession> SimBand::settle_locked() {
    if (!decided_ || protocol_now() < reset_at_) return nullptr;
    // The new application, or the old one when it still boots.
    return restart_locked(BandMode::application);
}

void SimBand::bl_answered() {
    std::lock_guard lk(mu_);
    if (decided_) reset_at_ = std::min(reset_at_, protocol_now() + kResetAfterFinalS);
}

void SimBand::bl_finish() {
    std::shared_ptr<SimGattSession> open;
    {
        std::lock_guard lk(mu_);
        if (decided_) open = restart_locked(BandMode::application);
    }
    drop_session(open);
}

bool SimBand::settle() {
    std::shared_ptr<SimGattSession> open;
    bool pending = false;
    {
        std::lock_guard lk(mu_);
        open = settle_locked();
        pending = decided_.has_value();
    }
    drop_session(open);
    return pending;
}

}  // namespace slm::ble::sim
