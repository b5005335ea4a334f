// solmara-cli in-process: help and usage errors of every registered command, the JSON that
// scripts read, and the bash completion generated from the parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/temp_dir.hpp"
#include "cli/commands.hpp"
#include "cli/live.hpp"
#include "line_world.hpp"
#include "slm_updater/ble/central.hpp"
#include "slm_updater/config.hpp"
#include "slm_updater/dfu/recovery_hint.hpp"
#include "slm_updater/monitor/decode.hpp"

namespace cli_test {

using nlohmann::json;
using slm::testing::TempDir;

struct Result {
    int status;
    std::string out, err;
};

Result cli(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = slm::cli::run(args, out, err);
    return {status, out.str(), err.str()};
}

std::vector<json> json_lines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

std::set<std::string> keys(const json& j) {
    std::set<std::string> k;
    for (const auto& [key, value] : j.items()) k.insert(key);
    return k;
}

std::vector<std::string> subcommands() {
    std::ostringstream out, err;
    slm::cli::Context ctx(out, err);
    auto app = slm::cli::make_app(ctx);
    std::vector<std::string> names;
    for (const CLI::App* s : app->get_subcommands([](const CLI::App*) { return true; }))
        names.push_back(s->get_name());
    return names;
}

const std::string kDemo = SLM_DEMO_PACKAGE_DIR;
const std::string kLargest = kDemo + "/solmara_v2.4.0_binary100.zip";
const std::string kBroken = std::string(SLM_FIXTURES_DIR) + "/packages/not_a_zip.zip";

// Exit status 2 with one line on what was wrong, then the usage of the command.
void expect_usage_error(const Result& r, const std::string& what, const std::string& usage,
                        const std::string& args) {
    SCOPED_TRACE(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const auto eol = r.err.find('\n');
    ASSERT_NE(eol, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(0, eol).find(what), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nUsage: " + usage + " "), std::string::npos) << r.err;
}

TEST(Cli, EveryCommandHasHelpAndRefusesUnknownOptions) {
    const auto names = subcommands();
    for (const char* required : {"scan", "check", "flash"})
        EXPECT_NE(std::find(names.begin(), names.end(), required), names.end()) << required;
    for (const auto& name : names) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{name, "--help"}, {"--help", name}, {name, "-h"}}) {
            const Result r = cli(args);
            SCOPED_TRACE(args[0] + " " + args[1]);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find("Usage: solmara-cli " + name + " "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("--json"), std::string::npos) << "global options not named";
        }
        expect_usage_error(cli({name, "--no-such-option"}), "--no-such-option",
                           "solmara-cli " + name, name + " --no-such-option");
    }
    const Result top = cli({"--help"});
    EXPECT_EQ(top.status, 0);
    for (const auto& name : names) EXPECT_NE(top.out.find("  " + name + " "), std::string::npos);
}

TEST(Cli, VersionIsTheProgramsVersion) {
    const Result r = cli({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "solmara-cli 1.14\n");
    EXPECT_EQ(r.err, "");
}

TEST(Cli, UsageErrorsNameTheMistakeThenTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string what, usage;
    };
    const std::vector<Case> cases = {
        {{}, "A subcommand is required", "solmara-cli"},
        {{"bogus"}, "unknown command: bogus", "solmara-cli"},
        {{"--bogus", "check", kLargest}, "--bogus", "solmara-cli check"},
        {{"scan", "--seconds", "-1"},
         "--seconds: needs a positive number, not -1",
         "solmara-cli scan"},
        {{"scan", "--seconds", "soon"},
         "--seconds: needs a positive number, not soon",
         "solmara-cli scan"},
        {{"scan", "--seconds", "inf"}, "needs a positive number", "solmara-cli scan"},
        {{"scan", "extra"}, "extra", "solmara-cli scan"},
        {{"check"}, "PACKAGE is required", "solmara-cli check"},
        {{"check", kLargest, kLargest}, "not expected", "solmara-cli check"},
        {{"flash"}, "PACKAGE is required", "solmara-cli flash"},
        {{"flash", kLargest, "--device"}, "--device", "solmara-cli flash"},
        {{"flash", kLargest, "--prn", "-1"},
         "--prn: Value -1 not in range 0 to 255",
         "solmara-cli flash"},
        {{"flash", kLargest, "--prn", "256"},
         "--prn: Value 256 not in range 0 to 255",
         "solmara-cli flash"},
        {{"flash", kLargest, "--prn", "eight"}, "--prn: Value eight", "solmara-cli flash"},
        {{"flash", kLargest, "--mtu", "22"},
         "--mtu: Value 22 not in range 23 to 247",
         "solmara-cli flash"},
        {{"flash", kLargest, "--mtu", "248"},
         "--mtu: Value 248 not in range 23 to 247",
         "solmara-cli flash"},
        {{"--simulate", "--time-scale", "0", "scan"},
         "--time-scale: needs a positive number",
         "solmara-cli scan"},
        {{"--time-scale", "0.01", "flash", kLargest},
         "--time-scale only applies to the simulated band (--simulate)",
         "solmara-cli flash"},
        {{"scan", "--sim-config", "world.json"},
         "--sim-config only applies to the simulated band (--simulate)",
         "solmara-cli scan"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        expect_usage_error(cli(c.args), c.what, c.usage, line);
    }
}

TEST(Cli, GlobalOptionsStandBeforeOrAfterTheCommand) {
    const Result before = cli({"--json", "check", kLargest});
    const Result after = cli({"check", kLargest, "--json"});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.out, after.out);
    EXPECT_EQ(json::parse(before.out)["type"], "check");
}

TEST(CliJson, ScanListsDevicesWithNullForNoName) {
    const Result r =
        cli({"scan", "--simulate", "--time-scale", "0.01", "--seconds", "1", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = json_lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    int unnamed = 0;
    for (const auto& j : lines) {
        EXPECT_EQ(keys(j),
                  (std::set<std::string>{"type", "name", "address", "rssi", "is_dfu", "held"}));
        EXPECT_EQ(j["held"], false);
        EXPECT_EQ(j["type"], "device");
        EXPECT_TRUE(j["name"].is_string() || j["name"].is_null()) << j;
        EXPECT_TRUE(j["rssi"].is_number_integer() || j["rssi"].is_null()) << j;
        EXPECT_TRUE(j["is_dfu"].is_boolean());
        if (j["name"].is_null()) ++unnamed;
    }
    EXPECT_EQ(unnamed, 1) << r.out;  // the text form still says "(no name)"
    EXPECT_NE(
        cli({"scan", "--simulate", "--time-scale", "0.01", "--seconds", "1"}).out.find("(no name)"),
        std::string::npos);
}

TEST(CliJson, CheckReportsValidityAndNumbersAsNumbers) {
    const Result good = cli({"check", kLargest, "--json"});
    EXPECT_EQ(good.status, 0);
    const json j = json::parse(good.out);
    EXPECT_EQ(keys(j), (std::set<std::string>{"type", "ok", "message", "info"}));
    EXPECT_EQ(j["type"], "check");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["info"]["bin_bytes"], 204800);
    EXPECT_TRUE(j["info"]["dat_bytes"].is_number_unsigned());
    EXPECT_EQ(j["info"]["firmware_version"], "2.4.0");

    const Result bad = cli({"--json", "check", kBroken});
    EXPECT_EQ(bad.status, 1);
    const json b = json::parse(bad.out);
    EXPECT_EQ(b["type"], "check");
    EXPECT_EQ(b["ok"], false);
    EXPECT_FALSE(b["message"].get<std::string>().empty());
}

TEST(Cli, FlashRefusesAPackageThatFailsItsCheckBeforeScanning) {
    for (const std::string& pkg : {kBroken, std::string("/nonexistent/solmara.zip")}) {
        SCOPED_TRACE(pkg);
        const Result r = cli({"--simulate", "--time-scale", "0.001", "flash", pkg});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");  // no device line: nothing was scanned
        EXPECT_EQ(r.err.rfind("❌ DfuError: パッケージ検証NG: ", 0), 0u) << r.err;
    }
    const Result j = cli({"--simulate", "--json", "flash", kBroken});
    EXPECT_EQ(j.status, 1);
    const json e = json::parse(j.out);
    EXPECT_EQ(e["event"], "result");
    EXPECT_EQ(e["ok"], false);
    EXPECT_EQ(e["kind"], "DfuError");
    EXPECT_FALSE(e["hint"].get<std::string>().empty());
}

// Every command's failure roads: with --json one object on standard output whose hint is the
// one its facts call for (a missing file is not a refused package, a station fault points to
// doctor); as text a "❌" line and that hint on standard error. No CLI text names the window's
// numbered steps.
TEST(CliJson, EveryFailureIsOneObjectWithTheHintItsFactsCallFor) {
    using slm::dfu::Advice;
    TempDir dir;
    auto world = [&](const std::string& name, const std::string& text) {
        const auto path = (dir.path() / name).string();
        std::ofstream(path) << text;
        return path;
    };
    const std::string off = world("off.json", R"({"adapter":{"adapter_off":true}})");
    const std::string waiting = world(
        "waiting.json", R"({"band":{"address":"C0:11:22:33:44:55","start_in_bootloader":true}})");
    const std::string empty =
        world("empty.json", R"({"band":{"reach":{"hci0":null,"hci1":null}}})");
    const std::string other_hw = world("hw51.json", R"({"bootloader":{"hw_version":51}})");
    const std::string old_fw =
        world("old.json", R"({"band":{"installed":{"version":"1.9.0","knows_power_off":false}}})");
    const std::string missing = (dir.path() / "missing.zip").string();
    const std::string no_dir = (dir.path() / "no" / "such" / "file").string();
    const std::string stranger = "AA:BB:CC:DD:EE:FF";
    const std::vector<std::string> sim = {"--simulate", "--time-scale", "0.001"};
    struct Case {
        std::vector<std::string> args;  // after the simulated world's options
        std::string world;              // --sim-config, or empty
        std::string type;               // "type", or for flash its "result" event
        std::string kind;               // "" for a failure that raised no error
        std::string hint;
        std::string device, file;  // what the object names ("" for null)
    };
    auto H = [](Advice a) { return slm::dfu::cli_hint(a); };
    const std::string echo_hint =
        "このバンドのファームウェアは終了コマンド (+off) に対応していません。電源は手で切るか、"
        "solmara-cli flash で新しいファームウェアを書き込んでください。";
    const std::string band = "C4:7A:1E:05:22:0A", boot = "C0:11:22:33:44:55";
    const std::vector<Case> cases = {
        {{"scan", "--adapter", "hci7"}, "", "scan", "BleError", H(Advice::adapter_unknown), "", ""},
        {{"scan", "--seconds", "0.5"}, off, "scan", "BleError", H(Advice::station), "", ""},
        {{"check", missing}, "", "check", "DfuError", H(Advice::file), "", missing},
        {{"check", kBroken}, "", "check", "DfuError", H(Advice::package_invalid), "", kBroken},
        {{"check", dir.path().string()},
         "",
         "check",
         "DfuError",
         H(Advice::file),
         "",
         dir.path().string()},
        {{"flash", missing}, "", "result", "DfuError", H(Advice::file), "", missing},
        {{"flash", kBroken, "--device", stranger},
         "",
         "result",
         "DfuError",
         H(Advice::package_invalid),
         stranger,
         kBroken},
        {{"flash", kLargest, "--report", no_dir},
         "",
         "result",
         "RuntimeError",
         H(Advice::file),
         "",
         no_dir},
        {{"flash", kLargest, "--adapter", "hci7"},
         "",
         "result",
         "BleError",
         H(Advice::adapter_unknown),
         "",
         ""},
        {{"flash", kLargest, "--seconds", "0.5"},
         empty,
         "result",
         "BleError",
         H(Advice::not_found),
         "",
         ""},
        {{"flash", kLargest, "--device", stranger, "--seconds", "0.5"},
         "",
         "result",
         "BleError",
         H(Advice::not_found),
         stranger,
         ""},
        {{"flash", kLargest, "--seconds", "0.5"},
         off,
         "result",
         "BleError",
         H(Advice::station),
         "",
         ""},
        {{"flash", kLargest}, other_hw, "result", "DfuError", H(Advice::refused_by_band), band, ""},
        {{"send", "vib", "on", "--device", stranger, "--seconds", "0.5"},
         "",
         "send",
         "BleError",
         H(Advice::not_found),
         stranger,
         ""},
        {{"send", "vib", "on", "--device", boot},
         waiting,
         "send",
         "BleError",
         H(Advice::in_bootloader),
         boot,
         ""},
        {{"send", "rate", "20", "--seconds", "0.5"},
         off,
         "send",
         "BleError",
         H(Advice::station),
         "",
         ""},
        {{"power-off", "--device", stranger, "--seconds", "0.5"},
         "",
         "power-off",
         "BleError",
         H(Advice::not_found),
         stranger,
         ""},
        {{"power-off"}, old_fw, "power-off", "", echo_hint, band, ""},
        {{"monitor", "--output", no_dir},
         "",
         "monitor",
         "SystemError",
         H(Advice::file),
         "",
         no_dir},
        {{"monitor", "--device", stranger, "--seconds", "1"},
         "",
         "monitor",
         "BleError",
         H(Advice::not_found),
         stranger,
         ""},
        {{"monitor", "--seconds", "1"}, off, "monitor", "BleError", H(Advice::station), "", ""},
        {{"monitor", "--seconds", "1", "--output", "/dev/full"},
         "",
         "monitor",
         "SystemError",
         "出力先の空き容量、書き込み権限とファイルサイズの上限 (ulimit -f) を確かめてから、"
         "同じコマンドをもう一度実行してください。",
         band,
         "/dev/full"},
        {{"report", missing}, "", "report", "RuntimeError", H(Advice::file), "", missing},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = sim;
        if (!c.world.empty()) args.insert(args.end(), {"--sim-config", c.world});
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string trace;
        for (const auto& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        const std::string& hint = c.hint;

        auto with_json = args;
        with_json.push_back("--json");
        const Result r = cli(with_json);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::vector<json> failed;
        for (const auto& j : json_lines(r.out))
            if (j.value("ok", true) == false) failed.push_back(j);
        ASSERT_EQ(failed.size(), 1u) << r.out;
        const json& f = failed.front();
        if (c.type == "result") {
            EXPECT_EQ(f["event"], "result") << f;
            EXPECT_EQ(f["address"], c.device.empty() ? json() : json(c.device)) << f;
            EXPECT_EQ(f["reason"],
                      f["kind"].get<std::string>() + ": " + f["message"].get<std::string>());
        } else {
            EXPECT_EQ(f["type"], c.type) << f;
            if (c.device.empty())
                EXPECT_TRUE(f["device"].is_null()) << f;
            else
                EXPECT_EQ(f["device"]["address"], c.device) << f;
        }
        EXPECT_EQ(f["kind"], c.kind.empty() ? json() : json(c.kind)) << f;
        EXPECT_FALSE(f["message"].get<std::string>().empty()) << f;
        EXPECT_EQ(f["hint"], hint) << f;
        EXPECT_EQ(f["file"], c.file.empty() ? json() : json(c.file)) << f;

        const Result text = cli(args);
        EXPECT_EQ(text.status, 1);
        const std::string all = text.out + text.err;
        EXPECT_NE(all.find("\n" + hint + "\n"), std::string::npos) << all;
        EXPECT_TRUE(all.find("❌ ") != std::string::npos || all.find("⚠ ") != std::string::npos)
            << all;
        for (const char* step : {"①", "②", "③", "④", "⑤", "『スキャン』"})
            EXPECT_EQ(all.find(step), std::string::npos) << step << " in: " << all;
    }
}

// A package the band's bootloader refuses: the failure and the line's record give the hint to
// choose another package, and where the band stands.
TEST(Cli, PackageTheBootloaderRefusesGetsThePackageHint) {
    TempDir dir;
    const auto config = dir.path() / "other_hardware.json";
    std::ofstream(config) << R"({"bootloader": {"hw_version": 51}})";
    const auto record = dir.path() / "line.jsonl";
    const std::string hint = slm::dfu::cli_hint(slm::dfu::Advice::refused_by_band);
    const Result r = cli({"--simulate", "--sim-config", config.string(), "--time-scale", "0.001",
                          "flash", kLargest, "--report", record.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ext=0x06"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n" + hint + "\n"), std::string::npos) << r.err;
    std::ifstream in(record);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const json rec = json::parse(line);
    EXPECT_EQ(rec["result"], "failed");
    EXPECT_EQ(rec["hint"], hint);
}

// A bootloader-only package whose bootloader the band runs already: passed over with a log line,
// exit 0, and the record says written with the image already on the band.
TEST(Cli, ALoneBootloaderTheBandRunsIsPassedOver) {
    TempDir dir;
    const auto config = dir.path() / "bootloader_3.json";
    std::ofstream(config) << R"({"bootloader": {"bootloader_version": 3}})";
    const auto record = dir.path() / "line.jsonl";
    const Result r =
        cli({"--simulate", "--sim-config", config.string(), "--time-scale", "0.001", "flash",
             std::string(SLM_TEST_PACKAGE_DIR) + "/solmara_bootloader_only.zip", "--device",
             "C4:7A:1E:05:22:0A", "--report", record.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("BL は受け付けられませんでした (FW_VERSION_FAILURE: "), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("❌"), std::string::npos) << r.err;
    std::ifstream in(record);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const json rec = json::parse(line);
    EXPECT_EQ(rec["result"], "written");
    const std::string images = rec["images"];
    EXPECT_TRUE(images.starts_with("bootloader 3 ")) << images;
    EXPECT_TRUE(images.ends_with(" (already on the band)")) << images;
    EXPECT_EQ(rec["system"], "");
}

// The adapter switched off in the middle of a flash: the ❌ line names it, the hint says to
// switch it on and check it with doctor, and the line's record says the same.
TEST(Cli, AnAdapterSwitchedOffMidFlashIsNamed) {
    TempDir dir;
    const auto config = dir.path() / "off_mid_flash.json";
    std::ofstream(config) << R"({"adapter": {"off_after_bytes": 20000}})";
    const auto record = dir.path() / "line.jsonl";
    const std::string hint = slm::dfu::cli_hint(slm::dfu::Advice::adapter_off);
    const std::string reason =
        "BleError: " + slm::ble::adapter_off_message("hci0") + ": デバイスとの接続が切れました";
    const Result r =
        cli({"--simulate", "--sim-config", config.string(), "--time-scale", "0.001", "flash",
             kLargest, "--device", "C4:7A:1E:05:22:0A", "--report", record.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("❌ " + reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n" + hint + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("再接続して続行"), std::string::npos) << r.out;
    std::ifstream in(record);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const json rec = json::parse(line);
    EXPECT_EQ(rec["result"], "failed");
    EXPECT_TRUE(rec["reason"].get<std::string>().starts_with(reason)) << rec.dump();
    EXPECT_EQ(rec["hint"], hint);
}

// A package of a SoftDevice and bootloader and an application: the progress counts the whole
// package, and names the image being written.
TEST(CliJson, ProgressCoversEveryImageOfThePackage) {
    const std::string pkg = std::string(SLM_TEST_PACKAGE_DIR) + "/solmara_sd_bl_v3.0.0.zip";
    const Result r = cli({"--simulate", "--time-scale", "0.001", "flash", pkg, "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<json> progress;
    for (const auto& j : json_lines(r.out))
        if (j["event"] == "progress") progress.push_back(j);
    ASSERT_FALSE(progress.empty());
    std::size_t last_bytes = 0;
    std::set<std::size_t> indexes;
    for (const auto& j : progress) {
        EXPECT_EQ(j["total"], 24576u + 24576u) << j;
        EXPECT_GE(j["bytes"].get<std::size_t>(), last_bytes) << j;
        last_bytes = j["bytes"];
        const auto& img = j["image"];
        EXPECT_EQ(img["count"], 2) << j;
        EXPECT_EQ(img["kind"], img["index"] == 1 ? "softdevice_bootloader" : "application") << j;
        EXPECT_EQ(img["total"], 24576u) << j;
        EXPECT_EQ(j["bytes"].get<std::size_t>(),
                  img["bytes"].get<std::size_t>() + (img["index"] == 2 ? 24576u : 0u))
            << j;
        indexes.insert(img["index"].get<std::size_t>());
        if (j["bytes_per_s"].is_number()) {
            EXPECT_GT(j["bytes_per_s"].get<double>(), 0.0) << j;
        }
    }
    EXPECT_EQ(indexes, (std::set<std::size_t>{1, 2}));
    EXPECT_EQ(progress.back()["bytes"], 49152u);
}

TEST(CliJson, FlashEmitsTypedEventsEndingInAResult) {
    const Result r = cli({"--simulate", "--time-scale", "0.001", "flash", kLargest, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = json_lines(r.out);
    ASSERT_FALSE(lines.empty());
    const std::map<std::string, std::set<std::string>> event_keys = {
        {"log", {"event", "address", "text"}},
        {"progress",
         {"event", "address", "fraction", "bytes", "total", "bytes_per_s", "eta_s", "image"}},
        {"device", {"event", "name", "address", "rssi", "is_dfu"}},
        {"result", {"event", "address", "ok", "seconds", "resumes"}}};
    std::set<std::string> seen;
    std::vector<json> progress;
    std::size_t timed = 0;
    for (const auto& j : lines) {
        const std::string event = j.at("event");
        seen.insert(event);
        ASSERT_TRUE(event_keys.contains(event)) << j;
        EXPECT_EQ(keys(j), event_keys.at(event)) << j;
        if (event == "progress") {
            EXPECT_TRUE(j["fraction"].is_number()) << j;
            EXPECT_GE(j["fraction"].get<double>(), 0.0);
            EXPECT_LE(j["fraction"].get<double>(), 1.0);
            progress.push_back(j);
        }
    }
    // Bytes of the image as the fraction gives them; the speed (known from the second object
    // on) and the time left in protocol time, however fast the simulated world runs.
    ASSERT_GE(progress.size(), 3u);
    const auto total = cli({"check", kLargest, "--json"});
    const std::size_t image = json::parse(total.out)["info"]["bin_bytes"];
    for (const auto& j : progress) {
        EXPECT_EQ(j["total"], image) << j;
        EXPECT_NEAR(j["bytes"].get<double>(), j["fraction"].get<double>() * image, 0.5) << j;
        if (j["bytes_per_s"].is_null()) continue;
        ++timed;
        // Protocol time: the simulated link's speed (tens of KB/s), not a thousand times that
        // as the wall clock of this time scale would give; a stall only makes it slower.
        const double rate = j["bytes_per_s"];
        EXPECT_GT(rate, 0.0) << j;
        EXPECT_LT(rate, 1e6) << j;
        ASSERT_TRUE(j["eta_s"].is_number()) << j;
        const double left = image - j["bytes"].get<double>();
        EXPECT_NEAR(j["eta_s"].get<double>(), left / rate, 0.06 + left / rate * 1e-3) << j;
    }
    EXPECT_GE(timed, progress.size() - 2);
    EXPECT_EQ(progress.back()["bytes"], image);
    EXPECT_EQ(progress.back()["eta_s"], 0.0);
    EXPECT_EQ(seen.size(), event_keys.size());
    EXPECT_EQ(lines.back()["event"], "result");
    EXPECT_EQ(lines.back()["ok"], true);

    // Without an adapter the flash fails with the reason and a hint as keys of the result.
    const Result failed = cli({"flash", kLargest, "--json"});
    EXPECT_EQ(failed.status, 1);
    const json last = json_lines(failed.out).back();
    EXPECT_EQ(keys(last), (std::set<std::string>{"event", "address", "ok", "kind", "message",
                                                 "reason", "hint", "file"}));
    EXPECT_EQ(last["ok"], false);
}

// --prn and --mtu reach the engine: its first line of the procedure names the packet size and
// the receipt interval it uses; --mtu never raises the link's MTU.
TEST(CliJson, FlashTakesTheReceiptIntervalAndTheLargestMtu) {
    const std::string small = kDemo + "/solmara_v1.9.0_legacy.zip";
    TempDir dir;
    const auto mtu23 = dir.path() / "mtu23.json";
    std::ofstream(mtu23) << R"({"link": {"mtu": 23}})";
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{}, "MTU=247 → パケット 244 bytes/回 / PRN=8"},
        {{"--prn", "0", "--mtu", "23"}, "MTU=23 → パケット 20 bytes/回 / PRN=0"},
        {{"--prn", "255", "--mtu", "247"}, "MTU=247 → パケット 244 bytes/回 / PRN=255"},
        {{"--mtu", "100", "--prn", "1"}, "MTU=100 → パケット 97 bytes/回 / PRN=1"},
        {{"--sim-config", mtu23.string(), "--mtu", "247"}, "MTU=23 → パケット 20 bytes/回 / PRN=8"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--simulate", "--time-scale", "0.001",
                                         "--json",     "flash",        small};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.line);
        const Result r = cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> mtu_lines;
        for (const auto& j : json_lines(r.out))
            if (j["event"] == "log" && j["text"].get<std::string>().starts_with("MTU="))
                mtu_lines.push_back(j["text"]);
        EXPECT_EQ(mtu_lines, std::vector<std::string>{c.line});
        EXPECT_EQ(json_lines(r.out).back()["ok"], true);
    }
}

// Several bands from one scan: every event names its band, one band's injected fault fails
// only that band, the summary names the failure, and the exit status is 1.
TEST(CliJson, SeveralBandsAtOnceWithOneFailing) {
    TempDir dir;
    const auto config = dir.path() / "line.json";
    std::ofstream(config) << kLineWorld;
    const std::string small = kDemo + "/solmara_v2.3.0_text50.zip";
    const Result r = cli({"--simulate", "--sim-config", config.string(), "--time-scale", "0.001",
                          "flash", small, "--all", "--min-rssi", "-80", "--json"});
    ASSERT_EQ(r.status, 1) << r.err;
    std::map<std::string, bool> results;
    std::set<std::string> timed_bands;  // bands whose progress told a speed
    json summary;
    for (const auto& j : json_lines(r.out)) {
        if (j["event"] == "summary") {
            summary = j;
            continue;
        }
        ASSERT_TRUE(j.contains("address")) << j;
        if (j["event"] == "progress") {
            EXPECT_EQ(keys(j), (std::set<std::string>{"event", "address", "fraction", "bytes",
                                                      "total", "bytes_per_s", "eta_s", "image"}))
                << j;
            if (j["bytes_per_s"].is_number()) timed_bands.insert(j["address"]);
        }
        if (j["event"] == "result") results[j["address"]] = j["ok"];
        if (j["event"] == "result" && !j["ok"]) {
            EXPECT_FALSE(j["hint"].get<std::string>().empty());
        }
    }
    // The third band is heard below --min-rssi: not written.
    EXPECT_EQ(results, (std::map<std::string, bool>{{"C4:7A:1E:05:22:10", true},
                                                    {"C4:7A:1E:05:22:20", false}}));
    EXPECT_EQ(summary["written"], 1);
    EXPECT_EQ(summary["failed"], 1);
    EXPECT_TRUE(timed_bands.contains("C4:7A:1E:05:22:10"));

    // As text: a table with the failure's reason and hint; the failures named on stderr.
    const Result text = cli({"--simulate", "--sim-config", config.string(), "--time-scale", "0.001",
                             "flash", small, "--device", "C4:7A:1E:05:22:20", "--device",
                             "C4:7A:1E:05:22:10", "--device", "AA:BB:CC:DD:EE:FF"});
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find("バンド (band)"), std::string::npos);
    EXPECT_NE(text.out.find("❌ 失敗"), std::string::npos);
    EXPECT_NE(text.out.find("→ " + slm::dfu::cli_hint(slm::dfu::Advice::not_found)),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("1/3 written"), std::string::npos) << text.out;
    EXPECT_NE(text.err.find("C4:7A:1E:05:22:20"), std::string::npos) << text.err;
    EXPECT_NE(text.err.find("AA:BB:CC:DD:EE:FF was not found"), std::string::npos) << text.err;

    // --min-rssi only with --all; --all and --device exclude each other.
    EXPECT_EQ(cli({"flash", small, "--min-rssi", "-70"}).status, 2);
    EXPECT_EQ(cli({"flash", small, "--all", "--device", "C4:7A:1E:05:22:10"}).status, 2);
}

// Completions bash offers for `words` (the last one being completed).
std::vector<std::string> complete(const std::string& script, std::vector<std::string> words) {
    std::string cmd = "bash -c 'source \"$0\"; COMP_WORDS=(";
    for (const auto& w : words) cmd += "\"" + w + "\" ";
    cmd += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
           "; _solmara_cli; printf \"%s\\n\" \"${COMPREPLY[@]}\"' " + script;
    std::vector<std::string> got;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return got;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty()) got.push_back(line);
    }
    ::pclose(p);
    std::sort(got.begin(), got.end());
    return got;
}

// Rows of a recording from notifications received at t = 1, 2, 3, …: per packet, or per sensor
// frame (a text stream's packets from one muscle packet to the next, however the notifications
// cut them; each binary frame and each notification of other bytes a row of its own). Each row
// is "t packet" with the packet as JSON ("_seq N" for a binary frame); "end" marks the rows
// that only the end of the recording gives.
TEST(CliMonitor, RowsPerPacketOrPerFrame) {
    using Bytes = std::vector<std::uint8_t>;
    auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    Bytes two_frames(64, 0);
    two_frames[0] = two_frames[32] = 0xFB;
    two_frames[33] = 1;
    using Rows = std::vector<std::string>;
    const struct {
        const char* name;
        std::vector<Bytes> notifications;
        Rows packet_rows, frame_rows;
    } cases[] = {
        {"a packet per notification",
         {text("+p+1+2&"), text("+a+0.5&"), text("+q+1&"), text("+p+3&"), text("+a+0.25&")},
         {R"(1 {"p":[1,2]})", R"(2 {"a":[0.5]})", R"(3 {"q":[1]})", R"(4 {"p":[3]})",
          R"(5 {"a":[0.25]})"},
         {R"(3 {"p":[1,2],"a":[0.5],"q":[1]})", R"(end 5 {"p":[3],"a":[0.25]})"}},
        {"packets cut across notifications (a 23-byte MTU)",
         {text("+p+101+102+1"), text("03+104&+a+0"), text(".5&+q+1&"), text("+p+9&\r\n")},
         {R"(1 {"p":[101,102,1]})", R"(2 {"a":[0]})", R"(3 {"q":[1]})", R"(4 {"p":[9]})"},
         {R"(3 {"p":[101,102,103,104],"a":[0.5],"q":[1]})", R"(end 4 {"p":[9]})"}},
        {"frames within one notification",
         {text("+p+1&+a+2&+q+3&+p+4&+a+5&")},
         {R"(1 {"p":[1]})", R"(1 {"a":[2]})", R"(1 {"q":[3]})", R"(1 {"p":[4]})", R"(1 {"a":[5]})"},
         {R"(1 {"p":[1],"a":[2],"q":[3]})", R"(end 1 {"p":[4],"a":[5]})"}},
        {"a recording that starts inside a frame",
         {text("+a+1&"), text("+q+2&"), text("+p+3&")},
         {R"(1 {"a":[1]})", R"(2 {"q":[2]})", R"(3 {"p":[3]})"},
         {R"(2 {"a":[1],"q":[2]})", R"(end 3 {"p":[3]})"}},
        {"a stream without muscle packets",
         {text("+a+1&+q+1&"), text("+a+2&")},
         {R"(1 {"a":[1]})", R"(1 {"q":[1]})", R"(2 {"a":[2]})"},
         {R"(1 {"a":[1],"q":[1]})", R"(end 2 {"a":[2]})"}},
        {"a packet cut off by the end",
         {text("+p+1+2")},
         {R"(1 {"p":[1,2]})"},
         {R"(end 1 {"p":[1,2]})"}},
        {"binary frames after text: the text frame ends first",
         {text("+p+1&"), two_frames},
         {R"(1 {"p":[1]})", "2 _seq 0", "2 _seq 1"},
         {R"(1 {"p":[1]})", "2 _seq 0", "2 _seq 1"}},
        {"a tail fragment alone", {text("4+5&")}, {}, {}},
        {"other bytes", {Bytes{1, 2}}, {R"(1 {"_bin":[1,2]})"}, {R"(1 {"_bin":[1,2]})"}},
    };
    auto row_text = [](const slm::cli::RecordingRow& r) {
        std::ostringstream t;
        t << r.t << " ";
        return t.str() + (r.packet.seq ? "_seq " + std::to_string(*r.packet.seq)
                                       : slm::cli::packet_json(r.packet).dump());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool per_frame : {false, true}) {
            slm::cli::RecordingRows rows(per_frame);
            Rows got;
            double t = 0;
            for (const auto& n : c.notifications) {
                const auto d = slm::monitor::decode_notification(n);
                for (const auto& r : rows.add(++t, d.display, d.packets))
                    got.push_back(row_text(r));
            }
            for (const auto& r : rows.finish()) got.push_back("end " + row_text(r));
            EXPECT_EQ(got, per_frame ? c.frame_rows : c.packet_rows) << "per_frame " << per_frame;
        }
    }
}

TEST(CliCompletion, BashCompletesCommandsOptionsAndFiles) {
    TempDir dir;
    const Result r = cli({"--bash-completion"});
    ASSERT_EQ(r.status, 0);
    const std::string script = (dir.path() / "solmara-cli").string();
    std::ofstream(script) << r.out;
    std::ofstream(dir.path() / "pkg.zip") << "x";
    const std::string pkg_prefix = (dir.path() / "pk").string();
    const std::string pkg = (dir.path() / "pkg.zip").string();

    using V = std::vector<std::string>;
    struct Case {
        V words, expected;
    };
    const std::vector<Case> cases = {
        {{"solmara-cli", "fl"}, {"flash"}},
        {{"solmara-cli", "--simulate", "s"}, {"scan", "send"}},
        {{"solmara-cli", "flash", "--d"}, {"--device"}},
        {{"solmara-cli", "--time-scale", "0.1", "scan", "--s"},
         {"--seconds", "--sim-config", "--simulate"}},
        {{"solmara-cli", "check", pkg_prefix}, {pkg}},
        {{"solmara-cli", "--sim-config", pkg_prefix}, {pkg}},
        {{"solmara-cli", "scan", "--seconds", ""}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.back());
        EXPECT_EQ(complete(script, c.words), c.expected);
    }
    // Every command is offered at the start.
    const auto first = complete(script, {"solmara-cli", ""});
    for (const auto& name : subcommands())
        EXPECT_NE(std::find(first.begin(), first.end(), name), first.end()) << name;
}

}  // namespace cli_test
