// Keeping the data folders bounded: uploads and renders that nothing has
// used for the configured number of days are removed, with their registry
// entries, and never a file in use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "system/disk.h"

namespace qm {

struct ServiceState;

// The upload or job a file of the data folders belongs to: the identifier
// (a version-4 UUID in its lower-case text form) that begins its name,
// followed by "_", as in <id>_input.mp4, <id>_lineboil.webm or
// <id>_lineboil_frames.mkv. Nothing for any name the service does not make.
std::optional<std::string> data_file_owner(const std::filesystem::path& path);

// The uploads that requests use right now: those being previewed, or being
// handed to a new render job. A request holds the upload's identifier and
// only then looks the upload up: while it holds it, the upload's file and
// record stay. The retention pass takes its decisions with the holds fixed.
class FilesInUse {
public:
    class Hold {
    public:
        Hold(FilesInUse& owner, std::string id);
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&&) = delete;
        ~Hold();

    private:
        FilesInUse* owner_;
        std::string id_;
    };

    [[nodiscard]] Hold hold(std::string id);

    // While the returned lock is held, no hold begins or ends.
    [[nodiscard]] std::unique_lock<std::mutex> fix_holds() { return std::unique_lock(mutex_); }
    // Whether a request holds the identifier; call with the holds fixed.
    bool held(const std::string& id) const { return holds_.count(id) > 0; }

private:
    std::mutex mutex_;
    std::map<std::string, int> holds_;
};

// Removes from the upload and output folders every file that the service
// made (data_file_owner names it) and that has not been used since
// keep_days days before now (last_used_time: the later of its access time,
// which every use moves, and its modification time). Only regular files
// directly in the folders are looked at: links, folders and files of other
// names are left alone. Files in use stay: those of the identifiers that
// requests hold, and every file of the uploads and jobs that waiting and
// running jobs use. A removed upload takes its record out of
// uploaded_videos, a removed render its job out of processing_status and
// job_save_names. Uploads read where they lie (UploadRecord::local) are the
// user's files: when one is gone or unused as long (and no request or job
// uses it) only its record goes, from the registry and the store. With
// keep_days 0 nothing is removed. Returns the removed files.
std::vector<std::filesystem::path> remove_unused_files(ServiceState& state, FileTime now);

// The pass at once, on the calling thread, then every `interval` on a thread
// of its own, until the schedule ends. Nothing runs with keep_days 0.
class RetentionSchedule {
public:
    explicit RetentionSchedule(ServiceState& state,
                               std::chrono::milliseconds interval = std::chrono::hours(1));
    ~RetentionSchedule();
    RetentionSchedule(const RetentionSchedule&) = delete;
    RetentionSchedule& operator=(const RetentionSchedule&) = delete;

    // Ends the thread; waits for a pass under way. Any thread may call it,
    // several at once.
    void stop();

private:
    std::mutex stop_mutex_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace qm
