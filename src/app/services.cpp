#include "app/services.hpp"

#include <algorithm>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "slm_updater/config.hpp"

namespace slm::app {

using tk::list;

void UiQueue::post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(fn));
}

std::optional<std::function<void()>> UiQueue::take() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    auto fn = std::move(q_.front());
    q_.pop_front();
    return fn;
}

std::string make_step_frame(tk::Interp& tcl, const std::string& column, const std::string& name,
                            std::string_view title) {
    const std::string f = column + "." + name;
    tcl.call({"ttk::labelframe", f, "-text", config::T(title), "-padding", list({8, 4})});
    tcl.call({"pack", f, "-side", "top", "-fill", "x", "-padx", 10, "-pady", 6});
    return f;
}

std::string make_step_row(tk::Interp& tcl, const std::string& frame) {
    const std::string row = frame + ".row";
    tcl.call({"ttk::frame", row});
    tcl.call({"pack", row, "-side", "top", "-fill", "x"});
    return row;
}

tk::Word ui_font() {
    return list({config::UI_FAMILY, config::UI_FONT_SIZE});
}

tk::Word ui_bold_font() {
    return list({config::UI_FAMILY, config::UI_FONT_SIZE, "bold"});
}

namespace {

// ---- line breaking ----

std::vector<std::string_view> code_points(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        n = std::min(n, s.size() - i);
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

bool one_of(std::string_view c, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), c) != set.end();
}
// Marks a line must not start with.
bool closing_mark(std::string_view c) {
    return one_of(c, {"。", "、", "，", "．", "）", ")",  "」", "』", "】", "〉", "》", "・",
                      "ー", "…",  "！", "？", "!",  "?",  ",",  ".",  ":",  "：", ";",  "っ",
                      "ゃ", "ゅ", "ょ", "ッ", "ャ", "ュ", "ョ", "ぁ", "ぃ", "ぅ", "ぇ", "ぉ"});
}
// Marks a line must not end with.
bool opening_mark(std::string_view c) {
    return one_of(c, {"（", "(", "「", "『", "【", "〈", "《", "["});
}
// Where a line may end after `c` (when the next character may start one).
bool breaks_after(std::string_view c) {
    return one_of(c, {" ", "。", "、", "，", "／", "/", "）", ")", "」", "』", "】", "→"});
}

std::string joined(const std::vector<std::string_view>& cps, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += cps[i];
    return out;
}

std::string trimmed_right(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

void break_paragraph(std::string_view par, int width,
                     const std::function<int(std::string_view)>& measure,
                     std::vector<std::string>& lines) {
    const auto cps = code_points(par);
    // Runs that stay together: each ends where a line may end.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t from = 0;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const bool last = i + 1 == cps.size();
        // A lead mark and its space ("⚠ ") go with the text after them.
        const bool lead_space = cps[i] == " " && i == 1;
        bool end = last || (breaks_after(cps[i]) && !lead_space && !closing_mark(cps[i + 1]));
        if (!last && opening_mark(cps[i + 1]) && !closing_mark(cps[i + 1])) end = true;
        if (!end) continue;
        runs.emplace_back(from, i + 1);
        from = i + 1;
    }
    const auto fits = [&](const std::string& t) { return measure(trimmed_right(t)) <= width; };
    std::size_t line_from = 0;  // the line so far: cps[line_from, line_to)
    std::size_t line_to = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const auto [a, b] = runs[r];
        if (fits(joined(cps, line_from, b))) {
            line_to = b;
            continue;
        }
        if (line_to > line_from) {
            lines.push_back(trimmed_right(joined(cps, line_from, line_to)));
            line_from = a;
            while (line_from < b && cps[line_from] == " ") ++line_from;
        }
        // A run wider than the line: broken between characters.
        while (!fits(joined(cps, line_from, b))) {
            std::size_t n = line_from + 1;  // at least one character a line
            while (n < b && fits(joined(cps, line_from, n + 1))) ++n;
            while (n > line_from + 1 && n < b && closing_mark(cps[n])) --n;
            while (n > line_from + 1 && opening_mark(cps[n - 1])) --n;
            // The paragraph's last run leaves no stub of one or two characters.
            if (r + 1 == runs.size() && b - n < 3 && n - line_from > 3) n = b - 3;
            while (n > line_from + 1 && n < b && closing_mark(cps[n])) --n;
            lines.push_back(trimmed_right(joined(cps, line_from, n)));
            line_from = n;
        }
        line_to = b;
    }
    lines.push_back(trimmed_right(joined(cps, line_from, std::max(line_from, line_to))));
}

}  // namespace

std::string break_lines(std::string_view text, int width,
                        const std::function<int(std::string_view)>& measure) {
    if (width <= 0) return std::string(text);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view par = text.substr(start, end - start);
        if (par.empty() || measure(par) <= width)
            lines.emplace_back(par);
        else
            break_paragraph(par, width, measure, lines);
        start = end + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

namespace {

// The labels the window breaks itself: per label path, the variable it shows, the text whose
// lines it keeps, and the width it was last fitted to.
const char* const kWrapSource = "::slm_app_wrap_src";
const char* const kWrapReserve = "::slm_app_wrap_reserve";
const char* const kWrapWidth = "::slm_app_wrap_width";

std::string element(const char* array, const std::string& path) {
    return std::string(array) + "(" + path + ")";
}

bool has_element(const tk::Interp& tcl, const char* array, const std::string& path) {
    return tcl.call({"info", "exists", element(array, path)}) == "1";
}

// Shows the label's text broken at its fitted width (unbroken before its first fit).
void rewrap_label(const tk::Interp& tcl, const std::string& path) {
    const std::string text = tcl.get_var(tcl.get_var(element(kWrapSource, path)));
    const int width =
        has_element(tcl, kWrapWidth, path) ? std::stoi(tcl.get_var(element(kWrapWidth, path))) : 0;
    std::string font = tcl.call({path, "cget", "-font"});
    if (font.empty()) font = "TkDefaultFont";
    const auto measure = [&](std::string_view t) {
        return std::stoi(tcl.call({"font", "measure", font, "-displayof", path, t}));
    };
    std::string shown = break_lines(text, width, measure);
    if (has_element(tcl, kWrapReserve, path)) {
        const std::string reserve =
            break_lines(tcl.get_var(element(kWrapReserve, path)), width, measure);
        const auto lines = [](const std::string& t) {
            return std::count(t.begin(), t.end(), '\n');
        };
        for (auto n = lines(shown); n < lines(reserve); ++n) shown += "\n";
    }
    tcl.set_var(tcl.call({path, "cget", "-textvariable"}), shown);
}

}  // namespace

void make_var_label(Services& services, const std::string& path, const std::string& var,
                    std::string_view init, std::string_view colour, const tk::Word& font,
                    std::string_view reserve) {
    tk::Interp& tcl = services.tcl();
    tcl.set_var(var, init);
    tcl.set_var(var + "_shown", init);
    tcl.call({"ttk::label", path, "-textvariable", var + "_shown", "-foreground", colour, "-font",
              font, "-anchor", "w", "-justify", "left"});
    tcl.call({"pack", path, "-side", "top", "-fill", "x", "-pady", list({2, 0})});
    tcl.set_var(element(kWrapSource, path), var);
    if (!reserve.empty()) tcl.set_var(element(kWrapReserve, path), reserve);
    // Every new text is shown broken at once, before Tk lays the label out again.
    const std::string rewrap =
        services.command("rewrap" + path, [&tcl, path] { rewrap_label(tcl, path); });
    tcl.call({"trace", "add", "variable", var, "write", rewrap});
    rewrap_label(tcl, path);
}

std::string shown_variable(const tk::Interp& tcl, const std::string& label) {
    return has_element(tcl, kWrapSource, label) ? tcl.get_var(element(kWrapSource, label))
                                                : tcl.call({label, "cget", "-textvariable"});
}

namespace {

// A label's width beyond its text's (its padding and border, both sides), with some margin.
constexpr int kLabelPadding = 4;

bool label_fills_width(tk::Interp& tcl, const std::string& w) {
    try {
        const std::string info = tcl.call({"pack", "info", w});
        return info.find("-fill x") != std::string::npos ||
               info.find("-fill both") != std::string::npos;
    } catch (const tk::TclError&) {
        return false;  // not packed
    }
}

}  // namespace

void wrap_at_own_width(tk::Interp& tcl, const std::string& label) {
    // A constant script: the widget path and width come from Tk's substitution.
    tcl.call({"proc", "::slm_app_wrap_at_width", "w width",
              "if {$width > " + std::to_string(kLabelPadding) +
                  "} {$w configure -wraplength [expr "
                  "{$width - " +
                  std::to_string(kLabelPadding) + "}]}"});
    tcl.call({"bind", label, "<Configure>", "::slm_app_wrap_at_width %W %w"});
}

void fit_labels(tk::Interp& tcl, const std::string& w, int room) {
    // A label is sized before it is mapped (that is when its <Configure> comes): one that was
    // never laid out is 1 px wide.
    const int width = std::stoi(tcl.call({"winfo", "width", w}));
    if (width > 1 && tcl.call({"winfo", "class", w}) == "TLabel" && label_fills_width(tcl, w)) {
        // Wrapped at the room it has: a text that fits is not wrapped at all, so no text is
        // measured (a long one would cost every fit dearly).
        const int want = std::max(width + room - kLabelPadding, 1);
        const std::string now = tcl.call({w, "cget", "-wraplength"});
        if ((now.empty() ? 0 : std::stoi(tcl.call({"winfo", "pixels", w, now}))) != want)
            tcl.call({w, "configure", "-wraplength", want});
        if (has_element(tcl, kWrapSource, w) &&
            (!has_element(tcl, kWrapWidth, w) ||
             std::stoi(tcl.get_var(element(kWrapWidth, w))) != want)) {
            tcl.set_var(element(kWrapWidth, w), std::to_string(want));
            rewrap_label(tcl, w);
        }
    }
    std::istringstream kids(tcl.call({"winfo", "children", w}));
    for (std::string k; kids >> k;) fit_labels(tcl, k, room);
}

}  // namespace slm::app
