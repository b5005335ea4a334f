// The window's layout holds at the sizes operators use, idle and while a write runs: every step
// lies inside the window, none moves when a write starts or goes on, and the labels that
// Japanese text wraps in break it where a reader expects.
//
// With SLM_SHOTS_DIR set (and ImageMagick's `import` on the PATH), the window is also saved
// there at each size and state, e.g. under `xvfb-run -a -s "-screen 0 1920x1080x24"`:
//   SLM_SHOTS_DIR=/tmp/shots build/tests/gui_tests --gtest_filter='GuiLayout.*'
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "flash_fixture.hpp"

extern char** environ;

namespace slm::test {
namespace layout_test {

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Box& b) {
    return o << b.w << "x" << b.h << "+" << b.x << "+" << b.y;
}

class GuiLayout : public GuiFlash {
  protected:
    int num(std::initializer_list<app::tk::Word> words) { return std::stoi(tcl().call(words)); }

    // Where `w` lies in the root window.
    Box box(const std::string& w) {
        return {num({"winfo", "rootx", w}) - num({"winfo", "rootx", "."}),
                num({"winfo", "rooty", w}) - num({"winfo", "rooty", "."}),
                num({"winfo", "width", w}), num({"winfo", "height", w})};
    }

    void resize(const std::string& size) {
        tcl().call({"wm", "geometry", ".", size + "+0+0"});
        ASSERT_TRUE(pump_until([&] {
            tcl().call({"update", "idletasks"});
            return tcl().call({"winfo", "width", "."}) + "x" +
                       tcl().call({"winfo", "height", "."}) ==
                   size;
        }));
        settle();
    }

    // Lets the steps column's fits run out.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            tcl().call({"update"});
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(80);
            pump_until([&] { return std::chrono::steady_clock::now() > until; });
        }
        tcl().call({"update"});
    }

    // The steps' frames and every button and label in them that is shown.
    std::vector<std::string> shown_under(const std::string& w) {
        std::vector<std::string> out;
        if (tcl().call({"winfo", "ismapped", w}) != "1") return out;
        out.push_back(w);
        std::istringstream kids(tcl().call({"winfo", "children", w}));
        for (std::string k; kids >> k;)
            for (auto& c : shown_under(k)) out.push_back(std::move(c));
        return out;
    }

    // Every shown widget of the steps column lies inside the window, whole.
    void expect_inside(const std::string& what) {
        const Box root = box(".");
        for (const auto& w : shown_under(".o.left")) {
            const Box b = box(w);
            EXPECT_TRUE(b.x >= 0 && b.y >= 0 && b.x + b.w <= root.w && b.y + b.h <= root.h)
                << what << ": " << w << " at " << b << " in " << root;
            const std::string cls = tcl().call({"winfo", "class", w});
            if (cls == "TLabelframe") {
                EXPECT_GE(b.h, num({"winfo", "reqheight", w})) << what << ": " << w << " squeezed";
            }
            if (cls == "TLabel" || cls == "TButton") {
                EXPECT_GE(b.w, num({"winfo", "reqwidth", w})) << what << ": " << w << " clipped";
            }
        }
    }

    std::vector<Box> frames() {
        std::vector<Box> out;
        for (const auto& f : app->step_frames) out.push_back(box(f));
        return out;
    }

    // The whole screen as DIR/name when SLM_SHOTS_DIR names a DIR.
    void shot(const std::string& name) {
        const char* dir = std::getenv("SLM_SHOTS_DIR");
        if (!dir || !*dir) return;
        settle();
        const std::string path = std::string(dir) + "/" + name;
        const char* argv[] = {"import", "-window", "root", path.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "import", nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            ADD_FAILURE() << "cannot run import (ImageMagick) for " << name;
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

class GuiLayoutAt : public GuiLayout, public ::testing::WithParamInterface<const char*> {};

TEST_P(GuiLayoutAt, StepsStayInsideAndInPlaceIdleAndWhileWriting) {
    // Slow enough to look at the write in each of its phases.
    set_time_scale(0.2);
    const std::string size = GetParam();
    start_band();
    answers["完了"] = false;
    resize(size);
    scan();
    select_line(1);
    settle();
    expect_inside("idle");
    const std::vector<Box> idle = frames();
    shot("layout-" + size + "-idle.png");

    // From the press to the end, in every state the write passes: the steps stay where they
    // were; inside the window in the search for the bootloader and in the transfer.
    tcl().call({app->btn_flash, "invoke"});
    bool searched = false, transferred = false;
    ASSERT_TRUE(pump_until(
        [&] {
            tcl().call({"update", "idletasks"});
            EXPECT_EQ(frames(), idle) << var(app->flash_figures_var);
            const std::string figures = var(app->flash_figures_var);
            if (!searched && figures.starts_with("ブートローダ (DfuTarg) を探しています")) {
                searched = true;
                expect_inside("searching");
                shot("layout-" + size + "-searching.png");
            }
            if (!transferred && progress() >= 0.3) {
                transferred = true;
                expect_inside("transfer");
                shot("layout-" + size + "-transfer.png");
            }
            return !app->model().busy();
        },
        120));
    EXPECT_TRUE(searched && transferred);
    ASSERT_TRUE(wait_settled());
    settle();
    EXPECT_EQ(frames(), idle) << "written";
    expect_inside("written");
    shot("layout-" + size + "-written.png");
}

// The data monitor tab: every row inside the window at every size, and what a larger window
// gives goes to the time plot (the raw data keeps its four lines).
TEST_P(GuiLayoutAt, MonitorTabGivesItsRoomToTheTimePlot) {
    set_time_scale(1.0);
    ble::sim::DemoFirmware fw;
    fw.version = "3.0.0";
    fw.stream = ble::sim::DemoFirmware::Stream::binary;
    fw.frame_rate_hz = 200;
    ble::sim::SimBandOptions o;
    o.installed_image = ble::sim::encode_demo_header(fw);
    o.installed_image.resize(4096);
    const std::string size = GetParam();
    start_band(o);
    resize(size);
    scan();
    select_line(1);
    tcl().call({app->btn_monitor, "invoke"});
    auto& panel = *app->data_panel;
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lk(panel.data->mu);
        return panel.data->plot.size() > 200;  // a second of the stream
    }));
    settle();
    const Box root = box(".");
    for (const std::string row :
         {".top", ".rate", ".chart", ".sensor", ".plot", ".raw", ".bottom"}) {
        const Box b = box(app->tab_mon + row);
        EXPECT_TRUE(b.y >= 0 && b.y + b.h <= root.h) << row << " at " << b;
        EXPECT_GE(b.h, num({"winfo", "reqheight", app->tab_mon + row})) << row << " squeezed";
    }
    for (const std::string w :
         {".bottom.stop", ".bottom.count", ".bottom.record", ".plot_title.pause"})
        EXPECT_GE(box(app->tab_mon + w).w, num({"winfo", "reqwidth", app->tab_mon + w})) << w;
    const int plot = box(app->tab_mon + ".plot.c").h, chart = box(panel.canvas).h;
    if (size == "1920x1080") {
        EXPECT_GT(plot, 2 * chart);
    }
    EXPECT_EQ(box(panel.raw_txt).h, num({"winfo", "reqheight", panel.raw_txt}));
    shot("monitor-" + size + ".png");
    tcl().call({panel.btn_stop, "invoke"});
}

INSTANTIATE_TEST_SUITE_P(Sizes, GuiLayoutAt, ::testing::Values("1024x640", "1366x768", "1920x1080"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace layout_test
}  // namespace slm::test
