#pragma once
// The line's record of every band it wrote: `flash --report FILE` appends one record per band
// as the band ends, and `report FILE...` sums such files. JSON lines, or CSV when FILE ends in
// ".csv" (any case); the same fields, in the same order, in both.
//
// A record is one line written with one write(2) and synced to disk before the next band's
// record, so a crash or a power cut loses at most the band in progress. A line cut short
// (the machine died in the middle of a write) is left where it is and set apart by a line end
// before the next record; readers skip any line that is not a whole record. Each station
// appends to a file of its own; appends by several processes to one file are serialised by
// an advisory lock.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "slm_updater/errors.hpp"

namespace slm::cli {

// An I/O failure of a report file (open, write, sync, read), with the file and the system's
// reason in what(); its cause is ErrorCause::file.
class ReportError : public Error {
  public:
    explicit ReportError(const std::string& message) : Error(message, ErrorCause::file) {}
};

struct RunRecord {
    std::string time;     // the band's end, UTC, ISO 8601 ("2026-12-15T21:04:05Z")
    std::string station;  // host name
    std::string adapter;  // the central's own description
    std::string address;
    std::string name;
    std::string package;  // file name of the package
    std::string version;  // the package's firmware version, "" when it has none
    std::string image_sha256;
    std::string result;  // "written", "failed" or "cancelled"
    double seconds = 0;
    int resumes = 0;
    std::string reason;  // for a failure: the window's reason text
    std::string hint;    // for a failure: the recovery hint
    std::string verify;  // with --verify: the band as heard back in its application
    // A package with more than its application: each image the band took, in writing order,
    // as "{kind} {version} {sha256}" joined by "; " (an image the band already ran and refused
    // ends in " (already on the band)"); empty for an application alone.
    std::string images;
    // The band's SoftDevice and bootloader after the run, when this run wrote them
    // ("softdevice 0x0102 bootloader 2", either part alone), else empty.
    std::string system;
};

enum class ReportFormat { json_lines, csv };

ReportFormat report_format(const std::filesystem::path& file);

// The CSV file's first line (with its line end).
std::string csv_header();

// One record as its line (with its line end). Text fields are made valid UTF-8; in CSV a
// field that a spreadsheet would take for a formula (=, +, -, @ first) gets a leading "'".
std::string format_record(const RunRecord& r, ReportFormat f);

// A line of a report file as a record; nullopt for the CSV header, a line cut short, or
// anything else that is not a whole record.
std::optional<RunRecord> parse_record(std::string_view line, ReportFormat f);

// Opens (creating) `file` for appending and checks that it can be written; throws ReportError.
// Called before the radio is used, so that a line never writes bands it cannot record.
void check_report_file(const std::filesystem::path& file);

// Appends `r` to `file` as described above; throws ReportError. Any thread; blocking.
void append_record(const std::filesystem::path& file, const RunRecord& r);

struct ReadRecords {
    std::vector<RunRecord> records;
    int skipped = 0;  // lines that were not whole records (the CSV headers not counted)
};

// Every record of `file` in order; throws ReportError when it cannot be read.
ReadRecords read_records(const std::filesystem::path& file);

struct ReasonCount {
    std::string reason;  // with device addresses written as XX:XX:XX:XX:XX:XX
    int bands = 0;
};

struct ReportSummary {
    int bands = 0;
    int written = 0;
    int failed = 0;                    // cancelled bands included
    int cancelled = 0;                 // of `failed`
    std::vector<ReasonCount> reasons;  // most frequent first, then by text
    std::optional<double> median_written_s;
    std::optional<double> median_all_s;
};

ReportSummary summarize(const std::vector<RunRecord>& records);

}  // namespace slm::cli
