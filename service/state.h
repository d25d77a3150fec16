// Service-wide settings and the three in-memory registries.
//
// The settings are written while the service starts (and by a host such as the
// desktop shell before serving begins) and only read afterwards. Every registry
// access is atomic, and readers always receive a copy of the record.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace qm {

extern std::filesystem::path UPLOAD_FOLDER;
extern std::filesystem::path OUTPUT_FOLDER;
extern bool DESKTOP_MODE;
extern double DEFAULT_GIF_DURATION;
extern std::optional<std::string> FFMPEG_PATH;

constexpr std::size_t REQUEST_SIZE_LIMIT = 524'288'000;

struct UploadRecord {
    std::string path;
    int total_frames = 0;
    int width = 0;
    int height = 0;
    std::string source_name;
};

struct JobStatus {
    std::string status;   // "processing", "complete" or "error"
    long long progress = 0;
    std::string message;
    std::optional<std::string> output_path;

    nlohmann::json to_json() const;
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
    // Changes the stored record in place under the guard; false if absent.
    bool update(const std::string& key, const std::function<void(Value&)>& change) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        change(it->second);
        return true;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        map_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Value> map_;
};

extern Registry<UploadRecord> uploaded_videos;
extern Registry<JobStatus> processing_status;
extern Registry<std::string> job_save_names;

// A new random version-4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid();

// The directory holding the running executable.
std::filesystem::path executable_dir();

}  // namespace qm
