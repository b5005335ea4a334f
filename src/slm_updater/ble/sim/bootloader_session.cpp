// The bootloader's GATT side: the DFU control point (write with response, notify) and the
// DFU packet characteristic (write without response) of service 0xFE59, in front of the
// band's DfuBootloader. Link and flash timing come from the band's LinkModel.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>

#include "slm_updater/ble/sim/band.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/errors.hpp"
#include "slm_updater/timing.hpp"

namespace slm::ble::sim {

namespace {
constexpr std::uint16_t kControlPoint = 0x0030, kPacket = 0x0032;
const char* kLinkLost = "デバイスとの接続が切れました (link lost)";
// How often the reset after the final Execute looks whether its answer is out (protocol time).
constexpr double kPollS = 0.01;
}  // namespace

class BootloaderSession : public SimGattSession {
  public:
    BootloaderSession(std::shared_ptr<SimBand> band, std::uint64_t gen,
                      std::shared_ptr<LinkModel> link)
        : band_(std::move(band)), gen_(gen), link_(std::move(link)) {}

    std::vector<Characteristic> characteristics() const override {
        return {{std::string(config::CP_UUID), kControlPoint},
                {std::string(config::PKT_UUID), kPacket}};
    }

    std::optional<int> mtu() const override { return link_->timing().mtu; }

    std::shared_ptr<LinkModel> link_model() const override { return link_; }

    asio::awaitable<void> on_subscribe(const Characteristic& c, bool enable) override {
        co_await link_->request();
        if (c.handle != kControlPoint)
            throw BleError("GATT: この特性は通知に対応していません (no notify property)");
        std::lock_guard lk(mu_);
        cp_notify_ = enable;
    }

    asio::awaitable<void> on_write(const Characteristic& c, Bytes data,
                                   bool with_response) override {
        const int max_len = link_->timing().max_write_payload();
        if (static_cast<int>(data.size()) > max_len)
            throw BleError("GATT write failed: value longer than ATT MTU - 3 (" +
                           std::to_string(data.size()) + " > " + std::to_string(max_len) + ")");
        if (c.handle == kControlPoint) {
            co_await control_point(std::move(data), with_response);
        } else if (c.handle == kPacket) {
            co_await packet(std::move(data), with_response);
        } else {
            throw BleError("GATT write failed: characteristic not found");
        }
    }

    void on_disconnect() override { band_->bl_link_lost(gen_); }

  private:
    // Whether the link models any delay; without, nothing is waited for (and no coroutine
    // frame is made per packet).
    bool timed() const { return !link_->timing().zero_latency; }

    asio::awaitable<void> control_point(Bytes data, bool with_response) {
        // The control point only takes write requests; a write command is dropped by the
        // peer's stack without a word.
        if (!with_response) co_return;
        {
            std::lock_guard lk(mu_);
            // Refused until notifications are on (ATT 0xFD, CCCD improperly configured).
            if (!cp_notify_)
                throw BleError("GATT write failed: CCCD improperly configured (ATT error 0xfd)");
        }
        if (timed()) co_await link_->request();
        if (closed()) throw BleError(kLinkLost);
        const SimBand::CpReply r = band_->bl_control_point(gen_, data);
        if (r.drop) {
            drop();
            throw BleError(kLinkLost);
        }
        // Set once the answer is out (or the reset took the link before it).
        auto answered = std::make_shared<std::atomic<bool>>(false);
        if (r.finished) {
            // The bootloader decided the update: it answers once its flash is done and resets a
            // moment after the answer, whatever the link does from here on (the band also
            // settles by itself when next looked at).
            // (Executor and coroutine are named first: GCC 12 destroys a capturing temporary
            // twice when it shares a full-expression with a co_await.)
            auto ex = co_await asio::this_coro::executor;
            auto reset_later = [band = band_, after = r.busy_s,
                                answered]() -> asio::awaitable<void> {
                co_await sleep_for(after);
                for (double waited = 0; !*answered && waited < SimBand::kFinalAnswerWaitS;
                     waited += kPollS)
                    co_await sleep_for(kPollS);
                co_await sleep_for(SimBand::kResetAfterFinalS);
                band->bl_finish();
            };
            asio::co_spawn(ex, std::move(reset_later), asio::detached);
        }
        if (timed()) co_await link_->pass(r.busy_s);
        if (r.finished && r.cut == FinalResetCut::cut_before_answer) {
            // The write was acknowledged; the reset takes the link before the answer is out.
            drop();
            *answered = true;
            band_->bl_answered();
            co_return;
        }
        if (r.send && !closed()) notify(kControlPoint, r.response);
        *answered = true;
        if (r.finished) band_->bl_answered();
        if (r.finished && r.cut == FinalResetCut::answer_then_cut) drop();
    }

    asio::awaitable<void> packet(Bytes data, bool with_response) {
        if (with_response)
            throw BleError("GATT write failed: write not permitted (ATT error 0x03)");
        // A packet for which the band has no free buffer is lost before the bootloader sees it.
        bool taken = true;
        if (timed()) taken = co_await link_->packet(data.size());
        if (closed()) throw BleError(kLinkLost);
        if (!taken) co_return;
        SimBand::PktReply r = band_->bl_packet(gen_, std::move(data));
        if (r.drop) {
            drop();
            throw BleError(kLinkLost);
        }
        if (r.receipt && timed()) co_await link_->receipt();
        if (r.receipt && !closed()) notify(kControlPoint, std::move(*r.receipt));
    }

    std::shared_ptr<SimBand> band_;
    std::uint64_t gen_;
    std::shared_ptr<LinkModel> link_;
    std::mutex mu_;
    bool cp_notify_ = false;
};

std::shared_ptr<SimGattSession> SimBand::make_bootloader_session() {
    std::lock_guard lk(mu_);
    return std::make_shared<BootloaderSession>(shared_from_this(), gen_, link_);
}

}  // namespace slm::ble::sim
