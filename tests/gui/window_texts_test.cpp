// The window's pure pieces: the writing step's figures, the line breaking of Japanese labels,
// and the time plot's lines (no Tk).
#include <gtest/gtest.h>

#include "app/data_panel.hpp"
#include "app/flash_figures.hpp"
#include "app/services.hpp"

namespace slm::test {
namespace window_texts_test {

using app::FlashFigures;
using dfu::BandPhase;

TEST(FlashFigures, PhasesCountTheirSecondsAndTheTransferItsSpeedAndTimeLeft) {
    FlashFigures f({40960}, 100.0);
    EXPECT_FALSE(f.transferring());
    EXPECT_EQ(f.text(100.2), "接続しています … 1 秒");
    f.phase(101, BandPhase::entering);
    f.phase(103, BandPhase::searching);
    EXPECT_EQ(f.text(108.5), "ブートローダ (DfuTarg) を探しています … 6 秒");
    f.phase(110, BandPhase::image);
    f.progress(110, 0.0);
    f.progress(111, 0.1);
    EXPECT_EQ(f.text(111), "10%  速度を計測中 …");
    f.progress(112, 0.2);  // 4096 B/s
    EXPECT_EQ(f.text(112), "20%  4.0 KB/s  残り 8 秒");
    for (int k = 3; k <= 10; ++k) f.progress(110 + k, k / 10.0);
    EXPECT_EQ(f.text(120), "100%  4.0 KB/s  残り 0 秒");
    EXPECT_EQ(f.done_text(120), "書き込み完了: 40.0 KB / 20 秒 (2.0 KB/s)");
}

TEST(FlashFigures, SeveralImagesShowTheImageAndTheWholePackage) {
    FlashFigures f({8192, 32768}, 0.0);  // SoftDevice+bootloader, then the application
    f.phase(1, BandPhase::image);
    f.progress(1, 0.05);
    f.progress(2, 0.15);  // 4096 B/s in the first image
    EXPECT_EQ(f.image_number(), 1u);
    EXPECT_EQ(f.text(2), "イメージ 1/2  75%  4.0 KB/s  残り 1 秒   全体 15%  残り 9 秒");
    f.progress(3, 0.2);  // the first image's end belongs to it
    EXPECT_EQ(f.image_number(), 1u);
    f.phase(4, BandPhase::searching);  // the band restarts between the images
    EXPECT_EQ(f.text(6), "ブートローダ (DfuTarg) を探しています … 2 秒   全体 20%");
    f.phase(8, BandPhase::image);
    f.progress(9, 0.3);
    EXPECT_EQ(f.image_number(), 2u);
    EXPECT_TRUE(f.text(9).starts_with("イメージ 2/2  12%  速度を計測中")) << f.text(9);
    EXPECT_EQ(app::duration_text(125), "2 分 05 秒");
    EXPECT_EQ(app::duration_text(3725), "1 時間 02 分");
}

// Every code point is 10 px wide.
int width_of(std::string_view s) {
    int n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n * 10;
}

TEST(BreakLines, JapaneseBreaksAtClauseMarksAndLeavesNoStub) {
    struct Case {
        std::string text;
        int width;
        std::string lines;
    };
    const std::vector<Case> cases = {
        // A clause mark in reach: the line ends after it; the lead mark stays with its text.
        {"⚠ 書き込み中です。電源を切らない／ケーブルや本体に触れないでください。", 200,
         "⚠ 書き込み中です。電源を切らない／\nケーブルや本体に触れないでください。"},
        // A run wider than the line breaks between characters, leaving no stub behind.
        {"ケーブルや本体に触れないでください。", 170, "ケーブルや本体に触れないでくだ\nさい。"},
        // No line starts with a closing mark.
        {"あいうえおかきくけこ。さしす", 100, "あいうえおかきくけ\nこ。さしす"},
        // Spaces break English; line ends already there stay; what fits is left alone.
        {"used DFU: demo_2.5.0.zip [firmware 20000 B]", 200,
         "used DFU:\ndemo_2.5.0.zip\n[firmware 20000 B]"},
        {"一行目\n二行目", 100, "一行目\n二行目"},
        {"短い", 0, "短い"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string got = app::break_lines(c.text, c.width, width_of);
        EXPECT_EQ(got, c.lines);
        std::size_t start = 0;
        while (start <= got.size()) {
            std::size_t end = got.find('\n', start);
            if (end == std::string::npos) end = got.size();
            if (c.width > 0) {
                EXPECT_LE(width_of(got.substr(start, end - start)), c.width);
            }
            start = end + 1;
        }
    }
}

TEST(PlotLines, TheLastTenSecondsAtMostOnePointAPixelColumn) {
    std::deque<app::PlotSample> samples;
    for (int k = 0; k <= 3000; ++k)  // 15 s at 200 per second, channel i at value i
        samples.push_back({k / 200.0, {0, 1, 2}, {0.5, -0.5, 1.0}});
    const app::PlotLines l = app::plot_lines(samples, 15.0, 100, 100, 20);
    ASSERT_EQ(l.muscle.size(), 3u);
    ASSERT_EQ(l.accel.size(), 3u);
    EXPECT_LE(l.muscle[0].size(), 2u * 100);
    EXPECT_GE(l.muscle[0].size(), 2u * 95);
    for (std::size_t i = 0; i < l.muscle[1].size(); i += 2) {
        EXPECT_GE(l.muscle[1][i], 0);  // x within the canvas, older samples left out
        EXPECT_LE(l.muscle[1][i], 99);
        EXPECT_GE(l.muscle[1][i + 1], 0);  // y within the muscle part
        EXPECT_LE(l.muscle[1][i + 1], 80);
    }
    for (std::size_t i = 1; i < l.accel[0].size(); i += 2) EXPECT_GE(l.accel[0][i], 80);
    // Larger values stand higher.
    EXPECT_LT(l.muscle[2][1], l.muscle[0][1]);
    EXPECT_TRUE(app::plot_lines({}, 0, 100, 100, 20).muscle.empty());
}

}  // namespace window_texts_test
}  // namespace slm::test
