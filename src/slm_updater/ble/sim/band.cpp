#include "slm_updater/ble/sim/band.hpp"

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
    unsigned b[6];
    if (std::sscanf(address.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5]) != 6)
        return address + "+1";
    for (int i = 5; i >= 0; --i) {
        b[i] = (b[i] + 1) & 0xff;
        if (b[i] != 0) break;
    }
    char out[18];
    std::snprintf(out, sizeof out, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return out;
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
                asio::co_spawn(
                    co_await asio::this_coro::executor,
                    [band = band_]() -> asio::awaitable<void> {
                        co_await sleep_for(0.05);
                        band->reset_into(BandMode::bootloader);
                    },
                    asio::detached);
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

SimBand::SimBand(SimBandOptions opts)
    : opts_(std::move(opts)),
      mode_(opts_.start_in_bootloader ? BandMode::bootloader : BandMode::application) {}

BandMode SimBand::mode() const {
    std::lock_guard lk(mu_);
    return mode_;
}

std::string SimBand::bootloader_address() const { return address_plus_one(opts_.address); }

std::optional<Advertisement> SimBand::advertisement() {
    std::lock_guard lk(mu_);
    if (protocol_now() < silent_until_) return std::nullopt;
    if (auto s = session_.lock(); s && !s->closed) return std::nullopt;  // connected: silent
    Advertisement adv;
    adv.rssi = opts_.rssi;
    if (mode_ == BandMode::bootloader) {
        adv.device = {std::string(cfg::BOOTLOADER_NAME), bootloader_address()};
        adv.local_name = cfg::BOOTLOADER_NAME;
        adv.service_uuids = {std::string(cfg::DFU_SERVICE_UUID)};
    } else {
        const bool nameless = restarted_ && opts_.no_name_after_reset;
        const std::string name = nameless ? "" : opts_.name;
        adv.device = {name, opts_.address};
        adv.local_name = name;
        adv.service_uuids = {std::string(cfg::NUS_SERVICE_UUID)};
    }
    return adv;
}

std::shared_ptr<SimGattSession> SimBand::accept(const std::string& address) {
    std::shared_ptr<SimGattSession> s;
    {
        std::lock_guard lk(mu_);
        if (protocol_now() < silent_until_) throw BleError("接続できませんでした: " + address);
        if (auto o = session_.lock(); o && !o->closed)
            throw BleError("デバイスは別の接続中です: " + address);
    }
    if (mode() == BandMode::bootloader)
        s = make_bootloader_session();
    else
        s = std::make_shared<AppSession>(shared_from_this());
    std::lock_guard lk(mu_);
    session_ = s;
    return s;
}

void SimBand::reset_into(BandMode mode) {
    std::shared_ptr<SimGattSession> open;
    {
        std::lock_guard lk(mu_);
        mode_ = mode;
        restarted_ = true;
        silent_until_ = protocol_now() + opts_.reset_time_s;
        open = session_.lock();
        session_.reset();
    }
    if (open && open->drop) open->drop();
}

}  // namespace slm::ble::sim
