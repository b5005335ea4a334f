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

#include "slm_updater/dfu/package.hpp"
#include "slm_updater/dfu/secure_dfu.hpp"
#include "slm_updater/errors.hpp"

namespace slm::cli {

// An I/O failure of a report file (open, write, sync, read), with the file and the system's
// reason in what(); its cause is ErrorCause::file, or ErrorCause::record_store for a database.
class ReportError : public Error {
  public:
    explicit ReportError(const std::string& message, ErrorCause cause = ErrorCause::file)
        : Error(message, cause) {}
};

// The function test of a written band, as its record keeps it.
struct TestRecord {
    std::string result;  // "pass" or "fail"
    double fps = 0;      // frames per second of the stream
    double loss = 0;     // fraction of the frames lost, 0 to 1
    int channels = 0;    // channels present and moving
    std::string reason;  // for a failure: every check it failed, "; " between them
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
    // "written", "failed", "cancelled", or "skipped" (the store showed the band written with
    // this package's images; it was not put into its bootloader)
    std::string result;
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
    // With --test: the band's function test after the write (none for a band not tested).
    std::optional<TestRecord> test;
};

enum class ReportFormat { json_lines, csv };

ReportFormat report_format(const std::filesystem::path& file);

// The CSV file's first line (with its line end).
std::string csv_header();

// One record as its line (with its line end); "test" is there only for a tested band (in CSV
// its columns are then empty). Text fields are made valid UTF-8; in CSV a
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

// Each band counts once, by its address: its last record is its result.
struct ReportSummary {
    int bands = 0;  // the skipped ones not counted
    int skipped = 0;
    int written = 0;
    int failed = 0;                    // cancelled and unknown bands included
    int cancelled = 0;                 // of `failed`
    int unknown = 0;                   // of `failed`: may or may not run the image
    int first_pass_failed = 0;         // of `written`: an earlier record of the band is not
    std::vector<ReasonCount> reasons;  // most frequent first, then by text
    std::optional<double> median_written_s;
    std::optional<double> median_all_s;
};

ReportSummary summarize(const std::vector<RunRecord>& records);

// What a line manager reads of one station and adapter, or of the whole line. A band is known
// by its address; it passes when it was written and, where it was tested, passed its test.
// Skipped records are no attempts.
struct LineFigures {
    std::string station, adapter;  // empty for the whole line
    int attempts = 0;              // records of bands put to work
    int bands = 0;                 // different bands among them
    int passed = 0;                // bands whose last attempt passed
    int first_pass = 0;            // bands whose first attempt passed
    int test_failed = 0;           // attempts written that failed their function test
    int skipped = 0;
    // Bands that passed per hour, from the first attempt's start to the last one's end; none
    // for no time at all.
    std::optional<double> units_per_hour;
    std::optional<double> yield;             // passed / bands
    std::optional<double> first_pass_yield;  // first_pass / bands
};

struct LineReport {
    LineFigures line;
    std::vector<LineFigures> by_station;  // by station and adapter, in name order
    std::vector<ReasonCount> failures;    // every failed attempt, test failures included
};

// `records` in any order (each band's attempts are ordered by their end).
LineReport line_report(const std::vector<RunRecord>& records);

// Whether an attempt passed: written and, where it was tested, passed.
bool passed(const RunRecord& r);

// The records of the band at `address` (any case), oldest first.
std::vector<RunRecord> band_history(const std::vector<RunRecord>& records,
                                    std::string_view address);

// The host's name, as a record names its station.
std::string station_name();

// What every record of a package says of it: its version, its application's SHA-256 (empty for
// a package without an application image), and whether its records list the images written
// (a package of several images, or of a SoftDevice or bootloader alone).
struct RecordPackage {
    std::string version, image_sha256;
    bool several = false;
};
RecordPackage record_package(const dfu::ValidationResult& checked,
                             const dfu::PackageImages& images);

// Sets a record's `images` ("softdevice - <sha>; application 3 <sha>") and `system`
// ("softdevice 0x0101 bootloader 3") from what a write of several images left on the band.
void record_images(RunRecord& r, const std::vector<dfu::SecureDFU::ImageOutcome>& images,
                   std::optional<std::uint32_t> softdevice,
                   std::optional<std::uint32_t> bootloader);

}  // namespace slm::cli
