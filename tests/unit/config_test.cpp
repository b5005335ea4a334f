#include <gtest/gtest.h>

#include "slm_updater/config.hpp"

namespace slm {
namespace {

TEST(ConfigT, MovesEachStepMarkDownByOne) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {
             Case{"②③④⑤", "①②③④"},
             Case{"①②", "①①"},
             Case{"⑥", "⑥"},
             Case{"③スキャン→④書き込み", "②スキャン→③書き込み"},
             Case{"⑤⑤ and ②", "④④ and ①"},
             Case{"no marks at all", "no marks at all"},
             Case{"", ""},
             Case{"(③で Solmara を選んでから / 表示は右のパネル)",
                  "(②で Solmara を選んでから / 表示は右のパネル)"},
         }) {
        EXPECT_EQ(config::T(c.in), c.out) << c.in;
    }
}

TEST(ConfigT, LeavesInvalidBytesAlone) {
    const std::string bytes("\xe2\x91\xa3\xff\xe2\x91", 6);  // "④", a stray byte, a cut mark
    EXPECT_EQ(config::T(bytes), std::string("\xe2\x91\xa2\xff\xe2\x91", 6));
}

}  // namespace
}  // namespace slm
