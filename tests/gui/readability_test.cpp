// The window stays readable on a small screen: real message boxes keep every line whole and
// stay on the screen, log sub-steps wrap under their own text, the data monitor's status wraps
// on a line of its own, the command tab's introduction keeps its own line breaks.
//
// With SLM_SHOTS_DIR set (and ImageMagick's `import` on the PATH), each box and panel is also
// saved there as a PNG of the whole screen, e.g. under `xvfb-run -a -s "-screen 0 1366x768x24"`:
//   SLM_SHOTS_DIR=docs build/tests/gui_tests --gtest_filter='GuiReadable.*'
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "app/data_panel.hpp"
#include "flash_fixture.hpp"

extern char** environ;

namespace slm::test {
namespace readability_test {

using config::T;

const std::string kBox = ".__tk__messagebox";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A real message box as it stood on the screen.
struct SeenBox {
    std::string title, message;
    int wrap = 0, widest_line = 0;
    int width = 0, height = 0, screen_w = 0, screen_h = 0;
};

class GuiReadable : public GuiFlash {
  protected:
    void TearDown() override {
        *alive_ = false;
        GuiFlash::TearDown();
    }

    // From now on every box is shown for real; a watcher looks at it once it is drawn, saves
    // it as `shot_names[title]`, then closes it.
    void show_boxes_for_real() {
        app->box_answer = nullptr;
        poll_boxes();
    }

    void poll_boxes() {
        app::tk::after(20, [this, alive = alive_] {
            if (!*alive) return;
            poll_boxes();
            auto t = tcl();
            const bool open = t.call({"winfo", "exists", kBox}) == "1" &&
                              t.call({"winfo", "ismapped", kBox}) == "1";
            if (!open) {
                drawn_for_ = 0;
            } else if (++drawn_for_ > 5) {  // about 100 ms on the screen: drawn
                drawn_for_ = 0;
                try {
                    look_at_box();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
                close_box();
            }
        });
    }

    void look_at_box() {
        auto t = tcl();
        SeenBox b;
        b.title = t.call({"wm", "title", kBox});
        b.message = t.call({kBox + ".msg", "cget", "-text"});
        b.wrap = std::stoi(
            t.call({"winfo", "pixels", kBox, t.call({kBox + ".msg", "cget", "-wraplength"})}));
        const std::string font = t.call({kBox + ".msg", "cget", "-font"});
        for (const auto& l : lines_of(b.message))
            b.widest_line = std::max(
                b.widest_line, std::stoi(t.call({"font", "measure", font, "-displayof", kBox, l})));
        b.width = std::stoi(t.call({"winfo", "reqwidth", kBox}));
        b.height = std::stoi(t.call({"winfo", "reqheight", kBox}));
        b.screen_w = std::stoi(t.call({"winfo", "screenwidth", kBox}));
        b.screen_h = std::stoi(t.call({"winfo", "screenheight", kBox}));
        if (auto n = shot_names.find(b.title); n != shot_names.end()) shot(n->second);
        seen.push_back(b);
    }

    // With the answer of `answers` for its title, yes / OK when none is given.
    void close_box() {
        auto t = tcl();
        const auto a = answers.find(t.call({"wm", "title", kBox}));
        const bool yes = a == answers.end() || a->second;
        const auto has = [&](const char* b) {
            return t.call({"winfo", "exists", kBox + "." + b}) == "1";
        };
        const std::string button = has("no")       ? (yes ? "yes" : "no")
                                   : has("cancel") ? (yes ? "ok" : "cancel")
                                                   : "ok";
        t.call({kBox + "." + button, "invoke"});
    }

    // The whole screen as DIR/name when SLM_SHOTS_DIR names a DIR.
    void shot(const std::string& name) {
        const char* dir = std::getenv("SLM_SHOTS_DIR");
        if (!dir || !*dir) return;
        tcl().call({"update", "idletasks"});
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
        EXPECT_EQ(status, 0) << name;
    }
    void shot_panel(const std::string& key, const std::string& name) {
        app->show_side_tab(key);
        const auto drawn = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        pump_until([&] { return std::chrono::steady_clock::now() > drawn; });
        shot(name);
    }

    int measure(const std::string& widget, const std::string& text) {
        const std::string font = tcl().call({widget, "cget", "-font"});
        return std::stoi(tcl().call({"font", "measure", font.empty() ? "TkDefaultFont" : font,
                                     "-displayof", widget, text}));
    }

    std::vector<SeenBox> seen;
    std::map<std::string, std::string> shot_names;

  private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    int drawn_for_ = 0;
};

void expect_readable(const SeenBox& b) {
    SCOPED_TRACE(b.title);
    // No line of the message is wrapped, and the box fits the screen.
    EXPECT_GE(b.wrap, b.widest_line);
    EXPECT_LE(b.width, b.screen_w);
    EXPECT_LE(b.height, b.screen_h);
}

// The operator's road through a failed flash, its recovery and the help: every box is real.
TEST_F(GuiReadable, BoxesKeepTheirLinesWholeOnTheScreen) {
    ble::sim::SimBandOptions o;
    o.faults.drop_after_bytes = 9000;
    start_band(o);
    scan();
    select_line(1);
    show_boxes_for_real();
    shot_names = {{"書き込み確認", "screenshot-box-flash-confirm.png"},
                  {"書き込み失敗", "screenshot-box-flash-failed.png"},
                  {"再書き込み確認", "screenshot-box-reflash-confirm.png"},
                  {"完了", "screenshot-box-flash-done.png"},
                  {T("困ったときは（ブリック復旧手順）"), "screenshot-box-help.png"},
                  {"Solmara を終了", "screenshot-box-power-off.png"}};
    answers["完了"] = false;

    tcl().call({app->btn_flash, "invoke"});
    ASSERT_TRUE(wait_settled());
    shot_panel("log", "screenshot-panel-log.png");
    tcl().call({app->btn_help, "invoke"});
    answers["Solmara を終了"] = false;
    tcl().call({app->btn_power_off, "invoke"});

    std::vector<std::string> titles;
    for (const auto& b : seen) {
        titles.push_back(b.title);
        expect_readable(b);
    }
    EXPECT_EQ(titles,
              (std::vector<std::string>{"書き込み確認", "書き込み失敗", "再書き込み確認", "完了",
                                        T("困ったときは（ブリック復旧手順）"), "Solmara を終了"}));
}

TEST(GuiReadableLog, HangingIndentFollowsTheIndentAndTheLabel) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"  推奨: 通信範囲と電源を確認し", std::string("  推奨: ").size()},
        {"  再送(試行2): CRC が一致しません", std::string("  再送(試行2): ").size()},
        {"  初期化パケット OK", 2},
        {"    : 空のラベル", 4},
        {"❌ 書き込み失敗:", 0},
        {"推奨: 字下げなし", 0},
        {"   ", 0},
        {"", 0},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(app::log_hanging_indent(line), want) << line;
}

TEST_F(GuiReadable, LogSubStepsWrapUnderTheirOwnText) {
    start_band();
    const std::string hint =
        T("通信範囲と電源を確認し、③『スキャン』で再スキャンしてから接続し直してください。");
    app->log("❌ 書き込み失敗:");
    app->log("  推奨: " + hint);
    flush_ui();
    // The line of the hint: its wrapped rest starts where the hint starts.
    const std::string at = tcl().call({app->log_txt, "search", "-exact", "  推奨:", "1.0"});
    int margin = -1;
    std::string wrap;
    std::istringstream tags(tcl().call({app->log_txt, "tag", "names", at + " lineend - 1c"}));
    for (std::string tag; tags >> tag;) {
        margin = std::stoi(tcl().call({app->log_txt, "tag", "cget", tag, "-lmargin2"}));
        wrap = tcl().call({app->log_txt, "tag", "cget", tag, "-wrap"});
    }
    EXPECT_EQ(margin, measure(app->log_txt, "  推奨: "));
    // The hint has no space to break at: it follows its label on the same line.
    EXPECT_EQ(wrap, "char");
}

TEST_F(GuiReadable, MonitorStatusWrapsOnALineOfItsOwn) {
    // A band waiting in its bootloader has no data channel: the status is the long error.
    ble::sim::SimBandOptions o;
    o.start_in_bootloader = true;
    start_band(o);
    scan();
    int dfu_line = -1;
    for (std::size_t i = 0; i < app->model().devices().size(); ++i)
        if (app->model().devices()[i].is_dfu) dfu_line = static_cast<int>(i);
    ASSERT_GE(dfu_line, 0);
    select_line(dfu_line);
    show_boxes_for_real();
    shot_names = {{"DFUモードのデバイスです", "screenshot-box-monitor-dfu-mode.png"}};
    tcl().call({app->btn_monitor, "invoke"});
    auto& panel = *app->data_panel;
    ASSERT_TRUE(pump_until([&] { return var(panel.status_var).rfind("エラー", 0) == 0; }));
    // Wrapped at its own width, below the rates: all of it lies inside the tab.
    const std::string status = app->tab_mon + ".status";
    ASSERT_TRUE(pump_until([&] {
        return tcl().call({status, "cget", "-wraplength"}) ==
               tcl().call({"winfo", "width", status});
    }));
    EXPECT_LE(std::stoi(tcl().call({"winfo", "reqwidth", status})),
              std::stoi(tcl().call({"winfo", "width", app->tab_mon})));
    EXPECT_GT(std::stoi(tcl().call({"winfo", "y", status})),
              std::stoi(tcl().call({"winfo", "y", app->tab_mon + ".rate"})));
    shot_panel("mon", "screenshot-panel-monitor.png");
    for (const auto& b : seen) expect_readable(b);
}

TEST_F(GuiReadable, CommandIntroKeepsItsOwnLineBreaks) {
    start_band();
    app->build_side_tab("cmd");
    const std::string intro = app->tab_cmd + ".intro";
    const int wrap = std::stoi(tcl().call({intro, "cget", "-wraplength"}));
    const auto lines = lines_of(tcl().call({intro, "cget", "-text"}));
    ASSERT_GT(lines.size(), 1u);
    for (const auto& l : lines) {
        // Each line fits the wrap, so Tk breaks it nowhere else.
        EXPECT_LE(measure(intro, l), wrap) << l;
        EXPECT_FALSE(l.starts_with("、") || l.starts_with("。")) << l;
    }
    shot_panel("cmd", "screenshot-panel-command.png");
}

// The labels, buttons and lists under `w` (itself included) that are mapped but given less
// width than they ask for: clipped. (Lists, text boxes, canvases and drop-down lists may give
// way.)
std::vector<std::string> clipped_under(app::tk::Interp& t, const std::string& w) {
    std::vector<std::string> out;
    if (t.call({"winfo", "ismapped", w}) != "1") return out;
    const std::string cls = t.call({"winfo", "class", w});
    if (cls == "TLabel" || cls == "TButton" || cls == "Label" || cls == "Button") {
        const int width = std::stoi(t.call({"winfo", "width", w}));
        const int req = std::stoi(t.call({"winfo", "reqwidth", w}));
        if (width < req)
            out.push_back(w + " (" + std::to_string(width) + " of " + std::to_string(req) + " px)");
    }
    std::istringstream kids(t.call({"winfo", "children", w}));
    for (std::string k; kids >> k;)
        for (auto& c : clipped_under(t, k)) out.push_back(std::move(c));
    return out;
}

// How many of the chart's texts (values and channel labels, a row each) run into their
// neighbour or past the canvas's right edge.
int overlapping_chart_texts(app::tk::Interp& t, const std::string& canvas) {
    std::map<int, std::vector<std::pair<int, int>>> rows;  // y centre -> (x0, x1) of each text
    std::istringstream items(t.call({canvas, "find", "all"}));
    for (std::string id; items >> id;) {
        if (t.call({canvas, "type", id}) != "text") continue;
        std::istringstream box(t.call({canvas, "bbox", id}));
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        box >> x0 >> y0 >> x1 >> y1;
        rows[(y0 + y1) / 2].push_back({x0, x1});
    }
    const int width = std::stoi(t.call({"winfo", "width", canvas}));
    int bad = 0;
    for (auto& [y, texts] : rows) {
        std::sort(texts.begin(), texts.end());
        for (std::size_t i = 0; i < texts.size(); ++i)
            if ((i + 1 < texts.size() && texts[i].second > texts[i + 1].first) ||
                texts[i].second > width)
                ++bad;
    }
    EXPECT_EQ(rows.size(), 2u);  // the values and the channel labels
    return bad;
}

// At the window's own minimum size the side panel keeps its width (the steps column gives
// way), and nothing in the column or in any tab is clipped, nor do the chart's texts run into
// each other; the same at 1366 x 768.
TEST_F(GuiReadable, SidePanelKeepsItsWidthAtTheMinimumSize) {
    start_band();
    auto t = tcl();
    // The monitor's widest texts: a fast stream's rates.
    auto& panel = *app->data_panel;
    app->build_side_tab("mon");
    app->build_side_tab("cmd");
    t.set_var(panel.fps_var, "約 250 FPS");
    t.set_var(panel.rate_var, "(推定 / 受信 250 パケット/秒)");
    t.set_var(panel.key_rate_var, "筋変位センサ 250/秒   加速度 250/秒   クォータニオン 250/秒");
    {
        // A binary frame with three-digit muscle values for the chart.
        std::vector<std::uint8_t> frame(32, 0);
        frame[0] = 0xFB;
        for (int i = 2; i < 16; ++i) frame[i] = static_cast<std::uint8_t>(200 + i);
        const auto d = monitor::decode_notification(frame);
        std::lock_guard lk(panel.data->mu);
        panel.data->on_packet(d.merged, d.display, d.packets, protocol_now());
    }
    std::istringstream min(t.call({"wm", "minsize", "."}));
    std::string min_w, min_h;
    min >> min_w >> min_h;
    EXPECT_EQ(min_w + "x" + min_h, "1024x640");  // the screen is larger
    for (const auto& [size, name] : {std::pair{min_w + "x" + min_h, "minimum"},
                                     std::pair{std::string("1366x768"), "1366x768"}}) {
        SCOPED_TRACE(size);
        t.call({"wm", "geometry", ".", size});
        for (const std::string tab : {"log", "mon", "cmd"}) {
            app->show_side_tab(tab);
            ASSERT_TRUE(pump_until([&] {
                return t.call({"winfo", "width", "."}) + "x" + t.call({"winfo", "height", "."}) ==
                       size;
            }));
            t.call({"update"});
            EXPECT_GE(std::stoi(t.call({"winfo", "width", app->side_nb})), app::SIDE_MIN_W) << tab;
            const std::string left = ".o.left";
            EXPECT_LE(std::stoi(t.call({"winfo", "x", left})) +
                          std::stoi(t.call({"winfo", "width", left})),
                      std::stoi(t.call({"winfo", "x", app->side_nb})));
            EXPECT_EQ(clipped_under(t, "."), std::vector<std::string>{}) << tab;
            if (tab == "mon") {
                panel.update_view();
                EXPECT_EQ(overlapping_chart_texts(t, panel.canvas), 0) << tab;
            }
            shot_panel(tab, "side-panel-" + std::string(name) + "-" + tab + ".png");
        }
    }
}

}  // namespace readability_test
}  // namespace slm::test
