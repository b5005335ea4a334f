#pragma once
// Where a station keeps its records and where `report` reads them: a file (JSON lines, or CSV
// when it ends in ".csv"), an SQLite database (a file ending in ".db" or ".sqlite"), or one
// PostgreSQL database that many stations share ("postgresql://…" or "postgres://…").
//
// Both databases hold the same schema: a table of runs (one row per `flash` that records) and a
// table of bands (one row per record), brought to the program's version by numbered migrations
// when a store is opened. Each record carries an identifier of its own, so that a record handed
// over twice (a journal replayed after a crash) is kept once; several stations writing at once
// each commit their rows in transactions of their own.
//
// A store that cannot be reached when a run starts is an error before the radio is used. One lost
// in the middle of a run is replaced by a local journal (JSON lines, synced like a report file):
// the records go there, the operator is told once, and they are handed over, oldest first, as
// soon as the store answers again (before the next record, and at the end of the run); a journal
// left by an earlier run is handed over when the next run starts.
//
// A PostgreSQL URL may carry a password: no message, log line or record holds it; the store
// names itself by `masked_target`.
//
// Threads: a store and a StationRecords are used by one thread at a time (the caller serialises).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run_report.hpp"

namespace slm::cli {

enum class StoreKind { file, sqlite, postgresql };

StoreKind store_kind(std::string_view target);

// `target` with the password of a PostgreSQL URL (user:PASSWORD@ or password=PASSWORD) written
// as "***"; any other target unchanged.
std::string masked_target(std::string_view target);

// The schema version this program writes; a store of a newer one is refused.
inline constexpr int STORE_SCHEMA_VERSION = 2;

// What a run shares with each of its records: one row of the runs table.
struct RunInfo {
    std::string id;       // random, 32 hex digits
    std::string started;  // UTC, ISO 8601
    std::string station, adapter, package, version, image_sha256;
};

// 32 random hex digits (a run's or a record's identifier).
std::string new_record_id();

class RecordStore {
  public:
    virtual ~RecordStore() = default;
    // Records the run; throws ReportError. Idempotent for one run id.
    virtual void begin_run(const RunInfo& run) = 0;
    // Commits `r` of `run` under `record_id`; a record id already kept is not added again.
    // Throws ReportError (the store cannot be reached, a write failed).
    virtual void append(const RunInfo& run, const RunRecord& r, const std::string& record_id) = 0;
    // Every record, in the order they were committed; throws ReportError.
    virtual ReadRecords read_all() = 0;
    // The records of the band at `address` (any case); throws ReportError.
    virtual std::vector<RunRecord> history(const std::string& address) = 0;
    // The target as messages name it (masked).
    virtual std::string describe() const = 0;
};

// Opens `target` (creating a file or an SQLite database; a PostgreSQL database must exist) and
// brings a database to STORE_SCHEMA_VERSION. Throws ReportError with the masked target and the
// reason.
std::unique_ptr<RecordStore> open_store(const std::string& target);

// The records of a `flash` run with their journal (see the file comment).
class StationRecords {
  public:
    // Opens the store, hands over a journal left by an earlier run, and records the run; throws
    // ReportError when the store cannot be reached. `journal` empty: journal_for(target).
    // Messages (the store lost, records handed over) go to `note`.
    StationRecords(const std::string& target, RunInfo run, std::filesystem::path journal,
                   std::function<void(const std::string&)> note);
    ~StationRecords();
    StationRecords(const StationRecords&) = delete;
    StationRecords& operator=(const StationRecords&) = delete;

    // Commits `r`, or keeps it in the journal while a database cannot be reached. Throws
    // ReportError when neither holds it (a report file that cannot be written, a journal that
    // cannot be written).
    void write(const RunRecord& r);
    // Hands the journal over when the store answers; false when records are left in it.
    bool finish();
    // The records of the band at `address`, as far as the store can be read now; nullopt when
    // it cannot.
    std::optional<std::vector<RunRecord>> history(const std::string& address);
    // Records in the journal now.
    std::size_t journaled() const;
    const RunInfo& run() const { return run_; }

    // Least time between two attempts to reach a lost store (tests: zero).
    void set_retry_interval(std::chrono::steady_clock::duration d) { retry_interval_ = d; }

  private:
    bool hand_over();
    void keep(const RunRecord& r, const std::string& id);
    bool reconnect_due() const;

    std::string target_;
    RunInfo run_;
    std::filesystem::path journal_;
    std::function<void(const std::string&)> note_;
    std::unique_ptr<RecordStore> store_;  // null while lost
    bool database_ = false;
    bool told_lost_ = false;
    std::size_t journaled_ = 0;
    std::chrono::steady_clock::time_point last_attempt_{};
    std::chrono::steady_clock::duration retry_interval_ = std::chrono::seconds(5);
};

// The default journal of a database target: for SQLite its file with ".unsent.jsonl" added; for
// PostgreSQL "solmara-unsent-{8 hex digits of the masked URL's digest}.jsonl" in the current
// folder.
std::filesystem::path journal_for(const std::string& target);

// Every record of `target` (any form); throws ReportError.
ReadRecords read_store(const std::string& target);

}  // namespace slm::cli
