#pragma once
// The log's context menu: copy the selection, select all, and save the log to a file. Opens on
// a right click on the log; Ctrl+C and Ctrl+A do the same as its first two entries.
//
// Threads: UI thread only (the log widget's bindings and the menu's commands run there). The
// menu owns no widget of the layout: it is a menu of its own, shown over the log.
#include <filesystem>
#include <optional>
#include <string>

#include "app/services.hpp"

namespace slm::app {

class LogMenu {
  public:
    // On the log's text widget `log_txt` (read-only, -state disabled).
    LogMenu(Services& services, std::string log_txt);
    LogMenu(const LogMenu&) = delete;
    LogMenu& operator=(const LogMenu&) = delete;

  private:
    // Shows the menu at the pointer, "コピー" enabled when text is selected.
    void popup();
    // Puts the selected text on the clipboard (nothing when none is selected).
    void copy();
    void select_all();
    // Asks for a file and writes the log to it as shown; a failure says why in an error box.
    void save();

    Services& services_;
    std::string log_txt_;
    std::string log_menu_;  // the menu's path
};

// Writes `text` to `file` as it is (UTF-8 bytes, no conversion of line ends); the system's
// reason when it could not.
std::optional<std::string> write_text_file(const std::filesystem::path& file,
                                           const std::string& text);

}  // namespace slm::app
