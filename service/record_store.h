// The service's records on disk: the uploads and the jobs in an SQLite
// database (write-ahead log, held by this process alone while it runs). Each
// row is a record as a JSON object beside the columns that select and order
// rows, so that records can gain members without a change of tables. The
// store never stops the service: a damaged file is moved aside and a new one
// made; a database another process holds, or one that cannot be made, leaves
// the records in memory alone; each said in one line on standard error.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace qm {

// How long the store waits for a database that another process holds.
inline constexpr std::chrono::milliseconds RECORD_STORE_WAIT{3000};

class RecordStore {
public:
    // A store that keeps nothing: every write is dropped, nothing is read.
    RecordStore();
    // Opens the database at path, making it when there is none. A file that
    // is not a database or fails its integrity check is renamed
    // "<name>.damaged-<UTC time>" (its write-ahead log with it) and a new
    // database made. A database held by another process is waited for up to
    // `wait`. Lines for the log go to `log`.
    RecordStore(const std::filesystem::path& path, std::ostream& log,
                std::chrono::milliseconds wait = RECORD_STORE_WAIT);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Whether records reach the disk.
    bool on_disk() const { return db_ != nullptr; }

    struct Row {
        std::string id;
        std::string state;  // jobs only
        long long order = 0;
        nlohmann::json record;
    };

    // Writes one record whole, replacing the one of that identifier. A
    // failed write is said on the log (once for a run of them); the service
    // goes on.
    void put_upload(const std::string& id, long long order, const nlohmann::json& record);
    void put_job(const std::string& id, const std::string& state, long long order,
                 const nlohmann::json& record);
    void remove_upload(const std::string& id);
    void remove_job(const std::string& id);

    // Every stored record, by order; rows whose record is no JSON object are
    // left out.
    std::vector<Row> uploads() const;
    std::vector<Row> jobs() const;

private:
    bool open_database(const std::filesystem::path& path, std::chrono::milliseconds wait,
                       std::string& problem, bool& damaged);
    void close();
    void run(const char* sql, const std::vector<std::string>& texts,
             const std::vector<long long>& numbers);
    std::vector<Row> rows(const char* sql, bool with_state) const;

    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::ostream* log_ = nullptr;
    bool failing_ = false;
    std::filesystem::path path_;
};

// The name a damaged database is moved to: "<name>.damaged-" and the time as
// YYYYMMDDTHHMMSSZ, followed by "-2", "-3"... when that is taken.
std::filesystem::path damaged_database_name(const std::filesystem::path& path,
                                            std::chrono::system_clock::time_point when);

}  // namespace qm
