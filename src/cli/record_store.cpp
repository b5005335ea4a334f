/*
 * Keeps the per-band records of a station's runs in a report file, an SQLite file or a PostgreSQL
 * database, chosen by the form of the target string. One SQL layer serves both databases, so
 * schema steps, inserts and reads are written once with $1-style parameters and text values.
 * StationRecords drives it: each record gets an identifier first, then goes to the store, or to a
 * local journal while a database does not answer. The journal is replayed, oldest line first,
 * before newer records are stored, and the identifier makes a second insert of the same record a
 * no-op. Errors travel as ReportError, with passwords of the URL masked in the connection's own
 * messages.
 */
#include "cli/record_store.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "slm_updater/text.hpp"

namespace slm::cli {

namespace {

// Only `s` is lowered, so `prefix` must be given in lower case; an upper-case letter in it could
// never match.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// The size test comes first because substr with an underflowed start would throw. "Line1.DB" with
// ".db" compares its last three characters and matches.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && starts_with_ci(s.substr(s.size() - suffix.size()), suffix);
}

// The password of a PostgreSQL URL as written in it (user:PASSWORD@, password=PASSWORD), each
// place it is given.
std::vector<std::string> url_passwords(std::string_view url) {
    std::vector<std::string> out;
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return out;
    const std::size_t start = scheme + 3;
    // The authority ends at the first '/' or '?', so an '@' further on in the path or the query is
    // not taken for the end of the user part.
    const std::size_t end = url.find_first_of("/?", start);
    const std::string_view authority =
        url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The last '@' separates user and host, while the first ':' before it separates user and
    // password, so a password that itself holds ':' or '@' is taken whole.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos)
            out.emplace_back(userinfo.substr(colon + 1));
    }
    if (const std::size_t q = url.find('?'); q != std::string_view::npos) {
        std::string_view query = url.substr(q + 1);
        // Walks the pairs between '&' signs. substr(0, npos) takes the rest of the text for the
        // last pair, and the loop then breaks before remove_prefix could run with npos + 1. A
        // repeated password key yields one entry for each time it appears.
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view kv = query.substr(0, amp);
            if (starts_with_ci(kv, "password=")) out.emplace_back(kv.substr(9));
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    return out;
}

// "s%40x" becomes "s@x". A '%' without two hex digits after it is copied as it stands, so
// malformed input such as "50%" neither throws nor loses characters.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The isxdigit checks also protect the stoi call below, which throws when it finds no
        // digits at all.
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// `text` with every password of `url` (as written and decoded) replaced by "***".
std::string without_passwords(std::string text, std::string_view url) {
    for (const auto& p : url_passwords(url)) {
        for (const std::string& secret : {p, percent_decoded(p)}) {
            // An empty password, as in "user:@host", would be found at position 0 on every search,
            // and the loop below would never end.
            if (secret.empty()) continue;
            for (std::size_t at; (at = text.find(secret)) != std::string::npos;)
                text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

// ---- one SQL connection, either database ----------------------------------------------------

using Value = std::optional<std::string>;  // NULL or the value's text
using Row = std::vector<Value>;

// The two databases differ here in how they bind, lock and number rows; the rest of the SQL is
// shared and must stay within what both accept. Values cross this interface as text in both
// directions, and NULL is an empty optional.
class Sql {
  public:
    virtual ~Sql() = default;
    // Runs one statement with $1… bound to `params`; its rows. Throws ReportError.
    virtual std::vector<Row> query(const std::string& sql,
                                   const std::vector<Value>& params = {}) = 0;
    // Starts a transaction that no other connection's migration runs beside.
    virtual void begin_exclusive() = 0;
    // The column type of the bands' own key.
    virtual const char* serial_key() const = 0;
    // The default for `params` belongs to this base declaration, as the overrides give none, so
    // statements without parameters are run through here or through a Sql reference.
    void exec(const std::string& sql) { query(sql); }
    // Called from catch blocks that rethrow. Swallowing a failure here, for instance on a
    // connection that is already gone, keeps the first error as the one the caller sees.
    void rollback() noexcept {
        try {
            exec("ROLLBACK");
        } catch (...) {
        }
    }
};

class SqliteSql : public Sql {
  public:
    SqliteSql(const std::filesystem::path& file, bool create) : name_(file.string()) {
        const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
        if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            // sqlite3_open_v2 normally hands back a handle even when it fails, and the message is
            // read from it before it is closed. The handle is null only when memory ran out.
            const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw ReportError("record store " + name_ + ": cannot open: " + why,
                              ErrorCause::record_store);
        }
        // Stations on one machine share the file: a writer waits for another's transaction.
        sqlite3_busy_timeout(db_, 10000);
        if (create) {  // a station's store; a reader leaves the file as it is
            // Another station may hold the file while this one asks for WAL; SQLite answers
            // that with "locked" at once, without its busy wait.
            for (int attempt = 0;; ++attempt) {
                try {
                    // A virtual call in a constructor reaches this class's own query(), which
                    // works here because db_ is already open.
                    exec("PRAGMA journal_mode=WAL");
                    break;
                } catch (const ReportError&) {
                    const int code = sqlite3_errcode(db_);
                    // Other errors are rethrown at once. With a pause of 10 ms per round, 1000
                    // rounds wait for about 10 seconds, the same order as the busy timeout set
                    // above.
                    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || attempt >= 1000) throw;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // In WAL mode FULL syncs the log at each commit, so a record whose COMMIT returned is
            // meant to survive a power cut.
            exec("PRAGMA synchronous=FULL");
        }
    }
    ~SqliteSql() override { sqlite3_close(db_); }

    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) override {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) fail("");
        // Owns the statement from here on, so the throws below and the normal return both finalize
        // it.
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(st, sqlite3_finalize);
        for (std::size_t i = 0; i < params.size(); ++i) {
            // SQLite treats "$1" as a parameter name rather than a position, so its index has to
            // be looked up. Index 0 means the statement does not use that name, and the value is
            // skipped.
            const int at = sqlite3_bind_parameter_index(st, ("$" + std::to_string(i + 1)).c_str());
            if (at == 0) continue;
            const int rc =
                params[i] ? sqlite3_bind_text(st, at, params[i]->c_str(),
                                              static_cast<int>(params[i]->size()), SQLITE_TRANSIENT)
                          : sqlite3_bind_null(st, at);
            if (rc != SQLITE_OK) fail("");
        }
        std::vector<Row> rows;
        for (;;) {
            const int rc = sqlite3_step(st);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail("");
            Row row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                if (sqlite3_column_type(st, c) == SQLITE_NULL) {
                    row.emplace_back();
                } else {
                    // sqlite3_column_text turns numbers into text, and sqlite3_column_bytes then
                    // gives the length of that text. Called the other way round, the length could
                    // belong to another form of the value.
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                    row.emplace_back(std::string(text, sqlite3_column_bytes(st, c)));
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }
    // IMMEDIATE takes the write lock at the start instead of at the first write, so the schema
    // version read afterwards cannot be changed by another connection before the commit.
    void begin_exclusive() override { exec("BEGIN IMMEDIATE"); }
    const char* serial_key() const override { return "INTEGER PRIMARY KEY AUTOINCREMENT"; }

  private:
    // The text is the connection's latest error, so this has to run before any further call on db_
    // replaces it.
    [[noreturn]] void fail(const char*) {
        throw ReportError("record store " + name_ + ": " + sqlite3_errmsg(db_),
                          ErrorCause::record_store);
    }
    std::string name_;
    sqlite3* db_ = nullptr;
};

class PostgresSql : public Sql {
  public:
    // name_ is the masked form and appears in messages; url_ keeps the password, because clean()
    // needs it to know what to hide.
    explicit PostgresSql(const std::string& url) : url_(url), name_(masked_target(url)) {
        // The URL's own settings come after these and win. A server that stops answering on a
        // network link fails a statement within seconds instead of holding the line.
        const char* keys[] = {
            "connect_timeout",  "application_name", "keepalives_idle", "keepalives_interval",
            "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
        const char* values[] = {"5", "solmara-cli", "5", "2", "3", "10000", url.c_str(), nullptr};
        // The final 1 asks libpq to expand dbname as a connection string. Without it the whole URL
        // would be taken as the name of a database.
        conn_ = PQconnectdbParams(keys, values, 1);
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            const std::string why = conn_ ? PQerrorMessage(conn_) : "out of memory";
            // libpq requires PQfinish even after a failed connect. The message was copied into
            // `why` before that, since its buffer belongs to the connection.
            PQfinish(conn_);
            conn_ = nullptr;
            throw ReportError("record store " + name_ + ": cannot connect: " + clean(why),
                              ErrorCause::record_store);
        }
        // The server's notices ("already exists, skipping") are not the operator's business.
        PQsetNoticeProcessor(
            conn_, [](void*, const char*) {}, nullptr);
    }
    ~PostgresSql() override { PQfinish(conn_); }

    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) override {
        std::vector<const char*> values;
        // The pointers refer to the strings in `params`, which outlive the call below. A null
        // pointer is how libpq takes an SQL NULL.
        for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
        // No parameter types are given, so the server infers them from the statement: "12.500"
        // bound to a DOUBLE PRECISION column is read as a number. The last 0 asks for results as
        // text, which matches Value.
        PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0);
        std::unique_ptr<PGresult, void (*)(PGresult*)> owned(res, PQclear);
        const ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        // COMMAND_OK covers statements without rows, such as BEGIN or INSERT, and TUPLES_OK covers
        // SELECT. A null result counts as a fatal error.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw ReportError("record store " + name_ + ": " + clean(PQerrorMessage(conn_)),
                              ErrorCause::record_store);
        std::vector<Row> rows;
        for (int r = 0; r < PQntuples(res); ++r) {
            Row row;
            for (int c = 0; c < PQnfields(res); ++c) {
                if (PQgetisnull(res, r, c))
                    row.emplace_back();
                else
                    row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }
    void begin_exclusive() override {
        exec("BEGIN");
        // One migration at a time across every station (the key is this program's own).
        exec("SELECT pg_advisory_xact_lock(5357104301)");
    }
    const char* serial_key() const override { return "BIGSERIAL PRIMARY KEY"; }

  private:
    // libpq messages end in a newline and may span several lines. They are flattened to one line,
    // and passwords are masked last, once the text has its final form.
    std::string clean(std::string why) const {
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        for (char& c : why)
            if (c == '\n') c = ' ';
        return without_passwords(why, url_);
    }
    std::string url_, name_;
    PGconn* conn_ = nullptr;
};

// ---- the schema -------------------------------------------------------------------------------

// The bands' record columns in RunRecord order, then the test's (from version 2).
constexpr const char* kRecordColumns[] = {
    "time",   "station", "adapter", "address", "name", "package", "version", "image_sha256",
    "result", "seconds", "resumes", "reason",  "hint", "verify",  "images",  "system"};
constexpr const char* kTestColumns[] = {"test_result", "test_fps", "test_loss", "test_channels",
                                        "test_reason"};

// Migration n brings a store of version n - 1 to version n.
std::vector<std::string> migration(int version, const Sql& sql) {
    if (version == 1) {
        // `seq` grows with each insert and gives reads their order. UNIQUE on record_id is what
        // the ON CONFLICT clause in append() relies on, and run_id requires the run's row to be
        // inserted before its bands.
        std::string bands = std::string("CREATE TABLE bands (seq ") + sql.serial_key() +
                            ", record_id TEXT NOT NULL UNIQUE, run_id TEXT NOT NULL REFERENCES "
                            "runs (id)";
        for (const char* c : kRecordColumns) {
            const std::string name(c);
            const char* type = name == "seconds"   ? "DOUBLE PRECISION"
                               : name == "resumes" ? "INTEGER"
                                                   : "TEXT";
            bands += ", \"" + name + "\" " + type + " NOT NULL";
        }
        return {
            "CREATE TABLE runs (id TEXT PRIMARY KEY, started TEXT NOT NULL, station TEXT NOT "
            "NULL, adapter TEXT NOT NULL, package TEXT NOT NULL, version TEXT NOT NULL, "
            "image_sha256 TEXT NOT NULL)",
            bands + ")", "CREATE INDEX bands_address ON bands (upper(address))"};
    }
    // These columns allow NULL, unlike those of version 1, because older rows and records without
    // a test have nothing to put there.
    if (version == 2)
        return {"ALTER TABLE bands ADD COLUMN test_result TEXT",
                "ALTER TABLE bands ADD COLUMN test_fps DOUBLE PRECISION",
                "ALTER TABLE bands ADD COLUMN test_loss DOUBLE PRECISION",
                "ALTER TABLE bands ADD COLUMN test_channels INTEGER",
                "ALTER TABLE bands ADD COLUMN test_reason TEXT"};
    // No steps are defined for other versions. Raising STORE_SCHEMA_VERSION without adding a
    // branch here would mark stores as upgraded while leaving their tables unchanged.
    return {};
}

int schema_version(Sql& sql) {
    const auto rows = sql.query("SELECT max(version) FROM schema_version");
    // max() over an empty table still returns one row, holding NULL. That reads as version 0, so a
    // new store runs each migration from 1 upwards.
    return rows.empty() || !rows[0][0] ? 0 : std::stoi(*rows[0][0]);
}

// Brings the store to STORE_SCHEMA_VERSION (or, without `migrate`, only reads its version).
int prepare_schema(Sql& sql, const std::string& name, bool migrate) {
    int version = 0;
    if (migrate) {
        // The version must be read after the lock is held. Two stations starting together could
        // otherwise both see version 0 and both try to create the tables.
        sql.begin_exclusive();
        try {
            sql.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
            version = schema_version(sql);
            if (version < STORE_SCHEMA_VERSION) {
                // A store at version 1 starts with v = 2 and gets just the added columns. Both
                // databases roll back table changes with the transaction, so a failing step leaves
                // the store at its old version.
                for (int v = version + 1; v <= STORE_SCHEMA_VERSION; ++v)
                    for (const auto& step : migration(v, sql)) sql.exec(step);
                // Deleting first keeps a single row in the table, whatever version was there
                // before.
                sql.exec("DELETE FROM schema_version");
                sql.exec("INSERT INTO schema_version (version) VALUES (" +
                         std::to_string(STORE_SCHEMA_VERSION) + ")");
            }
            sql.exec("COMMIT");
        } catch (...) {
            sql.rollback();
            throw;
        }
    } else {
        try {
            version = schema_version(sql);
        } catch (const ReportError&) {
            return 0;  // no schema yet: no records
        }
    }
    // Checked for readers and writers alike. A newer store has had no migration applied above,
    // since the loop runs only for older versions.
    if (version > STORE_SCHEMA_VERSION)
        throw ReportError("record store " + name + ": its schema is version " +
                              std::to_string(version) + ", newer than this program's (" +
                              std::to_string(STORE_SCHEMA_VERSION) + ")",
                          ErrorCause::record_store);
    // After a migration the result is STORE_SCHEMA_VERSION. A reader gets the version found, which
    // select() uses to decide which columns it may name.
    return std::max(version, migrate ? STORE_SCHEMA_VERSION : version);
}

// Fixed notation with three decimals: 12.34567 becomes "12.346", and a large value does not turn
// into exponent form.
std::string store_number(double v) {
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(3);
    s << v;
    return s.str();
}

// Returns 21 values, in the order of kRecordColumns followed by kTestColumns; append() pairs them
// with its placeholders purely by position.
std::vector<Value> record_values(const RunRecord& r) {
    std::vector<Value> v = {r.time,
                            r.station,
                            r.adapter,
                            r.address,
                            r.name,
                            r.package,
                            r.version,
                            r.image_sha256,
                            r.result,
                            store_number(r.seconds),
                            std::to_string(r.resumes),
                            r.reason,
                            r.hint,
                            r.verify,
                            r.images,
                            r.system};
    // Dereferencing is fine at this point because each of the 16 values so far was built from a
    // string. The NULLs for a missing test are added afterwards.
    for (auto& t : v) t = sanitize_utf8(*t);
    if (r.test) {
        v.insert(v.end(), {sanitize_utf8(r.test->result), store_number(r.test->fps),
                           store_number(r.test->loss), std::to_string(r.test->channels),
                           sanitize_utf8(r.test->reason)});
    } else {
        // One NULL for each test column keeps the count equal to the placeholders in the insert
        // statement.
        v.insert(v.end(), std::size(kTestColumns), std::nullopt);
    }
    return v;
}

double number_of(const Value& v) {
    return v ? std::strtod(v->c_str(), nullptr) : 0.0;
}

// The inverse of record_values(). NULL text becomes an empty string and NULL numbers become 0.
RunRecord record_of(const Row& row) {
    auto text = [&row](std::size_t i) { return row[i].value_or(std::string()); };
    RunRecord r{text(0),  text(1),  text(2),  text(3),  text(4),     text(5),
                text(6),  text(7),  text(8),  0,        0,           text(11),
                text(12), text(13), text(14), text(15), std::nullopt};
    r.seconds = number_of(row[9]);
    r.resumes = static_cast<int>(number_of(row[10]));
    // Rows read from a version 1 store have 16 columns, so the size is tested before index 16 is
    // touched. In later stores a NULL test_result marks a record without a test.
    if (row.size() > 16 && row[16]) {
        TestRecord t;
        t.result = text(16);
        t.fps = number_of(row[17]);
        t.loss = number_of(row[18]);
        t.channels = static_cast<int>(number_of(row[19]));
        t.reason = text(20);
        r.test = t;
    }
    return r;
}

class DatabaseStore : public RecordStore {
  public:
    // Preparing the schema in the constructor means an unusable or newer store fails on opening,
    // before a record is accepted.
    DatabaseStore(std::unique_ptr<Sql> sql, std::string name, bool migrate)
        : sql_(std::move(sql)), name_(std::move(name)) {
        version_ = prepare_schema(*sql_, name_, migrate);
    }

    void begin_run(const RunInfo& run) override {
        sql_->query(
            "INSERT INTO runs (id, started, station, adapter, package, version, image_sha256) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (id) DO NOTHING",
            {run.id, run.started, sanitize_utf8(run.station), sanitize_utf8(run.adapter),
             sanitize_utf8(run.package), sanitize_utf8(run.version), run.image_sha256});
    }

    void append(const RunInfo& run, const RunRecord& r, const std::string& record_id) override {
        // Built once, as the text depends only on the column lists. $1 and $2 are the two
        // identifiers, $3 to $18 the record's columns and $19 to $23 the test's.
        static const std::string insert = [] {
            std::string cols = "record_id, run_id", params = "$1, $2";
            int n = 2;
            for (const char* c : kRecordColumns) {
                cols += std::string(", \"") + c + "\"";
                params += ", $" + std::to_string(++n);
            }
            for (const char* c : kTestColumns) {
                cols += std::string(", ") + c;
                params += ", $" + std::to_string(++n);
            }
            // A repeated record_id is ignored without an error, which is what allows a journal to
            // be replayed after a partial hand-over.
            return "INSERT INTO bands (" + cols + ") VALUES (" + params +
                   ") ON CONFLICT (record_id) DO NOTHING";
        }();
        std::vector<Value> values = {record_id, run.id};
        for (auto& v : record_values(r)) values.push_back(std::move(v));
        sql_->exec("BEGIN");
        try {
            // Records from a journal may belong to an earlier run that this store has never seen.
            // Inserting the run in the same transaction satisfies the reference from bands and
            // leaves no run row behind if the band fails.
            begin_run(run);
            sql_->query(insert, values);
            sql_->exec("COMMIT");
        } catch (...) {
            sql_->rollback();
            throw;
        }
    }

    ReadRecords read_all() override { return {select("", {}), 0}; }

    std::vector<RunRecord> history(const std::string& address) override {
        // The condition repeats the expression of the bands_address index, so the database can use
        // that index. The address is bound as a parameter, never joined into the SQL text.
        return band_history(select(" WHERE upper(address) = upper($1)", {address}), address);
    }

    std::string describe() const override { return name_; }

  private:
    std::vector<RunRecord> select(const std::string& where, const std::vector<Value>& params) {
        // Version 0 means there is no usable schema to read, so a query would fail on the missing
        // table; the store counts as empty instead.
        if (version_ == 0) return {};
        std::string cols;
        for (const char* c : kRecordColumns)
            cols += std::string(cols.empty() ? "" : ", ") + "\"" + c + "\"";
        if (version_ >= 2)
            for (const char* c : kTestColumns) cols += std::string(", ") + c;
        std::vector<RunRecord> out;
        for (const auto& row :
             sql_->query("SELECT " + cols + " FROM bands" + where + " ORDER BY seq", params))
            out.push_back(record_of(row));
        return out;
    }

    std::unique_ptr<Sql> sql_;
    std::string name_;
    int version_ = 0;
};

// The run and the record identifier are ignored here, so appending the same record twice writes it
// twice. StationRecords uses no journal for this kind of store.
class FileStore : public RecordStore {
  public:
    explicit FileStore(std::filesystem::path file) : file_(std::move(file)) {}
    void begin_run(const RunInfo&) override { check_report_file(file_); }
    void append(const RunInfo&, const RunRecord& r, const std::string&) override {
        append_record(file_, r);
    }
    ReadRecords read_all() override { return read_records(file_); }
    std::vector<RunRecord> history(const std::string& address) override {
        return band_history(read_records(file_).records, address);
    }
    std::string describe() const override { return file_.string(); }

  private:
    std::filesystem::path file_;
};

std::unique_ptr<RecordStore> open_any(const std::string& target, bool migrate) {
    switch (store_kind(target)) {
        case StoreKind::file:
            return std::make_unique<FileStore>(target);
        case StoreKind::sqlite:
            // A reader must not create the file, and this check gives a plain "no such file"
            // message before SQLite is asked to open it.
            if (!migrate && !std::filesystem::exists(target))
                throw ReportError("record store " + target +
                                  ": cannot read: " + std::strerror(ENOENT));
            return std::make_unique<DatabaseStore>(std::make_unique<SqliteSql>(target, migrate),
                                                   target, migrate);
        case StoreKind::postgresql:
            return std::make_unique<DatabaseStore>(std::make_unique<PostgresSql>(target),
                                                   masked_target(target), migrate);
    }
    return nullptr;
}

// ---- the journal -------------------------------------------------------------------------------

// The journal file, locked for this process while it lives (stations on one machine may share
// one).
class Journal {
  public:
    // The lock belongs to this open file, not to the process. A second Journal on the same path in
    // the same thread would wait for the first forever, so an instance must be gone before another
    // is made.
    explicit Journal(const std::filesystem::path& file) : file_(file) {
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) fail("cannot open");
    }
    ~Journal() {
        if (fd_ >= 0) ::close(fd_);
    }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::string all;
        char buf[65536];
        // pread with its own offset starts at the beginning whatever was written before. A read
        // interrupted by a signal is repeated from the same place.
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot read");
            if (n == 0) break;
            all.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    }
    void append(const std::string& line) {
        struct stat st {};
        std::string bytes;
        if (::fstat(fd_, &st) == 0 && st.st_size > 0) {
            // If a crash cut the last line short, the new record would be glued to it and both
            // would be lost. Ending the old line first confines the damage to that line. The
            // default '\n' means that a failed read adds nothing.
            char last = '\n';
            if (::pread(fd_, &last, 1, st.st_size - 1) == 1 && last != '\n') bytes += "\n";
        }
        bytes += line + "\n";
        std::size_t done = 0;
        // write() may take only part of the bytes, so it is repeated from where it stopped. The
        // exclusive lock keeps other stations' lines from landing between the parts.
        while (done < bytes.size()) {
            const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) fail("cannot write");
            done += static_cast<std::size_t>(w);
        }
        // The record counts as kept only once it is synced, since at this point the journal may
        // hold its only copy.
        if (::fsync(fd_) != 0) fail("cannot sync");
    }
    void clear() {
        if (::ftruncate(fd_, 0) != 0 || ::fsync(fd_) != 0) fail("cannot empty");
    }

  private:
    [[noreturn]] void fail(const char* what) {
        // errno is read before close(), which may overwrite it. Setting fd_ to -1 then stops the
        // destructor from closing the descriptor again. When the constructor throws, no destructor
        // runs, so the file has to be closed here.
        const std::string why = std::strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw ReportError("journal " + file_.string() + ": " + what + ": " + why);
    }
    std::filesystem::path file_;
    int fd_ = -1;
};

// dump() throws on invalid UTF-8, so the free-text fields pass through sanitize_utf8 before they
// enter the JSON.
nlohmann::json run_json(const RunInfo& run) {
    return {{"id", run.id},
            {"started", run.started},
            {"station", sanitize_utf8(run.station)},
            {"adapter", sanitize_utf8(run.adapter)},
            {"package", sanitize_utf8(run.package)},
            {"version", sanitize_utf8(run.version)},
            {"image_sha256", run.image_sha256}};
}

// All seven fields must be present as strings; otherwise the line is not a whole record and
// hand_over() drops it. The keys must match those written by run_json().
std::optional<RunInfo> run_of(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    RunInfo r;
    for (auto [key, field] : {std::pair{"id", &r.id},
                              {"started", &r.started},
                              {"station", &r.station},
                              {"adapter", &r.adapter},
                              {"package", &r.package},
                              {"version", &r.version},
                              {"image_sha256", &r.image_sha256}}) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    return r;
}

}  // namespace

StoreKind store_kind(std::string_view target) {
    if (starts_with_ci(target, "postgresql://") || starts_with_ci(target, "postgres://"))
        return StoreKind::postgresql;
    if (ends_with_ci(target, ".db") || ends_with_ci(target, ".sqlite")) return StoreKind::sqlite;
    return StoreKind::file;
}

std::string masked_target(std::string_view target) {
    if (store_kind(target) != StoreKind::postgresql) return std::string(target);
    return without_passwords(std::string(target), target);
}

std::string new_record_id() {
    // One generator per thread needs no locking. It is seeded with eight random_device values
    // rather than one, because stations sharing a store must not draw the same sequence.
    static thread_local std::mt19937_64 gen([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }());
    // Two 64-bit numbers of 16 hex digits each, plus the terminating null, make 33 characters.
    char id[33];
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(gen()),
                  static_cast<unsigned long long>(gen()));
    return id;
}

std::unique_ptr<RecordStore> open_store(const std::string& target) {
    return open_any(target, true);
}

ReadRecords read_store(const std::string& target) {
    return open_any(target, false)->read_all();
}

std::filesystem::path journal_for(const std::string& target) {
    // For SQLite the journal lies beside the database, as in "line.db.unsent.jsonl". For
    // PostgreSQL it is a relative name, so a journal is found again only from the same working
    // directory.
    if (store_kind(target) == StoreKind::sqlite) return target + ".unsent.jsonl";
    // FNV-1a of the masked URL: one journal per database, the password kept out of its name.
    std::uint32_t h = 2166136261u;
    // The 32-bit product is meant to wrap. As the hash covers the masked text, changing the
    // password keeps the same journal, while changing how masking works would give new names and
    // leave old journals unread.
    for (unsigned char c : masked_target(target)) h = (h ^ c) * 16777619u;
    char name[48];
    std::snprintf(name, sizeof name, "solmara-unsent-%08x.jsonl", static_cast<unsigned>(h));
    return name;
}

StationRecords::StationRecords(const std::string& target, RunInfo run,
                               std::filesystem::path journal,
                               std::function<void(const std::string&)> note)
    : target_(target), run_(std::move(run)), note_(std::move(note)) {
    database_ = store_kind(target) != StoreKind::file;
    // A store that cannot be opened at the start throws out of the constructor. Falling back to
    // the journal applies only to losses after that.
    store_ = open_store(target);
    if (database_) {
        journal_ = journal.empty() ? journal_for(target) : std::move(journal);
        if (std::filesystem::exists(journal_)) {
            // The temporary Journal, and with it the lock, ends with this statement. hand_over()
            // opens the file again and would block if this one were still held.
            journaled_ = Journal(journal_).lines().size();
            if (journaled_ && !hand_over())
                throw ReportError("record store " + store_->describe() +
                                      ": the journal of an earlier run could not be handed over",
                                  ErrorCause::record_store);
        }
    }
    store_->begin_run(run_);
}

StationRecords::~StationRecords() = default;

// Limits how often write() tries to reconnect, so a dead server does not cost each band a
// connection timeout.
bool StationRecords::reconnect_due() const {
    return std::chrono::steady_clock::now() - last_attempt_ >= retry_interval_;
}

void StationRecords::write(const RunRecord& r) {
    // Drawn before the first attempt and used for both the store and the journal. If a COMMIT
    // succeeded but its answer was lost, the record is journaled too, and the later hand-over with
    // the same id adds nothing.
    const std::string id = new_record_id();
    if (!database_) {
        store_->append(run_, r, id);
        return;
    }
    if (!store_ && reconnect_due()) {
        last_attempt_ = std::chrono::steady_clock::now();
        try {
            store_ = open_store(target_);
        } catch (const ReportError&) {
        }
    }
    // Runs after a reconnect: the journaled records go in first, so `seq` keeps this station's
    // records in order. If that fails, the store is dropped again and the new record joins the
    // journal.
    if (store_ && journaled_ && !hand_over()) store_.reset();
    if (store_) {
        try {
            store_->append(run_, r, id);
            return;
        } catch (const ReportError& e) {
            // Dropping the store sends the following records to the journal, and the time set next
            // starts the wait before a reconnect is tried.
            store_.reset();
            last_attempt_ = std::chrono::steady_clock::now();
            // The operator is told once per outage; the flag is cleared when a hand-over succeeds.
            if (!told_lost_ && note_)
                note_("⚠ " + sanitize_utf8(e.what()) + " → 記録は " + journal_.string() +
                      " に保存し、記録先が応答したら引き渡します (records are kept in " +
                      journal_.string() + " until the store answers again)");
            told_lost_ = true;
        }
    }
    // Reached whenever the store did not take the record. A ReportError from the journal itself is
    // passed on to the caller, as there is then no place left to keep the record.
    keep(r, id);
}

void StationRecords::keep(const RunRecord& r, const std::string& id) {
    // The record is parsed back into JSON so that it is nested as an object, not as a quoted
    // string. dump() without indentation escapes line breaks, which keeps each entry on a single
    // line.
    const auto record = nlohmann::json::parse(format_record(r, ReportFormat::json_lines));
    Journal(journal_).append(
        nlohmann::json{{"id", id}, {"run", run_json(run_)}, {"record", record}}.dump());
    ++journaled_;
}

bool StationRecords::hand_over() {
    std::size_t handed = 0, unreadable = 0;
    try {
        // The lock is held until the journal has been emptied, so a line another station adds in
        // the meantime cannot be erased unread; that station waits and writes afterwards.
        Journal j(journal_);
        const auto lines = j.lines();
        for (const auto& line : lines) {
            // With exceptions turned off, a broken line gives a discarded value, which is not an
            // object and therefore yields no run.
            const auto e = nlohmann::json::parse(line, nullptr, false);
            const auto run =
                e.is_object() ? run_of(e.value("run", nlohmann::json())) : std::nullopt;
            std::optional<RunRecord> rec;
            if (run && e.contains("record") && e["id"].is_string())
                rec = parse_record(e["record"].dump(), ReportFormat::json_lines);
            if (!rec) {
                ++unreadable;  // a line cut short by a crash: no whole record
                continue;
            }
            store_->append(*run, *rec, e["id"].get<std::string>());
            ++handed;
        }
        j.clear();
    } catch (const ReportError& e) {
        // What was handed over is kept once: the records keep their identifiers.
        if (note_ && !told_lost_) note_(sanitize_utf8(e.what()));
        told_lost_ = true;
        return false;
    }
    // Another station sharing the journal may already have emptied it. The loop then finds no
    // lines, and the count is still corrected to 0.
    journaled_ = 0;
    told_lost_ = false;
    if (note_ && handed)
        note_("記録先 " + store_->describe() + " に " + journal_.string() + " の記録 " +
              std::to_string(handed) + " 件を引き渡しました (record store answers again: " +
              std::to_string(handed) + " record(s) handed over)");
    if (note_ && unreadable)
        note_("⚠ ジャーナル " + journal_.string() + " の記録として完全でない " +
              std::to_string(unreadable) +
              " 行を捨てました (journal lines that are not whole "
              "records were dropped)");
    return true;
}

bool StationRecords::finish() {
    // True means nothing is left to hand over. A report file has no journal, so it ends here as
    // well.
    if (!database_ || journaled_ == 0) return true;
    // The last chance of this run, so it connects without waiting for reconnect_due(). On failure
    // the journal stays on disk, and a later StationRecords using the same journal picks it up.
    if (!store_) {
        try {
            store_ = open_store(target_);
        } catch (const ReportError&) {
            return false;
        }
    }
    if (hand_over()) return true;
    store_.reset();
    return false;
}

// An empty optional means the store could not be asked, which differs from an empty list for an
// address without records. Records still in the journal are not included.
std::optional<std::vector<RunRecord>> StationRecords::history(const std::string& address) {
    if (!store_) return std::nullopt;
    try {
        return store_->history(address);
    } catch (const ReportError&) {
        return std::nullopt;
    }
}

// Counts the journal lines this object knows of; lines other stations added to a shared journal
// since then are not in it.
std::size_t StationRecords::journaled() const {
    return journaled_;
}

}  // namespace slm::cli
