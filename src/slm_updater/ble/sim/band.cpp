#include "slm_updater/ble/sim/band.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <cstdio>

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

class AppSession : public SimGattSession {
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
        if (c.handle == kNusTx) notifications_ = enable;
    }

    asio::awaitable<void> on_write(const Characteristic& c, Bytes data, bool) override {
        co_await sleep_for(0.01);
        if (c.handle == kButtonless) {
            // The buttonless service refuses writes until indications are enabled
            // (ATT error 0xFD, CCCD improperly configured).
            if (!indications_) throw BleError("GATT write failed: CCCD improperly configured");
            if (data.size() == 1 && data[0] == 0x01) {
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
        if (c.handle == kNusRx) co_return;  // commands: not modelled yet
        throw BleError("GATT write failed: write not permitted");
    }

  private:
    std::shared_ptr<SimBand> band_;
    bool indications_ = false;
    bool notifications_ = false;
};

// ---- the band -------------------------------------------------------------------------------

std::vector<std::uint8_t> default_installed_image() {
    DemoFirmware fw;
    fw.version = "1.0.0";
    auto img = encode_demo_header(fw);
    img.resize(24 * 1024);
    for (std::size_t i = DEMO_HEADER_SIZE; i < img.size(); ++i)
        img[i] = static_cast<std::uint8_t>((i * 131u) ^ (i >> 7));
    return img;
}

namespace {
InstalledFirmware make_installed(std::vector<std::uint8_t> image, std::uint32_t fw_version,
                                 bool bootable) {
    InstalledFirmware f;
    f.image = std::move(image);
    f.sha256 = sha256(f.image);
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
      faults_(opts_.faults),
      link_(std::make_shared<LinkModel>(opts_.link)) {
    if (mode_ == BandMode::bootloader) {
        dfu_ = std::make_unique<DfuBootloader>(opts_.bootloader, installed_.fw_version,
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
    return address_plus_one(opts_.address);
}

void SimBand::drop_session(const std::shared_ptr<SimGattSession>& s) {
    if (s && s->drop) s->drop();
}

std::optional<Advertisement> SimBand::advertisement() {
    std::shared_ptr<SimGattSession> stale;
    std::optional<Advertisement> out;
    {
        std::lock_guard lk(mu_);
        stale = check_inactivity_locked();
        auto s = session_.lock();
        const bool silent =
            protocol_now() < silent_until_ || (s && !s->closed);  // resetting or connected
        if (!silent) {
            Advertisement adv;
            adv.rssi = opts_.rssi;
            if (mode_ == BandMode::bootloader) {
                if (!faults_.bootloader_never_advertises) {
                    adv.device = {std::string(cfg::BOOTLOADER_NAME), bootloader_address()};
                    adv.local_name = cfg::BOOTLOADER_NAME;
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
        stale = check_inactivity_locked();
        if (!stale) {
            if (protocol_now() < silent_until_) throw BleError("接続できませんでした: " + address);
            if (auto o = session_.lock(); o && !o->closed)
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
    if (mode == BandMode::application && !installed_.bootable) mode = BandMode::bootloader;
    mode_ = mode;
    restarted_ = true;
    silent_until_ = protocol_now() + opts_.reset_time_s;
    ++gen_;  // any session of an earlier bootloader run is stale from here on
    if (mode == BandMode::bootloader) {
        // The bootloader starts from its settings page; its RAM state is gone.
        dfu_ = std::make_unique<DfuBootloader>(opts_.bootloader, installed_.fw_version,
                                               settings_page_);
        last_activity_ = protocol_now();
    } else {
        dfu_.reset();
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
    if (auto s = session_.lock(); s && !s->closed) {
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

// ---- faults and state ---------------------------------------------------------------------

void SimBand::set_faults(SimBandFaults f) {
    std::lock_guard lk(mu_);
    faults_ = std::move(f);
    std::fill(std::begin(cp_counts_), std::end(cp_counts_), 0);
    receipts_due_ = 0;
    pkt_bytes_ = 0;
}

SimBandFaults SimBand::faults() const {
    std::lock_guard lk(mu_);
    return faults_;
}

InstalledFirmware SimBand::installed() const {
    std::lock_guard lk(mu_);
    return installed_;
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
            const auto erased = dfu_->pages_erased();
            r.response = dfu_->control_point(request);
            r.busy_s = link_->erase_time(dfu_->pages_erased() - erased);
            if (faults_.no_response && faults_.no_response->opcode == op &&
                fire(faults_.no_response, n))
                r.send = false;
            r.finished = dfu_->outcome().has_value();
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
            const std::optional<std::uint32_t> corrupt_at =
                faults_.corrupt_byte ? std::optional(faults_.corrupt_byte->offset) : std::nullopt;
            if (hits(faults_.lose_packet)) return r;  // lost on the air: never seen
            if (hits(faults_.corrupt_byte)) data[*corrupt_at - at] ^= 0xFF;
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

void SimBand::bl_finish(std::uint64_t gen) {
    std::shared_ptr<SimGattSession> open;
    {
        std::lock_guard lk(mu_);
        if (!bl_current(gen) || !dfu_->outcome()) return;
        last_outcome_ = dfu_->outcome();
        if (last_outcome_->ok) {
            ++successes_;
            installed_ = make_installed(last_outcome_->image, last_outcome_->fw_version, true);
            open = restart_locked(BandMode::application);
        } else {
            ++failures_;
            if (faults_.stays_in_bootloader_after_failure) installed_.bootable = false;
            open = restart_locked(BandMode::application);  // the old one, when it boots
        }
    }
    drop_session(open);
}

}  // namespace slm::ble::sim
