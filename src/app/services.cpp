#include "app/services.hpp"

#include <algorithm>
#include <sstream>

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

void make_var_label(tk::Interp& tcl, const std::string& path, const std::string& var,
                    std::string_view init, std::string_view colour, const tk::Word& font) {
    tcl.set_var(var, init);
    tcl.call({"ttk::label", path, "-textvariable", var, "-foreground", colour, "-font", font,
              "-anchor", "w", "-justify", "left"});
    tcl.call({"pack", path, "-side", "top", "-fill", "x", "-pady", list({2, 0})});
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
    }
    std::istringstream kids(tcl.call({"winfo", "children", w}));
    for (std::string k; kids >> k;) fit_labels(tcl, k, room);
}

}  // namespace slm::app
