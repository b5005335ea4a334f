#pragma once
// The writing step's figures: how far a write is, how fast it goes and how long it still takes,
// for the image being written and for the whole package, and what the write does while no
// image byte moves (the band reached, restarting into its bootloader, searched for). Pure; the
// writing step keeps one per write, on the UI thread.
#include <cstddef>
#include <string>
#include <vector>

#include "slm_updater/dfu/flash_observer.hpp"
#include "slm_updater/dfu/transfer_rate.hpp"

namespace slm::app {

class FlashFigures {
  public:
    // `image_bytes`: the size of each image of the package, in writing order (one entry for an
    // application alone). `t`: protocol time of the write's start.
    FlashFigures(std::vector<std::size_t> image_bytes, double t);

    // The engine's progress: `fraction` of the whole package's image bytes at protocol time
    // `t` (a repeat is a sign of life).
    void progress(double t, double fraction);
    // The engine entered `phase` at protocol time `t`.
    void phase(double t, dfu::BandPhase phase);

    // True while an image's bytes move; false while the band is reached, restarts or is
    // searched for, when only the time spent says that work goes on.
    bool transferring() const { return phase_ == dfu::BandPhase::image; }
    // 1-based number of the image being written, and how many the package holds.
    std::size_t image_number() const { return image_ + 1; }
    std::size_t images() const { return sizes_.size(); }

    // The figures at protocol time `now`: "イメージ 1/2  45%  12.3 KB/s  残り 12 秒 …" while an
    // image is written, "ブートローダを探しています … 5 秒" while none is.
    std::string text(double now) const;
    // After the last image: "書き込み完了: 195.3 KB / 23 秒 (8.5 KB/s)".
    std::string done_text(double now) const;

  private:
    std::size_t start_of(std::size_t image) const;

    std::vector<std::size_t> sizes_;
    std::size_t total_ = 0;
    std::size_t image_ = 0;   // index of the image being written
    dfu::TransferRate rate_;  // of `image_`, in its own bytes
    dfu::BandPhase phase_ = dfu::BandPhase::connecting;
    double started_, phase_since_;
    double fraction_ = 0;  // of the whole package
};

// "12 秒", "2 分 05 秒", "1 時間 02 分" (rounded up to whole seconds).
std::string duration_text(double seconds);

}  // namespace slm::app
