// The line's record: each format keeps every field through a write and a read (outside text
// included), a line cut short by a crash is set apart and skipped, and the sums are what the
// records say; end to end, `flash --report` records each band and `report` sums the files.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/temp_dir.hpp"
#include "cli/commands.hpp"
#include "cli/run_report.hpp"
#include "line_world.hpp"

namespace run_report_test {

using namespace slm::cli;
using slm::testing::TempDir;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

RunRecord record(std::string address, std::string result, double seconds, std::string reason = "") {
    RunRecord r;
    r.time = "2026-12-15T21:04:05Z";
    r.station = "line-3";
    r.adapter = "simulated band";
    r.address = std::move(address);
    r.name = "Q7K-05-M220";
    r.package = "solmara_v2.4.0_binary100.zip";
    r.version = "2.4.0";
    r.image_sha256 = std::string(64, 'a');
    r.result = std::move(result);
    r.seconds = seconds;
    r.resumes = 1;
    r.reason = std::move(reason);
    r.hint = r.reason.empty() ? "" : "もう一度";
    return r;
}

bool same(const RunRecord& a, const RunRecord& b) {
    return a.time == b.time && a.station == b.station && a.adapter == b.adapter &&
           a.address == b.address && a.name == b.name && a.package == b.package &&
           a.version == b.version && a.image_sha256 == b.image_sha256 && a.result == b.result &&
           a.seconds == b.seconds && a.resumes == b.resumes && a.reason == b.reason &&
           a.hint == b.hint && a.verify == b.verify && a.images == b.images && a.system == b.system;
}

TEST(RunReport, EveryFieldSurvivesBothFormats) {
    struct Case {
        const char* what;
        std::string name;
    };
    const Case cases[] = {
        {"plain", "Q7K-05-M220"},
        {"comma, quote and line ends", "a,\"b\"\r\nc"},
        {"a spreadsheet formula", "=HYPERLINK(\"x\")"},
        {"a minus first", "-1"},
        {"Japanese", "バンド,一号"},
    };
    for (auto f : {ReportFormat::csv, ReportFormat::json_lines}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (f == ReportFormat::csv ? " csv" : " json"));
            RunRecord r = record("C4:7A:1E:05:22:0A", "failed", 12.5, "BleError: 切断");
            r.name = c.name;
            r.verify = c.name;
            r.images =
                "softdevice_bootloader 2 " + std::string(64, 'b') + "; application " + c.name;
            r.system = "softdevice 0x0102 bootloader 2";
            const std::string line = format_record(r, f);
            ASSERT_EQ(line.back(), '\n');
            // One line per record, whatever the text holds; a formula is no formula in CSV.
            if (f == ReportFormat::json_lines) {
                EXPECT_EQ(line.find('\n'), line.size() - 1);
            } else if (c.name[0] == '=') {
                EXPECT_NE(line.find("'=HYPERLINK"), std::string::npos) << line;
                EXPECT_EQ(line.find(",=HYPERLINK"), std::string::npos) << line;
            }
            const auto back = parse_record(line.substr(0, line.size() - 1), f);
            ASSERT_TRUE(back);
            EXPECT_TRUE(same(*back, r)) << line;
        }
    }
    // Ill-formed UTF-8 from an advertisement is made valid, not written raw.
    RunRecord r = record("C4:7A:1E:05:22:0A", "written", 1);
    r.name = "Q7K\xff";
    const auto back =
        parse_record(format_record(r, ReportFormat::json_lines), ReportFormat::json_lines);
    ASSERT_TRUE(back);
    EXPECT_NE(back->name, r.name);
    EXPECT_TRUE(back->name.starts_with("Q7K"));
}

TEST(RunReport, RecordsWrittenBeforeTheImagesFieldsAreStillRead) {
    const RunRecord r = record("C4:7A:1E:05:22:0A", "written", 3);
    // The same record as the earlier form wrote it: the fields up to "verify".
    auto j = nlohmann::ordered_json::parse(format_record(r, ReportFormat::json_lines));
    j.erase("images");
    j.erase("system");
    const auto json_back = parse_record(j.dump(), ReportFormat::json_lines);
    ASSERT_TRUE(json_back);
    EXPECT_TRUE(same(*json_back, r));
    std::string csv = format_record(r, ReportFormat::csv);
    csv = csv.substr(0, csv.size() - 8);  // without ",,", the test's ",,,,," and the line end
    const auto csv_back = parse_record(csv, ReportFormat::csv);
    ASSERT_TRUE(csv_back) << csv;
    EXPECT_TRUE(same(*csv_back, r));
}

TEST(RunReport, ALineCutShortIsSetApartAndSkipped) {
    for (const char* file : {"line.jsonl", "line.csv"}) {
        SCOPED_TRACE(file);
        TempDir dir;
        const auto path = dir.path() / file;
        append_record(path, record("C4:7A:1E:05:22:10", "written", 10));
        // The machine died in the middle of the second record.
        const std::string whole = read_file(path);
        const std::string second =
            format_record(record("C4:7A:1E:05:22:20", "written", 11), report_format(path));
        std::ofstream(path, std::ios::app) << second.substr(0, second.size() / 2);
        append_record(path, record("C4:7A:1E:05:22:30", "failed", 30, "BleError: x"));

        const std::string text = read_file(path);
        EXPECT_TRUE(text.starts_with(whole));
        EXPECT_EQ(text.back(), '\n');
        const auto read = read_records(path);
        ASSERT_EQ(read.records.size(), 2u);
        EXPECT_EQ(read.records[0].address, "C4:7A:1E:05:22:10");
        EXPECT_EQ(read.records[1].address, "C4:7A:1E:05:22:30");
        EXPECT_EQ(read.skipped, 1);
        // CSV: one header, at the top.
        if (report_format(path) == ReportFormat::csv) {
            EXPECT_TRUE(text.starts_with(csv_header()));
            EXPECT_EQ(text.find(csv_header(), 1), std::string::npos);
        }
    }
}

TEST(RunReport, SumsCountFailuresByReasonWithoutAddresses) {
    const std::vector<RunRecord> records = {
        record("C4:7A:1E:05:22:10", "written", 10),
        record("C4:7A:1E:05:22:20", "written", 14),
        record("C4:7A:1E:05:22:21", "written", 12),
        record("C4:7A:1E:05:22:30", "failed", 40,
               "BleError: device C4:7A:1E:05:22:30 was not found"),
        record("C4:7A:1E:05:22:31", "failed", 41,
               "BleError: device c4:7a:1e:05:22:31 was not found"),
        record("C4:7A:1E:05:22:40", "failed", 5, "DfuError: CRC不一致"),
        record("C4:7A:1E:05:22:50", "cancelled", 3, "CancelledError: 中断"),
    };
    const ReportSummary s = summarize(records);
    EXPECT_EQ(s.bands, 7);
    EXPECT_EQ(s.written, 3);
    EXPECT_EQ(s.failed, 4);
    EXPECT_EQ(s.cancelled, 1);
    ASSERT_EQ(s.reasons.size(), 3u);
    EXPECT_EQ(s.reasons[0].reason, "BleError: device XX:XX:XX:XX:XX:XX was not found");
    EXPECT_EQ(s.reasons[0].bands, 2);
    EXPECT_EQ(s.median_written_s, 12);
    EXPECT_EQ(s.median_all_s, 12);
    EXPECT_FALSE(summarize({}).median_all_s);
}

TEST(RunReport, LineFiguresCountBandsOnceByStationAndAdapter) {
    auto at = [](std::string address, std::string result, std::string time, double seconds,
                 std::string station, std::string adapter, std::string reason = "") {
        RunRecord r = record(std::move(address), std::move(result), seconds, std::move(reason));
        r.time = std::move(time);
        r.station = std::move(station);
        r.adapter = std::move(adapter);
        return r;
    };
    RunRecord test_failed =
        at("C4:7A:1E:05:22:40", "written", "2027-01-04T10:20:00Z", 30, "a", "hci1");
    test_failed.test = TestRecord{"fail", 20, 0.6, 16, "frame rate 20.0 fps"};
    RunRecord tested = at("C4:7A:1E:05:22:50", "written", "2027-01-04T10:30:00Z", 30, "b", "hci0");
    tested.test = TestRecord{"pass", 50, 0, 16, ""};
    // Given out of order: each band's attempts are taken by their end.
    const std::vector<RunRecord> records = {
        at("C4:7A:1E:05:22:20", "written", "2027-01-04T10:40:00Z", 30, "a", "hci0"),
        at("C4:7A:1E:05:22:10", "written", "2027-01-04T10:00:30Z", 30, "a", "hci0"),
        at("c4:7a:1e:05:22:20", "failed", "2027-01-04T10:10:00Z", 60, "a", "hci0",
           "BleError: device C4:7A:1E:05:22:20 was not found"),
        at("C4:7A:1E:05:22:30", "failed", "2027-01-04T10:15:00Z", 60, "b", "hci0",
           "BleError: device C4:7A:1E:05:22:30 was not found"),
        test_failed,
        tested,
        at("C4:7A:1E:05:22:10", "skipped", "2027-01-04T10:50:00Z", 0, "b", "hci0"),
    };
    const LineReport r = line_report(records);
    // From 10:00:00 (the first band's start) to 10:40:00: 3 bands passed in 40 minutes.
    EXPECT_EQ(r.line.attempts, 6);
    EXPECT_EQ(r.line.bands, 5);
    EXPECT_EQ(r.line.passed, 3);  // 10, 20 (at its second attempt), 50
    EXPECT_EQ(r.line.first_pass, 2);
    EXPECT_EQ(r.line.test_failed, 1);
    EXPECT_EQ(r.line.skipped, 1);
    EXPECT_DOUBLE_EQ(*r.line.units_per_hour, 4.5);
    EXPECT_DOUBLE_EQ(*r.line.yield, 0.6);
    EXPECT_DOUBLE_EQ(*r.line.first_pass_yield, 0.4);
    ASSERT_EQ(r.by_station.size(), 3u);
    EXPECT_EQ(r.by_station[0].station + "/" + r.by_station[0].adapter, "a/hci0");
    EXPECT_EQ(r.by_station[0].bands, 2);
    EXPECT_DOUBLE_EQ(*r.by_station[0].first_pass_yield, 0.5);
    EXPECT_EQ(r.by_station[1].station + "/" + r.by_station[1].adapter, "a/hci1");
    EXPECT_EQ(r.by_station[1].passed, 0);
    EXPECT_EQ(r.by_station[1].units_per_hour, 0.0);
    EXPECT_EQ(r.by_station[2].station + "/" + r.by_station[2].adapter, "b/hci0");
    EXPECT_EQ(r.by_station[2].skipped, 1);
    ASSERT_EQ(r.failures.size(), 2u);
    EXPECT_EQ(r.failures[0].reason, "BleError: device XX:XX:XX:XX:XX:XX was not found");
    EXPECT_EQ(r.failures[0].bands, 2);
    EXPECT_EQ(r.failures[1].reason, "function test: frame rate 20.0 fps");

    const auto h = band_history(records, "c4:7a:1e:05:22:20");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].result, "failed");
    EXPECT_EQ(h[1].result, "written");
    EXPECT_TRUE(band_history(records, "AA:BB:CC:DD:EE:FF").empty());
    EXPECT_FALSE(line_report({}).line.yield);
}

TEST(RunReport, UnwritableFileStopsTheRunBeforeTheRadio) {
    TempDir dir;
    std::ostringstream out, err;
    const int status =
        run({"--simulate", "--time-scale", "0.001", "flash",
             std::string(SLM_DEMO_PACKAGE_DIR) + "/solmara_v2.3.0_text50.zip", "--report",
             (dir.path() / "no" / "such" / "dir.csv").string(), "--json"},
            out, err);
    EXPECT_EQ(status, 1);
    // One result, naming the file and why it cannot be opened; no band was looked for.
    const auto result = nlohmann::json::parse(out.str());
    EXPECT_EQ(result["event"], "result") << out.str();
    EXPECT_EQ(result["file"], (dir.path() / "no" / "such" / "dir.csv").string());
    EXPECT_NE(result["message"].get<std::string>().find("cannot open"), std::string::npos);
    EXPECT_EQ(err.str(), "");
}

TEST(RunReport, FlashRecordsEachBandAndReportSumsTheStations) {
    TempDir dir;
    const auto config = dir.path() / "line.json";
    std::ofstream(config) << kLineWorld;
    const std::string small = std::string(SLM_DEMO_PACKAGE_DIR) + "/solmara_v2.3.0_text50.zip";
    const auto a = dir.path() / "station-a.csv";
    const auto b = dir.path() / "station-b.jsonl";
    std::ostringstream out, err;
    EXPECT_EQ(run({"--simulate", "--sim-config", config.string(), "--time-scale", "0.001", "flash",
                   small, "--device", "C4:7A:1E:05:22:10", "--device", "C4:7A:1E:05:22:20",
                   "--device", "AA:BB:CC:DD:EE:FF", "--report", a.string()},
                  out, err),
              1)
        << err.str();
    EXPECT_EQ(run({"--simulate", "--sim-config", config.string(), "--time-scale", "0.001", "flash",
                   small, "--device", "C4:7A:1E:05:22:10", "--verify", "--report", b.string()},
                  out, err),
              0)
        << err.str();

    const auto ra = read_records(a);
    ASSERT_EQ(ra.records.size(), 3u) << read_file(a);
    EXPECT_EQ(ra.skipped, 0);
    std::map<std::string, std::string> result;
    for (const auto& r : ra.records) {
        result[r.address] = r.result;
        EXPECT_EQ(r.package, "solmara_v2.3.0_text50.zip");
        EXPECT_EQ(r.version, "2.3.0");
        EXPECT_EQ(r.image_sha256.size(), 64u);
        EXPECT_FALSE(r.station.empty());
        EXPECT_EQ(r.result == "written", r.reason.empty()) << r.reason;
    }
    EXPECT_EQ(result, (std::map<std::string, std::string>{{"AA:BB:CC:DD:EE:FF", "failed"},
                                                          {"C4:7A:1E:05:22:10", "written"},
                                                          {"C4:7A:1E:05:22:20", "failed"}}));
    const auto rb = read_records(b);
    ASSERT_EQ(rb.records.size(), 1u);
    EXPECT_NE(rb.records[0].verify.find("C4:7A:1E:05:22:10"), std::string::npos);

    std::ostringstream sum, serr;
    ASSERT_EQ(run({"--json", "report", a.string(), b.string()}, sum, serr), 0) << serr.str();
    const auto j = nlohmann::json::parse(sum.str());
    EXPECT_EQ(j["type"], "report");
    EXPECT_EQ(j["bands"], 4);
    EXPECT_EQ(j["written"], 2);
    EXPECT_EQ(j["failed"], 2);
    EXPECT_EQ(j["failed_by_reason"].size(), 2u);
    EXPECT_TRUE(j["median_seconds_written"].is_number());

    std::ostringstream band_out, band_err;
    ASSERT_EQ(run({"--json", "report", a.string(), b.string(), "--band", "c4:7a:1e:05:22:10"},
                  band_out, band_err),
              0)
        << band_err.str();
    const auto hb = nlohmann::json::parse(band_out.str());
    EXPECT_EQ(hb["type"], "band");
    EXPECT_EQ(hb["records"].size(), 2u);
    EXPECT_EQ(hb["runs"]["version"], "2.3.0");

    std::ostringstream missing_out, missing_err;
    EXPECT_EQ(run({"report", (dir.path() / "none.csv").string()}, missing_out, missing_err), 1);
    EXPECT_NE(missing_err.str().find("cannot read"), std::string::npos);
}

// A line with the function test: a sound band and one whose muscle channel 3 stands still, the
// records of both with their test, the failed one named in the summary and the exit status 1.
TEST(RunReport, FlashTestsEachBandAndRecordsTheVerdict) {
    TempDir dir;
    const auto config = dir.path() / "line.json";
    std::ofstream(config) << R"({"bands": [
        {"name": "Q7K-05-M221", "address": "C4:7A:1E:05:22:10"},
        {"name": "Q7K-05-M222", "address": "C4:7A:1E:05:22:20",
         "faults": {"stuck_channel": "p3"}}]})";
    const auto file = dir.path() / "line.jsonl";
    std::ostringstream out, err;
    EXPECT_EQ(run({"--simulate", "--sim-config", config.string(), "--time-scale", "0.05", "--json",
                   "flash", std::string(SLM_DEMO_PACKAGE_DIR) + "/solmara_v2.4.0_binary100.zip",
                   "--all", "--test", "--test-seconds", "2", "--report", file.string()},
                  out, err),
              1);
    std::map<std::string, nlohmann::json> result;
    nlohmann::json summary;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line);
        if (j.value("event", "") == "result") result[j["address"]] = j;
        if (j.value("event", "") == "summary") summary = j;
    }
    ASSERT_EQ(result.size(), 2u) << out.str();
    const auto& stuck = result["C4:7A:1E:05:22:20"];
    EXPECT_FALSE(stuck["ok"]);
    EXPECT_EQ(stuck["test"]["result"], "fail");
    EXPECT_EQ(stuck["test"]["channels"], 15);
    EXPECT_NE(stuck["test"]["reason"].get<std::string>().find("channels not moving: p3"),
              std::string::npos);
    EXPECT_EQ(summary["failed"], 1);
    const auto records = read_records(file).records;
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.result, "written");
        ASSERT_TRUE(r.test);
        EXPECT_EQ(r.test->result, r.address == "C4:7A:1E:05:22:20" ? "fail" : "pass")
            << r.test->reason;
    }
}

}  // namespace run_report_test
