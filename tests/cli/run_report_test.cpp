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
    csv = csv.substr(0, csv.size() - 3);  // without ",," and the line end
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

    std::ostringstream missing_out, missing_err;
    EXPECT_EQ(run({"report", (dir.path() / "none.csv").string()}, missing_out, missing_err), 1);
    EXPECT_NE(missing_err.str().find("cannot read"), std::string::npos);
}

}  // namespace run_report_test
