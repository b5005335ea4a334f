#pragma once
// The log's context menu: copy the selection, select all, and save the log to a file. Opens on
// a right click on the log; Ctrl+C and Ctrl+A do the same as its first two entries.
//
// Threads: UI thread only (the log widget's bindings and the menu's commands run there). The
// menu owns no widget of the layout: it is a menu of its own, shown over the log.
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/services.hpp"

namespace slm::app {

class LogMenu {
  public:
    // On the log's text widget `log_txt` (read-only, -state disabled). `timed_text` gives what
    // a saved log holds: every line the log shows, with the time it was logged.
    LogMenu(Services& services, std::string log_txt, std::function<std::string()> timed_text);
    LogMenu(const LogMenu&) = delete;
    LogMenu& operator=(const LogMenu&) = delete;

    // An entry of the window's own after the log's entries (a separator first, once).
    void add_entry(const std::string& label, const std::string& command);

  private:
    // Shows the menu at the pointer, "コピー" enabled when text is selected.
    void popup();
    // Puts the selected text on the clipboard (nothing when none is selected).
    void copy();
    void select_all();
    // Asks for a file (named after the date and time) and writes the log with its times to
    // it; the log says where, a failure says why in an error box.
    void save();

    Services& services_;
    std::string log_txt_;
    std::function<std::string()> timed_text_;
    std::string log_menu_;  // the menu's path
    bool own_entries_ = false;
};

// "solmara-log-20270105-043512.txt": the name a save proposes for the local time `when`.
std::string log_file_name(std::time_t when);
// "[2027-01-05 04:35:12.345] ": the lead of a saved line logged at `seconds` (since the epoch),
// local time.
std::string log_time_lead(double seconds);

// Writes `text` to `file` as it is (UTF-8 bytes, no conversion of line ends); the system's
// reason when it could not.
std::optional<std::string> write_text_file(const std::filesystem::path& file,
                                           const std::string& text);

}  // namespace slm::app
