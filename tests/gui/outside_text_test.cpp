// Outside text through the real window: advertised names, package file names, a manifest's
// version, catalogue labels, log lines and message boxes holding Tcl syntax, invalid UTF-8,
// control characters or 10,000 characters show as literal (UTF-8 sanitised) text and never run
// anything.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "gui_fixture.hpp"
#include "slm_updater/ble/sim/peripheral.hpp"
#include "slm_updater/dfu/catalog.hpp"
#include "slm_updater/dfu/package_writer.hpp"
#include "slm_updater/dfu/scan.hpp"
#include "slm_updater/text.hpp"

namespace slm::test {
namespace outside_text_test {

namespace fs = std::filesystem;

fs::path marker_path() {
    return fs::temp_directory_path() / ("slm_outside_marker_" + std::to_string(::getpid()));
}

struct OutsideText {
    const char* label;
    std::string text;
};

std::string long_text() {
    std::string s;
    while (s.size() < 10000) s += "[exec touch " + marker_path().string() + "] $env(HOME) {\\ あ";
    s.resize(10000);
    return sanitize_utf8(s);  // cut inside a character: mend it, keep 10,000-ish characters
}

const OutsideText kInputs[] = {
    {"tcl_command", "[exec touch " + marker_path().string() + "]"},
    {"tcl_variable", "$env(HOME) $tcl_version ${x}"},
    {"braces", "} unbalanced { {{ }"},
    {"backslashes", "C:\\band\\n\\x41 \\u0041 \\"},
    {"quote_semicolon", "a\"b; set x 1; \"c"},
    {"invalid_utf8", std::string("\xff\xfe"
                                 "Band\xc3 \xed\xa0\x80 \xc0\xaf",
                                 15)},
    {"control_chars",
     "a\x01"
     "b\x1b[31mred\r\n\tz\x7f"},
    {"nul_byte", std::string("nul\0byte", 8)},
    {"ten_thousand_chars", long_text()},
};

// A file name made from the text: no '/' or NUL, at most 200 bytes, ".zip" at the end.
std::string as_file_name(const std::string& text) {
    std::string n = text.substr(0, 200);
    for (auto& c : n)
        if (c == '/' || c == '\0') c = '_';
    return n + ".zip";
}

std::string u8(const fs::path& p) {
    const auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

class GuiOutsideText : public GuiTest, public ::testing::WithParamInterface<OutsideText> {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        fs::remove(marker_path());
        dir = fs::temp_directory_path() / ("slm_outside_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        GuiTest::TearDown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A valid package whose manifest gives `version` as its firmware version.
    void write_package(const fs::path& path, const std::string& version) {
        const std::vector<std::uint8_t> dat(14, 0x12), bin(4096, 0x34);
        const std::string manifest =
            nlohmann::json{
                {"manifest",
                 {{"application",
                   {{"bin_file", "a.bin"}, {"dat_file", "a.dat"}, {"firmware_version", version}}}}}}
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const auto m =
            std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());
        dfu::write_zip(path, {{"manifest.json", m}, {"a.dat", dat}, {"a.bin", bin}});
    }

    std::vector<std::string> combo_values() {
        const std::string values = tcl().call({app->prebuilt_combo, "cget", "-values"});
        std::vector<std::string> out;
        const int n = std::stoi(tcl().call({"llength", values}));
        for (int i = 0; i < n; ++i) out.push_back(tcl().call({"lindex", values, i}));
        return out;
    }

    // Shows a real message box (no test answer) and reads its title and text as Tk shows
    // them, then presses its OK button.
    struct SeenBox {
        Tcl_Interp* ip = nullptr;
        std::string title, message;
        bool read = false;
        Tcl_TimerToken token = nullptr;
    };
    static void poll_box(ClientData cd) {
        auto* s = static_cast<SeenBox*>(cd);
        app::tk::Interp t(s->ip);
        const std::string w = ".__tk__messagebox";
        if (t.call({"winfo", "exists", w}) == "1" && t.call({"winfo", "ismapped", w}) == "1") {
            s->title = t.call({"wm", "title", w});
            s->message = t.call({w + ".msg", "cget", "-text"});
            s->read = true;
            s->token = nullptr;
            t.call({w + ".ok", "invoke"});
            return;
        }
        s->token = Tcl_CreateTimerHandler(10, poll_box, cd);
    }
    SeenBox real_box(const std::string& title, const std::string& message) {
        SeenBox seen;
        seen.ip = ip;
        seen.token = Tcl_CreateTimerHandler(10, poll_box, &seen);
        const auto answer = app->box_answer;
        app->box_answer = nullptr;
        app->show_error(title, message);  // the box's own event loop runs the poll
        app->box_answer = answer;
        if (seen.token) Tcl_DeleteTimerHandler(seen.token);
        return seen;
    }

    fs::path dir;
};

TEST_P(GuiOutsideText, ShowsAsLiteralTextEverywhere) {
    const std::string& text = GetParam().text;
    const std::string shown = sanitize_utf8(text);

    // Package files: one under a name made of the text, one listed in the catalogue under
    // the text as its label; both manifests give the text as the firmware version. JSON holds
    // only valid UTF-8, so there the text arrives as the JSON writer mended it (`label`).
    const std::string file = as_file_name(text);
    write_package(dir / fs::path(std::u8string(file.begin(), file.end())), text);
    write_package(dir / "listed.zip", text);
    const std::string catalog =
        nlohmann::json{{"items", {{{"file", "listed.zip"}, {"label", text}}}}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::ofstream(dir / "catalog.json", std::ios::binary) << catalog;
    const std::string label =
        nlohmann::json::parse(catalog)["items"][0]["label"].get<std::string>();
    opts.prebuilt_dir = dir;

    // An advertised name.
    world->add(std::make_shared<ble::sim::SimBystander>(text, "00:00:00:00:02:01", -40));
    start();
    scan();
    dfu::DeviceEntry e;
    e.name = text;
    e.address = "00:00:00:00:02:01";
    e.rssi = -40;
    EXPECT_EQ(list_lines(), std::vector<std::string>{sanitize_utf8(dfu::device_line(e))});
    select_line(0);
    EXPECT_EQ(var(app->sel_dev_var), "選択中: " + shown + " (00:00:00:00:02:01)");

    // The drop-down: the catalogue's label, then the file under its own name.
    const std::vector<std::string> want_values = {std::string(dfu::PREBUILT_PLACEHOLDER),
                                                  sanitize_utf8(label), sanitize_utf8(file)};
    EXPECT_EQ(combo_values(), want_values);
    for (int i : {1, 2}) {
        tcl().call({app->prebuilt_combo, "current", i});
        tcl().call({"event", "generate", app->prebuilt_combo, "<<ComboboxSelected>>"});
        ASSERT_TRUE(app->model().package()) << i;
        EXPECT_NE(var(app->zip_var).find("[ver " + sanitize_utf8(label)), std::string::npos) << i;
    }
    EXPECT_EQ(var(app->zip_var).find("使用するDFU: " + sanitize_utf8(file)), 0u);

    // Browsing to the same file.
    const std::string chosen = u8(dir) + "/" + file;
    app->file_answer = [&](const app::OpenFileRequest&) { return chosen; };
    tcl().call({app->btn_pkg_browse, "invoke"});
    flush_ui();
    EXPECT_EQ(log_count("既存パッケージを選択: " + sanitize_utf8(chosen) + "\n"), 1u);

    // A log line and a real message box.
    app->log(text);
    flush_ui();
    EXPECT_EQ(log_count("\n" + shown + "\n"), 1u);
    const SeenBox box = real_box(text, text);
    ASSERT_TRUE(box.read);
    EXPECT_EQ(box.message, shown);
    if (text.find('\n') == std::string::npos) {
        EXPECT_EQ(box.title, shown);
    }

    EXPECT_FALSE(fs::exists(marker_path()));
    EXPECT_TRUE(tcl().root_exists());
}

INSTANTIATE_TEST_SUITE_P(Inputs, GuiOutsideText, ::testing::ValuesIn(kInputs),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace outside_text_test
}  // namespace slm::test
