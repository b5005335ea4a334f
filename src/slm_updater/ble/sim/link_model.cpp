#include "slm_updater/ble/sim/link_model.hpp"

#include <algorithm>
#include <cmath>

#include "slm_updater/timing.hpp"

namespace slm::ble::sim {

// ---- air time of one link ------------------------------------------------------------------

namespace {
// Bytes of a data PDU around its ATT PDU: access address 4, LL header 2, L2CAP header 4,
// CRC 3, and the preamble (1 byte on LE 1M, 2 on LE 2M).
constexpr double kPduOverhead = 4 + 2 + 4 + 3;
constexpr double kEmptyPdu = 4 + 2 + 3;
constexpr double kIfs = 150e-6;
}  // namespace

double LinkTiming::pdu_air_s(std::size_t att_bytes) const {
    const double phy = phy_mbps >= 2 ? 2.0 : 1.0;
    const double preamble = phy;
    const double byte_s = 8.0 / (phy * 1e6);
    const double ack = (preamble + kEmptyPdu) * byte_s;
    // The L2CAP header travels with the ATT PDU; the link layer cuts both at its data length.
    constexpr double kL2cap = 4;
    const double payload = kL2cap + static_cast<double>(att_bytes);
    const double per_pdu = static_cast<double>(std::max(27, data_length));
    const double pdus = std::max(1.0, std::ceil(payload / per_pdu));
    const double data = (pdus * (preamble + kPduOverhead - kL2cap) + payload) * byte_s;
    return data + pdus * (kIfs + ack + kIfs);
}

int LinkTiming::packets_per_event(std::size_t bytes) const {
    const double air = pdu_air_s(3 + bytes);
    const int fit = static_cast<int>(std::floor(conn_interval_s / air));
    return std::clamp(fit, 1, std::max(1, packets_per_interval));
}

double LinkTiming::flash_floor_s(std::size_t bytes) const {
    constexpr std::size_t kPage = 4096;
    const auto pages = static_cast<double>((bytes + kPage - 1) / kPage);
    const auto words = static_cast<double>((bytes + 3) / 4);
    return pages * page_erase_s + words * word_write_s;
}

double LinkTiming::empty_event_air_s() const {
    const double phy = phy_mbps >= 2 ? 2.0 : 1.0;
    return 2 * (phy + kEmptyPdu) * 8.0 / (phy * 1e6) + kIfs;
}

// ---- SharedAir ------------------------------------------------------------------------------

SharedAir::Slot::~Slot() {
    if (air_) air_->release(this);
}

SharedAir::Settings SharedAir::settings() const {
    std::lock_guard lk(mu_);
    return s_;
}

void SharedAir::set_settings(Settings s) {
    std::lock_guard lk(mu_);
    s_ = s;
}

std::shared_ptr<SharedAir::Slot> SharedAir::open_slot() {
    std::shared_ptr<Slot> slot(new Slot(shared_from_this()));
    std::lock_guard lk(mu_);
    if (static_cast<int>(links_.size()) >= s_.max_connections) {
        // The slot's destructor would take the lock again: let it go outside.
        slot->air_ = nullptr;
        return nullptr;
    }
    const LinkTiming t;
    links_.push_back({slot.get(), t.conn_interval_s, t.empty_event_air_s(), -1});
    return slot;
}

void SharedAir::release(const Slot* slot) {
    std::lock_guard lk(mu_);
    std::erase_if(links_, [slot](const Entry& e) { return e.slot == slot; });
}

double SharedAir::connect_ready_at() {
    std::lock_guard lk(mu_);
    const double start = std::max(protocol_now(), setup_free_at_);
    setup_free_at_ = start + s_.connect_setup_s;
    return setup_free_at_;
}

void SharedAir::describe(const Slot* slot, const LinkTiming& t) {
    std::lock_guard lk(mu_);
    for (auto& e : links_)
        if (e.slot == slot) {
            e.interval_s = t.conn_interval_s;
            e.empty_s = t.empty_event_air_s();
        }
}

double SharedAir::reserve(const Slot* slot, double from, double air_s) {
    std::lock_guard lk(mu_);
    // The other links that sent nothing within their last interval still hold their empty
    // connection events; what is left of the air is what this activity can use.
    double idle = 0;
    for (const auto& e : links_)
        if (e.slot != slot && e.busy_until < from - e.interval_s) idle += e.empty_s / e.interval_s;
    const double taken = air_s / (1.0 - std::min(idle, 0.5));
    const double start = std::max(from, free_at_);
    free_at_ = start + taken;
    busy_ += taken;
    for (auto& e : links_)
        if (e.slot == slot) e.busy_until = free_at_;
    return free_at_;
}

int SharedAir::connected() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(links_.size());
}

double SharedAir::busy_seconds() const {
    std::lock_guard lk(mu_);
    return busy_;
}

// ---- LinkModel ------------------------------------------------------------------------------

double LinkModel::request_time() const {
    if (t_.zero_latency) return 0;
    return t_.conn_interval_s * std::max(1, t_.request_intervals);
}

double LinkModel::packet_time(std::size_t bytes) const {
    if (t_.zero_latency) return 0;
    return t_.conn_interval_s / t_.packets_per_event(bytes);
}

double LinkModel::erase_time(std::uint64_t pages) const {
    if (t_.zero_latency) return 0;
    return static_cast<double>(pages) * t_.page_erase_s;
}

double LinkModel::queue_erase(std::uint64_t pages) {
    if (t_.zero_latency || pages == 0) return 0;
    std::lock_guard lk(mu_);
    const double now = protocol_now();
    flash_free_at_ = std::max(now, flash_free_at_) + erase_time(pages);
    return flash_free_at_ - now;
}

double LinkModel::flash_busy_s() const {
    if (t_.zero_latency) return 0;
    std::lock_guard lk(mu_);
    return std::max(0.0, flash_free_at_ - protocol_now());
}

void LinkModel::bind(std::shared_ptr<SharedAir> air, const std::shared_ptr<SharedAir::Slot>& slot) {
    if (air && slot) air->describe(slot.get(), t_);
    std::lock_guard lk(mu_);
    air_ = std::move(air);
    slot_ = slot;
}

asio::awaitable<void> LinkModel::request() {
    // The write request, the peer's write response and the notification that answers it.
    const double att = 3 + 20;
    co_await pass(request_time(), false, 3 * t_.pdu_air_s(static_cast<std::size_t>(att)));
}

asio::awaitable<bool> LinkModel::packet(std::size_t bytes) {
    if (t_.zero_latency) co_return true;
    co_await pass(packet_time(bytes), true, t_.pdu_air_s(3 + bytes));
    std::lock_guard lk(mu_);
    const double arrived = free_at_;
    while (!held_.empty() && held_.front() <= arrived) held_.pop_front();
    if (static_cast<int>(held_.size()) >= std::max(1, t_.rx_buffers)) co_return false;
    const double words = static_cast<double>((bytes + 3) / 4);
    flash_free_at_ = std::max(arrived, flash_free_at_) + words * t_.word_write_s;
    held_.push_back(flash_free_at_);
    co_return true;
}

asio::awaitable<void> LinkModel::receipt() {
    co_await pass(request_time(), false, t_.pdu_air_s(3 + 11));
}

asio::awaitable<void> LinkModel::pass(double seconds, bool buffered, double air_s) {
    if (t_.zero_latency || seconds <= 0) co_return;
    double end = 0;
    {
        std::lock_guard lk(mu_);
        const double now = protocol_now();
        double start = now;
        if (free_at_ > now || (buffered && free_at_ >= 0 && now - free_at_ <= t_.conn_interval_s))
            start = free_at_;
        double taken = seconds;
        if (air_s > 0 && air_)
            if (const auto slot = slot_.lock())
                taken = std::max(taken, air_->reserve(slot.get(), start, air_s) - start);
        end = free_at_ = start + taken;
        total_ += taken;
    }
    co_await sleep_for(end - protocol_now());
}

double LinkModel::modelled_seconds() const {
    std::lock_guard lk(mu_);
    return total_;
}

void LinkModel::reset_counter() {
    std::lock_guard lk(mu_);
    total_ = 0;
    free_at_ = -1;
    flash_free_at_ = -1;
    held_.clear();
}

}  // namespace slm::ble::sim
