// What the service keeps: its configuration and the registries, in memory
// and, where the configuration names a database, on disk as well (see
// records.h). Every registry access is atomic, and readers always receive a
// copy of the record.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/config.h"
#include "service/record_store.h"
#include "service/retention.h"
#include "service/work_slots.h"
#include "video/colour.h"
#include "video/render_job.h"

namespace qm {

inline constexpr std::size_t REQUEST_SIZE_LIMIT = 524'288'000;

struct UploadRecord {
    std::string path;
    int total_frames = 0;
    int width = 0;
    int height = 0;
    std::string source_name;
    SourceColour colour;  // of the stored clip's video, which renders keep
    bool alpha = false;   // its frames carry alpha (clip_has_alpha)
    double fps = 0;       // as the container reports it; 0 when it does not
    // The path is the user's own file, read where it lies (the desktop
    // program's): the service never removes it, it only forgets the upload.
    bool local = false;
};

// What the service keeps of a job beside its progress record: what it
// renders, from what, and when it arrived, started and ended.
struct JobEntry {
    std::string upload_id;
    std::string source_name;
    std::string format;        // the output format's name
    nlohmann::json settings;   // as /process received them, keys and all
    std::string input_path;
    std::string output_path;
    SourceColour colour;
    long long order = 0;       // arrival order, over restarts
    double created = 0;        // Unix times in seconds
    std::optional<double> started, finished;
};

// A map from identifier to record guarded by one mutex held only for the
// single access.
template <class Value>
class Registry {
public:
    void put(const std::string& key, Value value) {
        std::lock_guard lock(mutex_);
        map_.insert_or_assign(key, std::move(value));
    }
    std::optional<Value> get(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    // Replaces the record when allowed(stored record) holds; false when it
    // does not or when there is none.
    template <class Allowed>
    bool replace_if(const std::string& key, Value value, Allowed allowed) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end() || !allowed(it->second)) return false;
        it->second = std::move(value);
        return true;
    }
    // Applies change to the stored record under the guard and gives a copy of
    // the record after it; nothing when there is none.
    template <class Change>
    std::optional<Value> modify(const std::string& key, Change change) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        change(it->second);
        return it->second;
    }
    // Removes the record when allowed(stored record) holds; false when it
    // does not or when there is none.
    template <class Allowed>
    bool erase_if(const std::string& key, Allowed allowed) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end() || !allowed(it->second)) return false;
        map_.erase(it);
        return true;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }
    // A copy of every entry, in no particular order.
    std::vector<std::pair<std::string, Value>> entries() const {
        std::lock_guard lock(mutex_);
        return {map_.begin(), map_.end()};
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Value> map_;
};

class JobRunner;
class PreviewCache;

// Everything the routes share: the configuration, fixed for the service's
// life, the registries, the runner of the render jobs, and what bounds the
// previews' work and keeps files in use.
struct ServiceState {
    explicit ServiceState(ServiceConfig config);
    // Stops the running jobs first: they write into the registries.
    ~ServiceState();

    const ServiceConfig config;
    Registry<UploadRecord> uploaded_videos;
    Registry<JobStatus> processing_status;
    Registry<std::string> job_save_names;
    Registry<JobEntry> job_entries;
    // Where the records last: the database of config.records_file, or
    // nowhere.
    std::unique_ptr<RecordStore> records;
    // The next upload's or job's place in the arrival order.
    std::atomic<long long> next_order{1};
    // What the previews keep between requests: open decoders, decoded frames
    // and what is made from them, within the configured budget.
    std::unique_ptr<PreviewCache> preview_cache;
    // Places for the previews' decoding and chains (config.preview_workers).
    WorkSlots preview_slots;
    // The uploads that requests use right now.
    FilesInUse files_in_use;
    // Declared last, so that it ends first.
    std::unique_ptr<JobRunner> jobs;
};

}  // namespace qm
