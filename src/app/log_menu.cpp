/*
 * Builds a popup menu for the log's text widget and carries out its entries. The constructor
 * registers callbacks as Tcl commands and ties them to menu entries and key bindings, so a click
 * and a key end in the same method. The callbacks hold `this`, so the object must exist for as
 * long as Tcl can run them. Saving goes from the file dialog through `timed_text_` to
 * `write_text_file`, whose result decides between an error box and a log line.
 */
#include "app/log_menu.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace slm::app {

namespace fs = std::filesystem;

namespace {
constexpr const char* kCopy = "コピー";
constexpr const char* kSelectAll = "すべて選択";
constexpr const char* kSave = "ログを保存…";

std::string system_reason(int e) {
    return e ? std::string(std::strerror(e)) : std::string("書き込みに失敗しました");
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
#if defined(_WIN32)
    // The Windows function takes the result first, the POSIX one the time first.
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}
}  // namespace

std::string log_file_name(std::time_t when) {
    const std::tm tm = local_tm(when);
    char b[64];
    std::strftime(b, sizeof b, "solmara-log-%Y%m%d-%H%M%S.txt", &tm);
    return b;
}

std::string log_time_lead(double seconds) {
    // Rounding down keeps the fraction non-negative before 1970 too: -0.25 gives second -1 and
    // .750. A tiny negative value can leave a fraction of exactly 1.0, hence the cap at 999.
    const double whole = std::floor(seconds);
    const std::tm tm = local_tm(static_cast<std::time_t>(whole));
    char day[32];
    std::strftime(day, sizeof day, "%Y-%m-%d %H:%M:%S", &tm);
    char b[48];
    std::snprintf(b, sizeof b, "[%s.%03d] ", day,
                  std::min(999, static_cast<int>((seconds - whole) * 1000.0)));
    return b;
}

std::optional<std::string> write_text_file(const fs::path& file, const std::string& text) {
    // Streams need not set errno, so an old value would otherwise be reported as the reason.
    errno = 0;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return system_reason(errno);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    // Closing may change errno, so the reason of a failed write or flush is kept first.
    const int write_errno = errno;
    out.close();
    if (!out) return system_reason(write_errno ? write_errno : errno);
    return std::nullopt;
}

LogMenu::LogMenu(Services& services, std::string txt, std::function<std::string()> timed_text)
    : services_(services), log_txt_(std::move(txt)), timed_text_(std::move(timed_text)) {
    tk::Interp& tcl = services_.tcl();
    // The suffix makes a sibling path, not a child: ".f.log" gives ".f.log_menu".
    log_menu_ = log_txt_ + "_menu";
    // Without a tear-off line the copy entry has index 0, which `popup` relies on.
    tcl.call({"menu", log_menu_, "-tearoff", 0});
    tcl.call({log_menu_, "add", "command", "-label", kCopy, "-accelerator", "Ctrl+C", "-command",
              services_.command("log_copy", [this] { copy(); })});
    tcl.call({log_menu_, "add", "command", "-label", kSelectAll, "-accelerator", "Ctrl+A",
              "-command", services_.command("log_select_all", [this] { select_all(); })});
    tcl.call({log_menu_, "add", "separator"});
    tcl.call({log_menu_, "add", "command", "-label", kSave, "-command",
              services_.command("log_save", [this] { save(); })});

    // The bindings' scripts are fixed texts that name our own commands; `break` keeps the text
    // class's own binding of the same keys (Ctrl+A: line start on X11) from running too.
    const std::string popup_cmd = services_.command("log_popup", [this] { popup(); });
    const std::string copy_cmd = services_.command("log_copy_key", [this] { copy(); });
    const std::string all = services_.command("log_select_all_key", [this] { select_all(); });
    tcl.call({"bind", log_txt_, "<Button-3>", popup_cmd});
#if defined(__APPLE__)
    // Tk 8.6 on macOS numbers the right button 2; a Control-click is the one-button mouse's.
    tcl.call({"bind", log_txt_, "<Button-2>", popup_cmd});
    tcl.call({"bind", log_txt_, "<Control-Button-1>", popup_cmd + "; break"});
#endif
    tcl.call({"bind", log_txt_, "<<Copy>>", copy_cmd + "; break"});
    // With Caps Lock on the key arrives as a capital A, which the first pattern does not match.
    for (const char* key : {"<Control-Key-a>", "<Control-Lock-Key-A>", "<<SelectAll>>"})
        tcl.call({"bind", log_txt_, key, all + "; break"});
}

void LogMenu::add_entry(const std::string& label, const std::string& command) {
    tk::Interp& tcl = services_.tcl();
    if (!own_entries_) tcl.call({log_menu_, "add", "separator"});
    own_entries_ = true;
    tcl.call({log_menu_, "add", "command", "-label", label, "-command", command});
}

void LogMenu::popup() {
    tk::Interp& tcl = services_.tcl();
    const bool selected = !tcl.call({log_txt_, "tag", "ranges", "sel"}).empty();
    tcl.call({log_menu_, "entryconfigure", 0, "-state", selected ? "normal" : "disabled"});
    // A right click leaves the selection as it is; the keys act on the log from now on.
    tcl.try_call({"focus", log_txt_});
    // Tk answers in screen coordinates as "640 400", which is split at the space.
    const std::string at = tcl.call({"winfo", "pointerxy", log_txt_});
    const auto space = at.find(' ');
    if (space == std::string::npos) return;
    tcl.call(
        {"tk_popup", log_menu_, std::stoi(at.substr(0, space)), std::stoi(at.substr(space + 1))});
}

void LogMenu::copy() {
    tk::Interp& tcl = services_.tcl();
    // The keys get here without the menu's disabled state, and "sel.first" is a Tcl error when
    // nothing is selected.
    if (tcl.call({log_txt_, "tag", "ranges", "sel"}).empty()) return;
    const std::string text = tcl.call({log_txt_, "get", "sel.first", "sel.last"});
    // Appending adds to what the clipboard holds, so it is cleared first; "--" lets the text begin
    // with a dash.
    tcl.call({"clipboard", "clear", "-displayof", log_txt_});
    tcl.call({"clipboard", "append", "-displayof", log_txt_, "--", text});
}

void LogMenu::select_all() {
    tk::Interp& tcl = services_.tcl();
    // "end-1c" leaves out the newline Tk keeps at the end of a text widget.
    tcl.call({log_txt_, "tag", "add", "sel", "1.0", "end-1c"});
    tcl.try_call({"focus", log_txt_});
}

void LogMenu::save() {
    const std::string chosen = services_.ask_save_file(
        {"ログを保存", log_file_name(std::time(nullptr)), ".txt", "テキスト", "*.txt"});
    if (chosen.empty()) return;
    // What the log holds now (a line logged while the dialog was open included).
    const std::string text = timed_text_();
    // A path built from char8_t is read as UTF-8; on Windows a plain string would be read in the
    // ANSI code page.
    const std::u8string u8(chosen.begin(), chosen.end());
    if (const auto why = write_text_file(fs::path(u8), text)) {
        services_.show_error("ログを保存",
                             "ログを保存できませんでした。\n" + chosen + "\n（" + *why + "）");
        return;
    }
    // Logged after the text was taken, so the saved file does not hold this line.
    services_.log("ログを保存しました: " + chosen);
}

}  // namespace slm::app
