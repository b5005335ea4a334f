/*
 * Turns a write's raw reports into the text the writing step shows. progress() maps the package
 * fraction to one image and feeds that image's own fraction to the rate meter, while phase() notes
 * what the engine is doing and since when. text() picks between a waiting line and a speed line
 * from that state, and done_text() sums up the whole write. Times come in from the caller, so
 * nothing here reads a clock.
 */
#include "app/flash_figures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace slm::app {

namespace {

// What a write does while no image byte moves.
const char* figures_phase_text(dfu::BandPhase p) {
    switch (p) {
        case dfu::BandPhase::entering:
            return "ブートローダへ切り替えています";
        case dfu::BandPhase::searching:
            return "ブートローダ (DfuTarg) を探しています";
        case dfu::BandPhase::init_packet:
            return "初期化パケットを送っています";
        case dfu::BandPhase::resuming:
            return "再接続して続きから書き込みます";
        case dfu::BandPhase::verifying:
            return "起動を確認しています";
        default:
            return "接続しています";
    }
}

std::string figures_kb_per_s(double bytes_per_s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f KB/s", bytes_per_s / 1024.0);
    return b;
}

// Rounded down, so 0.999 reads 99% and 100% appears only once the fraction reaches 1.
std::string figures_percent(double fraction) {
    return std::to_string(static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0))) +
           "%";
}

}  // namespace

// 59.2 rounds up to 60 and reads "1 分 00 秒"; from an hour on the seconds are dropped, so 3725
// reads "1 時間 02 分". A negative time counts as 0.
std::string duration_text(double seconds) {
    const long s = std::max(0L, static_cast<long>(std::ceil(seconds)));
    char b[48];
    if (s < 60)
        std::snprintf(b, sizeof b, "%ld 秒", s);
    else if (s < 3600)
        std::snprintf(b, sizeof b, "%ld 分 %02ld 秒", s / 60, s % 60);
    else
        std::snprintf(b, sizeof b, "%ld 時間 %02ld 分", s / 3600, (s % 3600) / 60);
    return b;
}

// An empty list becomes one image of zero bytes, so that sizes_[0] exists. The total and the rate
// read sizes_, which therefore has to stay declared before them.
FlashFigures::FlashFigures(std::vector<std::size_t> image_bytes, double t)
    : sizes_(image_bytes.empty() ? std::vector<std::size_t>{0} : std::move(image_bytes)),
      total_(std::accumulate(sizes_.begin(), sizes_.end(), std::size_t{0})),
      rate_(sizes_[0]),
      started_(t),
      phase_since_(t) {}

std::size_t FlashFigures::start_of(std::size_t image) const {
    return std::accumulate(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(image),
                           std::size_t{0});
}

// With images of 1000 and 3000 bytes, 0.25 is byte 1000: below 1000.5, so still image 0, at 1.0 of
// its own. 0.5 is byte 2000: image 1, at 1000/3000.
void FlashFigures::progress(double t, double fraction) {
    fraction_ = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
    const double bytes = fraction_ * static_cast<double>(total_);
    // The image whose bytes end at or after this point; its end belongs to it, not to the next.
    std::size_t k = 0;
    while (k + 1 < sizes_.size() && bytes >= static_cast<double>(start_of(k + 1)) + 0.5) ++k;
    // A new image gets a new meter, so its speed and remaining time start without the previous
    // image's samples.
    if (k != image_) {
        image_ = k;
        rate_ = dfu::TransferRate(sizes_[k]);
    }
    const double own = sizes_[k] == 0 ? 0.0
                                      : (bytes - static_cast<double>(start_of(k))) /
                                            static_cast<double>(sizes_[k]);
    rate_.add(t, own);
}

void FlashFigures::phase(double t, dfu::BandPhase p) {
    // A repeated phase keeps its start time, or the seconds shown for a wait would jump back to 0.
    if (p == phase_) return;
    phase_ = p;
    phase_since_ = t;
}

std::string FlashFigures::text(double now) const {
    const bool several = sizes_.size() > 1;
    std::string out;
    if (!transferring()) {
        out = std::string(figures_phase_text(phase_)) + " … " + duration_text(now - phase_since_);
        if (several && fraction_ > 0) out += "   全体 " + figures_percent(fraction_);
        return out;
    }
    const double own = sizes_[image_] == 0 ? 0.0
                                           : static_cast<double>(rate_.bytes()) /
                                                 static_cast<double>(sizes_[image_]);
    if (several)
        out = "イメージ " + std::to_string(image_ + 1) + "/" + std::to_string(sizes_.size()) + "  ";
    out += figures_percent(own);
    const auto speed = rate_.bytes_per_s();
    // Without a positive speed there is no remaining time to give, and the division by it below is
    // not reached.
    if (!speed || *speed <= 0) return out + "  速度を計測中 …";
    out += "  " + figures_kb_per_s(*speed);
    if (const auto eta = rate_.eta_s()) out += "  残り " + duration_text(*eta);
    if (several) {
        // The rest of the package is estimated at the current image's speed.
        const double left = (1.0 - fraction_) * static_cast<double>(total_) / *speed;
        out += "   全体 " + figures_percent(fraction_) + "  残り " + duration_text(left);
    }
    return out;
}

std::string FlashFigures::done_text(double now) const {
    const double took = std::max(now - started_, 0.0);
    char kb[32];
    std::snprintf(kb, sizeof kb, "%.1f KB", static_cast<double>(total_) / 1024.0);
    std::string out = std::string("書き込み完了: ") + kb + " / " + duration_text(took);
    if (took > 0) out += " (" + figures_kb_per_s(static_cast<double>(total_) / took) + ")";
    return out;
}

}  // namespace slm::app
