// The record stores: every form keeps a record whole (its function test included); SQLite and a
// real PostgreSQL server (started here from Debian's binaries: initdb in a scratch folder, a
// Unix socket only, stopped at the end) migrate an older schema and refuse a newer one; a store
// lost in the middle of a run keeps the records in a journal and gets each of them once when it
// is back, also from a run that ended meanwhile; two line runs at once into one database lose
// and duplicate nothing, and a third run skips every band they wrote; a password in a URL never
// shows.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "../unit/temp_dir.hpp"
#include "cli/commands.hpp"
#include "cli/record_store.hpp"
#include "cli/run_report.hpp"

namespace record_store_test {

using namespace slm::cli;
using slm::testing::TempDir;

// Writes run records into each kind of store, reads them back, and compares them as JSON lines
// text. band and run_info make the records and runs; PgServer keeps one scratch PostgreSQL server
// that tests may stop and start to lose a store mid-run. databases gives a test a SQLite file and,
// where the server is available, a new PostgreSQL database. The later tests also run the whole
// command, in this process or as separate programs that share one database.
RunRecord band(std::string address, std::string result = "written") {
    RunRecord r;
    r.time = "2027-01-04T10:00:00Z";
    r.station = "line-2";
    r.adapter = "hci0";
    r.address = std::move(address);
    // Quotes, a comma and Japanese text in one value, so a form that escapes or encodes badly does
    // not give the same record back.
    r.name = "Q7K-05-M220 \"quoted\", 日本";
    r.package = "solmara_v2.4.0_binary100.zip";
    r.version = "2.4.0";
    r.image_sha256 = std::string(64, 'b');
    r.result = std::move(result);
    r.seconds = 12.25;
    r.resumes = 1;
    // Any other result, skipped included, gets a reason and a hint, so these fields are tested
    // both filled and unfilled.
    if (r.result != "written") {
        r.reason = "BleError: 接続が切れました";
        r.hint = "もう一度";
    }
    return r;
}

// One text stands for the whole record, so a comparison covers each field that format_record
// prints and a failure shows both sides readably.
std::string text_of(const RunRecord& r) {
    return format_record(r, ReportFormat::json_lines);
}

// Keeps the order, so comparing two lists also checks the order in which a store returns its
// records.
std::vector<std::string> texts_of(const std::vector<RunRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(text_of(r));
    return out;
}

// Each call draws a new id, so two stores opened in one test count as two runs.
RunInfo run_info(const std::string& station = "line-2") {
    return {
        new_record_id(), "2027-01-04T09:59:00Z", station, "hci0", "solmara_v2.4.0_binary100.zip",
        "2.4.0",         std::string(64, 'b')};
}

// ---- a PostgreSQL server of the test's own ------------------------------------------------

const char* const kPgBin = "/usr/lib/postgresql/15/bin";

// std::system returns a wait status, not the exit code. A command that exits with 3 gives 3; one
// ended by a signal gives -1, which no exit code can equal.
int shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One server for the whole program, in a scratch folder that the server's user owns. As root
// (CI) the server runs as "nobody": PostgreSQL refuses to run as root.
class PgServer {
  public:
    // The server; nullptr when the binaries are not installed (the tests skip) or when it did
    // not start (`failed`: the tests fail).
    static PgServer* get() {
        // Built on the first call and destroyed when the program exits, so the tests share one
        // server and a program that needs none starts none.
        static PgServer server;
        return server.ok_ ? &server : nullptr;
    }
    // Calling get first makes sure a start was tried. True means the binaries are there but the
    // server is not usable, which must fail a test and not skip it.
    static bool failed() { return get() == nullptr && present(); }
    static std::string why_not() { return get_why(); }
    static bool present() {
        for (const char* b : {"initdb", "pg_ctl", "postgres"})
            if (::access(bin(b).c_str(), X_OK) != 0) return false;
        return true;
    }

    // The host is a folder path, which libpq takes as the place of a Unix socket. The server
    // trusts local users, so the password may be left out.
    std::string url(const std::string& db, const std::string& password = "") const {
        return "postgresql://slm" + (password.empty() ? "" : ":" + password) + "@/" + db +
               "?host=" + dir_;
    }
    // A new, empty database.
    std::string create_database() {
        // The counter only goes up, so the names t1, t2 and so on do not repeat within the
        // server's life.
        const std::string name = "t" + std::to_string(++databases_);
        admin("CREATE DATABASE " + name);
        return url(name);
    }
    // Returns void because ASSERT_EQ needs that. It connects to the postgres database, which
    // initdb creates, since the one to be made does not exist yet.
    void admin(const std::string& sql) const {
        PGconn* c = PQconnectdb(url("postgres").c_str());
        ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
        PGresult* r = PQexec(c, sql.c_str());
        EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
            << PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
    }
    // The fast mode ends open sessions instead of waiting for clients to leave, which a store
    // still connected would prevent. With -w the call returns after the server is down, so the
    // next write really meets a lost store.
    bool stop() { return as_owner(bin("pg_ctl") + " -D " + dir_ + "/data -m fast -w stop") == 0; }
    // Waits up to 60 seconds until connections are accepted. The socket goes into dir_ and TCP is
    // off, so no port can clash with another server. The data folder is the same after a stop, so
    // the databases are still there; fsync is off because the data is thrown away at the end.
    bool start() {
        return as_owner(bin("pg_ctl") + " -D " + dir_ + "/data -w -t 60 -l " + dir_ +
                        "/server.log -o \"-k " + dir_ + " -c listen_addresses='' -c fsync=off\" " +
                        "start") == 0;
    }

    ~PgServer() {
        // dir_ is empty when the binaries are absent or no folder could be made; then there is
        // nothing to stop or remove. Otherwise the server has to stop before its files go.
        if (!dir_.empty()) {
            stop();
            std::filesystem::remove_all(dir_);
        }
    }

  private:
    // Kept outside the object, because callers ask for the reason just when get has given them no
    // server.
    static std::string& get_why() {
        static std::string why;
        return why;
    }
    static std::string bin(const char* name) { return std::string(kPgBin) + "/" + name; }

    // Each early return leaves ok_ false, so get returns null; present then decides between
    // skipping and failing.
    PgServer() {
        if (!present()) {
            get_why() = "no PostgreSQL server binaries in " + std::string(kPgBin) +
                        " (Debian's postgresql package; scripts/setup.sh installs it)";
            return;
        }
        // mkdtemp writes the final name over the X characters, so this must be a writable array. A
        // folder directly under /tmp also keeps the socket path short, as the system limits its
        // length.
        char tmpl[] = "/tmp/slm-pg-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        // As root the folder has to change hands before initdb runs, or the server's user could
        // not write into it.
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            if (!pw || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                get_why() = "no user \"nobody\" to run the server as";
                return;
            }
            // Put in front of each server command. For an ordinary user it stays empty and the
            // commands run as that user.
            owner_ = "setpriv --reuid=" + std::to_string(pw->pw_uid) +
                     " --regid=" + std::to_string(pw->pw_gid) + " --clear-groups ";
        }
        ::chmod(dir_.c_str(), 0700);
        // The server is started only if initdb succeeded. The user slm made here is the one that
        // url names.
        ok_ = as_owner(bin("initdb") + " -D " + dir_ + "/data -U slm --auth=trust -E UTF8 " +
                       "--locale=C --no-sync > " + dir_ + "/initdb.log 2>&1") == 0 &&
              start();
        if (!ok_) get_why() = "the test's PostgreSQL server did not start (see " + dir_ + ")";
    }
    // Changes into the scratch folder first, because the server's user may have no right to the
    // folder the tests were started from.
    int as_owner(const std::string& command) const {
        return shell("cd " + dir_ + " && " + owner_ + command + " > /dev/null");
    }

    std::string dir_, owner_;
    bool ok_ = false;
    int databases_ = 0;
};

// Skips only where the server's binaries are not installed.
#define NEED_POSTGRES()                                                             \
    PgServer* pg = PgServer::get();                                                 \
    if (!pg && PgServer::failed()) FAIL() << "PostgreSQL: " << PgServer::why_not(); \
    if (!pg) GTEST_SKIP() << "PostgreSQL: " << PgServer::why_not();                 \
    (void)pg

// A target of each database kind for one test.
struct Target {
    // Shown in failure traces; the migration test also compares it with "postgresql" to choose the
    // SQL dialect.
    const char* kind;
    // A PostgreSQL URL or a plain file path; the stores take either as their target.
    std::string url;
};

// SQLite, and PostgreSQL where its binaries are installed (a server that did not start fails the
// test).
std::vector<Target> databases(const TempDir& dir) {
    std::vector<Target> out = {{"sqlite", (dir.path() / "line.db").string()}};
    // Each call makes a new database, so no test sees the records of another. get comes first, so
    // failed below judges a start that was already tried.
    if (PgServer* pg = PgServer::get())
        out.push_back({"postgresql", pg->create_database()});
    else if (PgServer::failed())
        ADD_FAILURE() << "PostgreSQL: " << PgServer::why_not();
    else
        std::cout << "(PostgreSQL left out: " << PgServer::why_not() << ")\n";
    return out;
}

TEST(RecordStore, EveryFormKeepsEachRecordWhole) {
    TempDir dir;
    // A store is given just this text, so its form has to follow from the target itself; kind is a
    // label.
    std::vector<Target> targets = {{"jsonl", (dir.path() / "line.jsonl").string()},
                                   {"csv", (dir.path() / "line.csv").string()},
                                   {"sqlite .sqlite", (dir.path() / "line.sqlite").string()}};
    for (auto& t : databases(dir)) targets.push_back(t);
    RunRecord tested = band("C4:7A:1E:05:22:10");
    // Has a function test with a semicolon, a percent sign and a colon in its detail; the other
    // records have none, so both states must survive.
    tested.test = TestRecord{"fail", 45.125, 0.08, 15, "loss 8.0 %; channels not moving: p3"};
    tested.images = "softdevice - " + std::string(64, 'c') + "; application 3 " +
                    std::string(64, 'd') + " (already on the band)";
    tested.system = "softdevice 0x0102 bootloader 2";
    RunRecord skipped = band("C4:7A:1E:05:22:20", "skipped");
    // Three of the four records are for one band, the last with its address in lower case. The
    // history asked for below must therefore have 3 entries.
    const std::vector<RunRecord> records = {tested, band("C4:7A:1E:05:22:20", "failed"), skipped,
                                            band("c4:7a:1e:05:22:20")};
    for (const auto& t : targets) {
        SCOPED_TRACE(t.kind);
        {
            StationRecords store(t.url, run_info(), dir.path() / "journal.jsonl", {});
            for (const auto& r : records) store.write(r);
            // True means that nothing is left waiting in the journal.
            EXPECT_TRUE(store.finish());
            const auto h = store.history("C4:7A:1E:05:22:20");
            ASSERT_TRUE(h);
            EXPECT_EQ(h->size(), 3u) << "any case";
        }
        // Read after the store has gone out of scope, so the records must come from the target and
        // not from the memory of the writer.
        const auto back = read_store(t.url);
        EXPECT_EQ(texts_of(back.records), texts_of(records));
        EXPECT_EQ(back.skipped, 0);
    }
}

// The first schema as an earlier program made it (before the function test).
void make_version_1(const std::function<void(const std::string&)>& exec, bool postgres) {
    // exec gets one statement per call. The order matters: bands refers to runs, so the table runs
    // and its row r1 have to exist before the band that names them.
    exec("CREATE TABLE schema_version (version INTEGER NOT NULL)");
    exec("INSERT INTO schema_version VALUES (1)");
    exec(
        "CREATE TABLE runs (id TEXT PRIMARY KEY, started TEXT NOT NULL, station TEXT NOT NULL, "
        "adapter TEXT NOT NULL, package TEXT NOT NULL, version TEXT NOT NULL, image_sha256 TEXT "
        "NOT NULL)");
    // seq numbers the rows as they are added, and the two databases spell that differently.
    exec(std::string("CREATE TABLE bands (seq ") +
         (postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT") +
         ", record_id TEXT NOT NULL UNIQUE, run_id TEXT NOT NULL REFERENCES runs (id), \"time\" "
         "TEXT NOT NULL, station TEXT NOT NULL, adapter TEXT NOT NULL, address TEXT NOT NULL, "
         "name TEXT NOT NULL, package TEXT NOT NULL, version TEXT NOT NULL, image_sha256 TEXT NOT "
         "NULL, result TEXT NOT NULL, seconds DOUBLE PRECISION NOT NULL, resumes INTEGER NOT "
         "NULL, reason TEXT NOT NULL, hint TEXT NOT NULL, verify TEXT NOT NULL, images TEXT NOT "
         "NULL, \"system\" TEXT NOT NULL)");
    exec("CREATE INDEX bands_address ON bands (upper(address))");
    exec(
        "INSERT INTO runs VALUES ('r1', '2026-12-01T08:00:00Z', 'old', 'hci0', 'p.zip', '1.9.0', "
        "'" +
        std::string(64, 'a') + "')");
    // The columns are named because seq is left out and numbered by the database. Version 1.9.0
    // and 30.5 seconds are what the migration test looks for.
    exec(
        "INSERT INTO bands (record_id, run_id, \"time\", station, adapter, address, name, "
        "package, version, image_sha256, result, seconds, resumes, reason, hint, verify, images, "
        "\"system\") VALUES ('b1', 'r1', '2026-12-01T08:01:00Z', 'old', 'hci0', "
        "'C4:7A:1E:05:22:10', 'Q7K', 'p.zip', '1.9.0', '" +
        std::string(64, 'a') + "', 'written', 30.5, 0, '', '', '', '', '')");
}

std::function<void(const std::string&)> sqlite_exec(const std::filesystem::path& file) {
    // Copies the path, since the function outlives this call. Each statement opens and closes its
    // own connection, so no lock is left to hold up the store under test.
    return [file](const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    };
}

std::function<void(const std::string&)> postgres_exec(const std::string& url) {
    return [url](const std::string& sql) {
        PGconn* c = PQconnectdb(url.c_str());
        ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
        PGresult* r = PQexec(c, sql.c_str());
        // Stricter than PgServer::admin: the statements sent through here return no rows, so a
        // result with rows would be a mistake.
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
    };
}

TEST(RecordStore, AnOlderSchemaIsMigratedAndANewerOneRefused) {
    TempDir dir;
    for (const auto& t : databases(dir)) {
        SCOPED_TRACE(t.kind);
        const bool postgres = std::string(t.kind) == "postgresql";
        // Both helpers return std::function; two bare lambdas would have different types and could
        // not be the two sides of this choice.
        const auto exec = postgres ? postgres_exec(t.url) : sqlite_exec(t.url);
        make_version_1(exec, postgres);
        // Reading leaves the schema as it is.
        const auto old = read_store(t.url);
        ASSERT_EQ(old.records.size(), 1u);
        EXPECT_EQ(old.records[0].version, "1.9.0");
        EXPECT_EQ(old.records[0].seconds, 30.5);
        {
            // Opening the store for writing is what migrates the schema. The scope closes it
            // before the records are read again.
            RunRecord tested = band("C4:7A:1E:05:22:10");
            tested.test = TestRecord{"pass", 50, 0, 16, ""};
            StationRecords store(t.url, run_info(), dir.path() / "journal.jsonl", {});
            store.write(tested);
        }
        const auto both = read_store(t.url);
        ASSERT_EQ(both.records.size(), 2u);
        // The old record has no function test after the migration, rather than one filled with
        // zeros, which would look like a measured result.
        EXPECT_FALSE(both.records[0].test);
        ASSERT_TRUE(both.records[1].test);
        EXPECT_EQ(both.records[1].test->channels, 16);

        // One above the program's own version, so the test stays valid when the constant grows.
        exec("UPDATE schema_version SET version = " + std::to_string(STORE_SCHEMA_VERSION + 1));
        // Only a ReportError is caught; an exception of another type would fail the test as
        // unexpected.
        try {
            StationRecords store(t.url, run_info(), dir.path() / "journal.jsonl", {});
            ADD_FAILURE() << "a newer schema was taken";
        } catch (const ReportError& e) {
            EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
        }
    }
}

TEST(RecordStore, AStoreLostMidRunJournalsAndGetsEveryRecordOnceWhenBack) {
    NEED_POSTGRES();
    TempDir dir;
    const std::string url = pg->create_database();
    const auto journal = dir.path() / "unsent.jsonl";
    std::vector<std::string> notes;
    // Collects what the store tells the user, so the test can count the messages as well as read
    // them.
    auto note = [&notes](const std::string& n) { notes.push_back(n); };
    std::vector<RunRecord> written;
    for (int i = 0; i < 6; ++i) written.push_back(band("C4:7A:1E:05:22:" + std::to_string(10 + i)));
    {
        StationRecords store(url, run_info(), journal, note);
        // Without a wait between attempts, the first write after the server's start reaches it
        // again; with a longer interval that record could go to the journal too.
        store.set_retry_interval(std::chrono::steady_clock::duration::zero());
        store.write(written[0]);
        ASSERT_TRUE(pg->stop());
        store.write(written[1]);
        store.write(written[2]);
        // Records 1 and 2 wait here; record 0 reached the database before the stop.
        EXPECT_EQ(store.journaled(), 2u);
        ASSERT_EQ(notes.size(), 1u) << "the loss is said once";
        EXPECT_NE(notes[0].find(journal.string()), std::string::npos) << notes[0];
        ASSERT_TRUE(pg->start());
        store.write(written[3]);  // hands the journal over first
        EXPECT_EQ(store.journaled(), 0u);
        EXPECT_NE(notes.back().find("2 record(s) handed over"), std::string::npos) << notes.back();
        // Lost again, and the run ends before the store is back: the journal waits.
        ASSERT_TRUE(pg->stop());
        store.write(written[4]);
        // False because record 4 is still in the journal. The file outlives the store and is what
        // the next run picks up.
        EXPECT_FALSE(store.finish());
    }
    ASSERT_TRUE(pg->start());
    {
        // The next run hands it over before it starts.
        StationRecords store(url, run_info(), journal, note);
        store.write(written[5]);
    }
    // Checks order and number at once. Records 1 and 2 come before 3, and 4 before 5, because a
    // journal is handed over ahead of the newer record; one sent twice would make the list longer
    // than six.
    EXPECT_EQ(texts_of(read_store(url).records), texts_of(written));
    // The file stays but is emptied, so another run would find nothing to send again.
    EXPECT_EQ(std::filesystem::file_size(journal), 0u);
}

TEST(RecordStore, AStoreThatCannotBeReachedStopsTheRunBeforeTheRadioAndKeepsItsPassword) {
    TempDir dir;
    // The password stands in both places a URL may hold it, once percent-encoded and once plain.
    // Both spellings begin alike, so one search finds either. The host folder has no socket in it,
    // so the connection fails without a server.
    const std::string url =
        "postgresql://slm:s3cr%21t@/nodb?host=" + dir.path().string() + "&password=s3cr!t";
    EXPECT_EQ(masked_target(url),
              "postgresql://slm:***@/nodb?host=" + dir.path().string() + "&password=***");
    EXPECT_EQ(masked_target("line.db"), "line.db");
    std::ostringstream out, err;
    const int status = run({"--simulate", "--time-scale", "0.001", "flash",
                            std::string(SLM_DEMO_PACKAGE_DIR) + "/solmara_v2.3.0_text50.zip",
                            "--report", url, "--json"},
                           out, err);
    EXPECT_EQ(status, 1);
    // One result, naming the store (masked) and why it cannot be reached; no band was looked for.
    const auto result = nlohmann::json::parse(out.str());
    EXPECT_EQ(result["event"], "result") << out.str();
    EXPECT_EQ(result["file"], masked_target(url));
    EXPECT_NE(result["message"].get<std::string>().find("cannot connect"), std::string::npos)
        << out.str();
    EXPECT_NE(result["hint"].get<std::string>().find("記録先のデータベース"), std::string::npos)
        << out.str();
    EXPECT_EQ(out.str().find("s3cr"), std::string::npos) << out.str();
    EXPECT_EQ(err.str().find("s3cr"), std::string::npos) << err.str();
    std::ostringstream rout, rerr;
    // Reading a store takes another path through the program than writing to one, so the masking
    // is checked there again.
    EXPECT_EQ(run({"--json", "report", url}, rout, rerr), 1);
    EXPECT_NE(rout.str().find("cannot connect"), std::string::npos) << rout.str();
    EXPECT_EQ(rout.str().find("s3cr"), std::string::npos) << rout.str();
    EXPECT_EQ(rerr.str().find("s3cr"), std::string::npos) << rerr.str();
}

// Three bands numbered from first, which also forms the fifth byte of the address: 30 gives 30, 31
// and 32. Worlds 30 and 40 therefore share no band. first needs two digits to give a valid
// address.
std::string world(int first) {
    std::string bands;
    for (int i = 0; i < 3; ++i)
        bands += std::string(i ? "," : "") + R"({"name": "Q7K-05-M2)" + std::to_string(first + i) +
                 R"(", "address": "C4:7A:1E:05:)" + std::to_string(first + i) + ":10\"}";
    return R"({"bands": [)" + bands + "]}";
}

// One station's line run of its own world into `url`, as a program of its own; its exit status.
int station(const TempDir& dir, int first, const std::string& url,
            const std::string& bands = "--all") {
    // File names carry the station's number, so two stations running at once do not write over
    // each other's world or log.
    const auto config = dir.path() / ("world" + std::to_string(first) + ".json");
    std::ofstream(config) << world(first);
    const auto log = dir.path() / ("station" + std::to_string(first) + ".log");
    // The URL is in single quotes because the shell would otherwise act on its question mark. The
    // log is appended to, so a station's later runs add to it.
    return shell(std::string(SLM_CLI_PROGRAM) + " --simulate --sim-config " + config.string() +
                 " --time-scale 0.001 --json flash " + SLM_DEMO_PACKAGE_DIR +
                 "/solmara_v2.3.0_text50.zip " + bands + " --report '" + url + "' >> " +
                 log.string() + " 2>&1");
}

TEST(RecordStore, TwoLinesAtOnceIntoOneDatabaseLoseAndDuplicateNothingAndNoBandIsWrittenTwice) {
    TempDir dir;
    for (const auto& t : databases(dir)) {
        SCOPED_TRACE(t.kind);
        // Each thread sets its own variable, and both are read after the joins, so no lock is
        // needed. The -1 cannot pass for a successful exit.
        int a = -1, b = -1;
        std::thread ta([&] { a = station(dir, 30, t.url); });
        std::thread tb([&] { b = station(dir, 40, t.url); });
        ta.join();
        tb.join();
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 0);
        std::map<std::string, int> written;
        // Adds 1 for a written record and 0 for another, but makes the entry either way, so the
        // size counts all bands seen: 3 from each station.
        for (const auto& r : read_store(t.url).records) written[r.address] += r.result == "written";
        EXPECT_EQ(written.size(), 6u);
        for (const auto& [address, n] : written) EXPECT_EQ(n, 1) << address;

        // Station 30 again: every band is on record, none goes into its bootloader.
        EXPECT_EQ(station(dir, 30, t.url), 0);
        // Reads the store afresh at each call, so the count covers what other programs have
        // written since.
        const auto writes = [&url = t.url] {
            int n = 0;
            for (const auto& r : read_store(url).records) n += r.result == "written";
            return n;
        };
        // Still 3 + 3: the second run of station 30 added three skipped records, which are not
        // counted.
        EXPECT_EQ(writes(), 6);
        // A band given alone is written all the same, with a word on what the store shows.
        EXPECT_EQ(station(dir, 40, t.url, "--device C4:7A:1E:05:41:10"), 0);
        std::ifstream log(dir.path() / "station40.log");
        const std::string said((std::istreambuf_iterator<char>(log)), {});
        EXPECT_NE(said.find("the store shows C4:7A:1E:05:41:10 written"), std::string::npos);
        std::map<std::string, std::vector<std::string>> results;
        for (const auto& r : read_store(t.url).records) results[r.address].push_back(r.result);
        // Both results in this order: the first run wrote the band and the second left a record of
        // having skipped it.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(results["C4:7A:1E:05:" + std::to_string(30 + i) + ":10"],
                      (std::vector<std::string>{"written", "skipped"}));
        EXPECT_EQ(results["C4:7A:1E:05:41:10"], (std::vector<std::string>{"written", "written"}));
        // --force writes them all the same.
        EXPECT_EQ(station(dir, 30, t.url, "--all --force"), 0);
        // 6 from the first runs, 1 for the band given alone and 3 forced ones.
        EXPECT_EQ(writes(), 10);
        // The next database uses the same log names. An old log would already hold the sentence
        // searched for above, and the check would pass without the program saying it.
        std::filesystem::remove(dir.path() / "station30.log");
        std::filesystem::remove(dir.path() / "station40.log");
        std::ostringstream out, err;
        ASSERT_EQ(run({"--json", "report", t.url}, out, err), 0) << err.str();
        const auto j = nlohmann::json::parse(out.str());
        // Counts bands and not records: the store holds 13 records by now, 10 written and 3
        // skipped, for 6 addresses.
        EXPECT_EQ(j["line"]["bands"], 6);
        EXPECT_EQ(j["line"]["passed"], 6);
        EXPECT_EQ(j["line"]["first_pass"], 6);
        EXPECT_EQ(j["skipped"], 3);
        // 6 passed of 6 bands; the skipped records do not lower it.
        EXPECT_EQ(j["line"]["yield"], 1.0);
    }
}

}  // namespace record_store_test
