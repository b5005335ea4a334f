// The line's record stores: what keeping one band's record costs in each form (JSON lines, CSV,
// SQLite and, given a URL, PostgreSQL), each record committed or synced before the next, and how
// long `report` takes over 10 000 records of each. A program that prints its figures.
//
//   bench_store [DIR [postgresql://…]]   (DIR: where the files go; default the current folder)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/record_store.hpp"
#include "cli/run_report.hpp"

namespace {

using namespace slm::cli;
using Clock = std::chrono::steady_clock;

RunRecord record(int i) {
    RunRecord r;
    char address[32], time[32];
    std::snprintf(address, sizeof address, "C4:7A:1E:%02X:%02X:10", (i >> 8) & 0xff, i & 0xff);
    std::snprintf(time, sizeof time, "2027-01-04T%02d:%02d:%02dZ", 8 + (i / 3600) % 12,
                  (i / 60) % 60, i % 60);
    r.time = time;
    r.station = "line-" + std::to_string(i % 4);
    r.adapter = i % 2 ? "hci1" : "hci0";
    r.address = address;
    r.name = "Q7K-05-M220";
    r.package = "solmara_v2.4.0_binary100.zip";
    r.version = "2.4.0";
    r.image_sha256 = std::string(64, 'b');
    r.result = i % 17 == 0 ? "failed" : "written";
    if (r.result == "failed") {
        r.reason = "BleError: device " + r.address + " was not found";
        r.hint = "もう一度";
    }
    r.seconds = 20 + i % 7;
    r.test = TestRecord{i % 23 ? "pass" : "fail", 50, 0, 16, i % 23 ? "" : "loss 8.0 %"};
    return r;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void measure(const std::string& kind, const std::string& target, int per_band, int total) {
    RunInfo info{new_record_id(), "2027-01-04T08:00:00Z", "bench", "hci0", "p.zip",
                 "2.4.0",         std::string(64, 'b')};
    {
        StationRecords store(target, info, {}, {});
        const auto t0 = Clock::now();
        for (int i = 0; i < per_band; ++i) store.write(record(i));
        const double s = seconds_since(t0);
        std::printf("%-10s keep one record: %8.3f ms per band (%d records)\n", kind.c_str(),
                    s * 1000 / per_band, per_band);
        if (store_kind(target) == StoreKind::file) {
            // The rest at once: the figures are the report's, not the sync's.
            std::ofstream out(target, std::ios::app | std::ios::binary);
            const ReportFormat f = report_format(target);
            for (int i = per_band; i < total; ++i) out << format_record(record(i), f);
        } else {
            for (int i = per_band; i < total; ++i) store.write(record(i));
        }
    }
    const auto t1 = Clock::now();
    const auto all = read_store(target);
    const LineReport r = line_report(all.records);
    const double s = seconds_since(t1);
    std::ostringstream out, err;
    const auto t2 = Clock::now();
    slm::cli::run({"report", target}, out, err);
    const double whole = seconds_since(t2);
    std::printf(
        "%-10s report over %zu records: read+figures %.3f s, `report` %.3f s "
        "(yield %.3f)\n",
        kind.c_str(), all.records.size(), s, whole, r.line.yield.value_or(0));
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = argc > 1 ? argv[1] : ".";
    const int per_band = 300, total = 10000;
    for (const auto& [kind, name] : std::vector<std::pair<std::string, std::string>>{
             {"jsonl", "bench.jsonl"}, {"csv", "bench.csv"}, {"sqlite", "bench.db"}}) {
        std::filesystem::remove(dir / name);
        std::filesystem::remove(dir / (name + "-wal"));
        std::filesystem::remove(dir / (name + "-shm"));
        measure(kind, (dir / name).string(), per_band, total);
    }
    if (argc > 2) measure("postgresql", argv[2], per_band, total);
    return 0;
}
