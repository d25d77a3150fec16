/*
 * Keeps upload and job records in an SQLite file so that they outlast the program. The constructor
 * opens and checks the file; a damaged one is moved aside and replaced once, and if that fails too
 * the store runs without a database. From then on writes go through run() and reads through
 * rows(), which both take the mutex and do nothing when there is no open database. Callers are not
 * told of SQLite failures: failed opens and writes appear only in the log, and failed reads give
 * fewer rows.
 */
#include "service/record_store.h"

#include <sqlite3.h>

#include <ctime>
#include <string>
#include <system_error>


namespace qm {
namespace fs = std::filesystem;

namespace {

// The tables. An upload's or a job's record is a JSON object; the other
// columns are what rows are picked and ordered by.
constexpr const char* SCHEMA = R"(
CREATE TABLE IF NOT EXISTS uploads (
    id TEXT PRIMARY KEY,
    seq INTEGER NOT NULL,
    record TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS jobs (
    id TEXT PRIMARY KEY,
    state TEXT NOT NULL,
    seq INTEGER NOT NULL,
    record TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS jobs_by_seq ON jobs (seq);
CREATE INDEX IF NOT EXISTS jobs_by_state ON jobs (state);
)";

// Decides what the constructor does next: only damaged lets it move the file aside. A file that is
// merely busy belongs to a running process and must stay where it is.
enum class Failure { none, damaged, busy, other };

Failure failure_of(int code) {
    // The low byte of an extended SQLite code is its primary code, so 517, a special case of busy,
    // becomes 5, SQLITE_BUSY.
    switch (code & 0xff) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE: return Failure::none;
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT: return Failure::damaged;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return Failure::busy;
        default: return Failure::other;
    }
}

// Runs statements that answer nothing the caller reads.
int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The first column of the first row of a statement, with its result code.
int first_text(sqlite3* db, const char* sql, std::string& text) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            const unsigned char* value = sqlite3_column_text(statement, 0);
            // Copied at once, because the text belongs to the statement and is gone after
            // sqlite3_finalize.
            text = value ? reinterpret_cast<const char*>(value) : "";
            // A row counts as success. A statement without one leaves SQLITE_DONE, which callers
            // comparing with SQLITE_OK treat as a failure.
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    return rc;
}

}  // namespace

fs::path damaged_database_name(const fs::path& path, std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string name = path.string() + ".damaged-" + stamp;
    fs::path candidate = name;
    std::error_code ec;
    // The "-wal" name is checked as well, since the constructor moves the log there and a rename
    // would replace an older one. If the plain name is taken, "-2" is tried, then "-3" and so on.
    // An error while checking counts as not existing and ends the search.
    for (int n = 2; fs::exists(candidate, ec) || fs::exists(candidate.string() + "-wal", ec); ++n)
        candidate = name + "-" + std::to_string(n);
    return candidate;
}

RecordStore::RecordStore() = default;

RecordStore::RecordStore(const fs::path& path, std::ostream& log, std::chrono::milliseconds wait)
    : log_(&log), path_(path) {
    std::error_code made;
    // A failure here is not reported by itself; opening the database in a missing folder then
    // fails and gives the reason.
    fs::create_directories(path.parent_path(), made);
    std::string problem;
    bool damaged = false;
    if (open_database(path, wait, problem, damaged)) return;
    if (damaged) {
        std::error_code ec;
        const fs::path aside = damaged_database_name(path, std::chrono::system_clock::now());
        fs::rename(path, aside, ec);
        if (!ec) {
            // The log belongs to the damaged file; the shared-memory index
            // is made again from the database.
            std::error_code ignored;
            // SQLite finds the log by the database's name, so it has to move along under the new
            // name and must not lie beside the new database. Often there is none, hence the
            // ignored error.
            fs::rename(path.string() + "-wal", aside.string() + "-wal", ignored);
            fs::remove(path.string() + "-shm", ignored);
            if (open_database(path, wait, problem, damaged)) {
                log << "The records database " << path.string() << " was damaged: it was moved to "
                    << aside.string() << " and a new one made" << std::endl;
                return;
            }
        } else {
            problem = "it is damaged and cannot be moved aside (" + ec.message() + ")";
        }
    }
    log << "Cannot use the records database " << path.string() << ": " << problem
        << "; uploads and renders are kept in memory only until the program ends" << std::endl;
}

RecordStore::~RecordStore() { close(); }

void RecordStore::close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// Sets db_ only after every step has succeeded, so the rest of the class sees either a checked
// database with its tables or none. On failure the handle is closed, and `problem` and `damaged`
// tell the constructor why.
bool RecordStore::open_database(const fs::path& path, std::chrono::milliseconds wait,
                                std::string& problem, bool& damaged) {
    close();
    damaged = false;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    auto fail = [&](int code, const std::string& what) {
        const Failure failure = failure_of(code);
        damaged = failure == Failure::damaged;
        // Built before the handle is closed, as sqlite3_errmsg reads from it. Without a handle the
        // text comes from the code alone.
        problem = failure == Failure::busy ? std::string("another process holds it")
                  : what.empty()           ? std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(code))
                                           : what;
        if (db) sqlite3_close_v2(db);
        return false;
    };
    if (rc != SQLITE_OK) return fail(rc, "");
    // Set before the first statement, so that all of them wait this long for a lock held by
    // another process before they report busy.
    sqlite3_busy_timeout(db, static_cast<int>(wait.count()));
    // Held by this process alone: a second service on the same folder keeps
    // its records in memory instead of mixing them with this one's.
    if ((rc = exec(db, "PRAGMA locking_mode=EXCLUSIVE")) != SQLITE_OK) return fail(rc, "");
    std::string mode;
    // Comes after the exclusive locking mode: set in that order, SQLite keeps the log's index in
    // its own memory and needs no shared-memory file.
    if ((rc = first_text(db, "PRAGMA journal_mode=WAL", mode)) != SQLITE_OK) return fail(rc, "");
    // In WAL mode this syncs at checkpoints instead of at each commit. A power cut may lose the
    // last writes but does not damage the database.
    if ((rc = exec(db, "PRAGMA synchronous=NORMAL")) != SQLITE_OK) return fail(rc, "");
    std::string verdict;
    // Reads the whole database, so opening takes longer as it grows. The first row is either "ok"
    // or the first problem found.
    if ((rc = first_text(db, "PRAGMA integrity_check", verdict)) != SQLITE_OK) return fail(rc, "");
    // The check itself ran without error, so the corrupt code is passed by hand to have the file
    // moved aside.
    if (verdict != "ok") return fail(SQLITE_CORRUPT, "it fails its integrity check: " + verdict);
    // Takes the write lock at once, so a database that cannot be written shows here and not at the
    // first record. If a later step fails, closing the handle rolls the transaction back.
    if ((rc = exec(db, "BEGIN IMMEDIATE")) != SQLITE_OK) return fail(rc, "");
    if ((rc = exec(db, SCHEMA)) != SQLITE_OK || (rc = exec(db, "COMMIT")) != SQLITE_OK)
        return fail(rc, "");
    db_ = db;
    return true;
}

// Binds all texts first and then all numbers, so the placeholders in the SQL must come in that
// order. That is why the INSERT statements name seq last, unlike the tables.
void RecordStore::run(const char* sql, const std::vector<std::string>& texts,
                      const std::vector<long long>& numbers) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    sqlite3_stmt* statement = nullptr;
    // After the first failure rc skips the remaining steps. The statement is then null or
    // unfinished, and sqlite3_finalize accepts both.
    int rc = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    int index = 1;
    for (const std::string& text : texts)
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text(statement, index++, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT);
    for (long long number : numbers)
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(statement, index++, number);
    if (rc == SQLITE_OK) rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    // One line for a run of failed writes (a full disk fails them all).
    const bool failed = rc != SQLITE_DONE;
    // Three failed writes in a row log one line; a write that succeeds clears the flag, so the
    // next failure is logged again.
    if (failed && !failing_ && log_)
        *log_ << "Cannot write the records database " << path_.string() << ": "
              << sqlite3_errmsg(db_) << std::endl;
    failing_ = failed;
}

void RecordStore::put_upload(const std::string& id, long long order, const nlohmann::json& record) {
    run("INSERT OR REPLACE INTO uploads (id, record, seq) VALUES (?, ?, ?)", {id, record.dump()},
        {order});
}

void RecordStore::put_job(const std::string& id, const std::string& state, long long order,
                          const nlohmann::json& record) {
    // REPLACE removes an existing row with the same id, so saving a job again overwrites it. The
    // state is stored in its own column and comes back as Row::state.
    run("INSERT OR REPLACE INTO jobs (id, state, record, seq) VALUES (?, ?, ?, ?)",
        {id, state, record.dump()}, {order});
}

void RecordStore::remove_upload(const std::string& id) {
    run("DELETE FROM uploads WHERE id = ?", {id}, {});
}

void RecordStore::remove_job(const std::string& id) { run("DELETE FROM jobs WHERE id = ?", {id}, {}); }

// Expects the query to select id, seq and record in this order, with state as the fourth column
// when with_state is set.
std::vector<RecordStore::Row> RecordStore::rows(const char* sql, bool with_state) const {
    std::lock_guard lock(mutex_);
    std::vector<Row> rows;
    if (!db_) return rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return rows;
    auto text = [&](int column) {
        const unsigned char* value = sqlite3_column_text(statement, column);
        // The byte count is taken after the text, since fetching the text may convert the value
        // and change its length.
        return value ? std::string(reinterpret_cast<const char*>(value),
                                   static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                     : std::string();
    };
    while (sqlite3_step(statement) == SQLITE_ROW) {
        Row row;
        row.id = text(0);
        row.order = sqlite3_column_int64(statement, 1);
        // With exceptions turned off, unreadable JSON gives a discarded value. That is not an
        // object, so the check below skips the row and the others still load.
        row.record = nlohmann::json::parse(text(2), nullptr, false);
        if (with_state) row.state = text(3);
        if (row.record.is_object()) rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
}

std::vector<RecordStore::Row> RecordStore::uploads() const {
    return rows("SELECT id, seq, record FROM uploads ORDER BY seq", false);
}

std::vector<RecordStore::Row> RecordStore::jobs() const {
    return rows("SELECT id, seq, record, state FROM jobs ORDER BY seq", true);
}

}  // namespace qm
