/*
 * Deletes files of the two data folders that have gone unused for keep_days, and takes their
 * records out of the registries and the store. A file is tied to its upload or job by the
 * identifier at the start of its name. Each pass first sorts files out by age without a lock, then
 * fixes the holds, checks again and removes the file and its record under that lock. A request
 * that takes its hold before looking an upload up therefore finds it whole or not at all.
 * RetentionSchedule runs the pass once in its constructor and then on its own thread.
 */
#include "service/retention.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "service/job_runner.h"
#include "service/records.h"
#include "service/state.h"

namespace qm {
namespace fs = std::filesystem;

namespace {

// Checks the form alone: 36 characters, dashes at 8, 13, 18 and 23, lower-case hexadecimal digits
// elsewhere. Upper-case letters fail.
bool is_id_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The identifiers whose files the waiting and running jobs use.
std::set<std::string> job_owners(const JobRunner& jobs) {
    // Works by identifier and not by path, so a job in line also keeps files of its own that
    // files_in_use does not list. Files without an identifier in their name add nothing.
    std::set<std::string> owners;
    for (const std::string& file : jobs.files_in_use())
        if (auto owner = data_file_owner(file)) owners.insert(*owner);
    return owners;
}

// Takes the registry entries of a removed file out.
void forget(ServiceState& state, const std::string& owner, const fs::path& removed) {
    // The record goes only when the removed file is the very one it names. Removing
    // <id>_lineboil_frames.mkv leaves a job whose output is <id>_lineboil.webm.
    const std::string path = removed.string();
    if (const auto upload = state.uploaded_videos.get(owner); upload && upload->path == path)
        forget_upload(state, owner);
    if (const auto job = state.processing_status.get(owner);
        job && job->status != JobState::processing && job->output_path == path)
        forget_job(state, owner);
}

}  // namespace

std::optional<std::string> data_file_owner(const fs::path& path) {
    const std::string name = path.filename().string();
    // The shortest name that passes has 37 characters, the identifier and the "_"; the size is
    // checked first so that name[36] exists.
    if (name.size() < 37 || name[36] != '_' || !is_id_text(std::string_view(name).substr(0, 36)))
        return std::nullopt;
    return name.substr(0, 36);
}

FilesInUse::Hold::Hold(FilesInUse& owner, std::string id) : owner_(&owner), id_(std::move(id)) {
    // Waits while a pass has the holds fixed, so a hold begins either before the decision on a
    // file or after its removal.
    std::lock_guard lock(owner_->mutex_);
    ++owner_->holds_[id_];
}

// The count passes to the new Hold unchanged; the emptied one counts nothing down when it is
// destroyed.
FilesInUse::Hold::Hold(Hold&& other) noexcept : owner_(other.owner_), id_(std::move(other.id_)) {
    other.owner_ = nullptr;
}

FilesInUse::Hold::~Hold() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    auto it = owner_->holds_.find(id_);
    // Two requests on one upload make a count of 2, and the first to end leaves 1. At 0 the entry
    // must go, because held asks only whether there is one.
    if (it != owner_->holds_.end() && --it->second <= 0) owner_->holds_.erase(it);
}

FilesInUse::Hold FilesInUse::hold(std::string id) { return Hold(*this, std::move(id)); }

std::vector<fs::path> remove_unused_files(ServiceState& state, FileTime now) {
    std::vector<fs::path> removed;
    const int days = state.config.keep_days;
    if (days <= 0) return removed;
    // With keep_days 7 this lies 168 hours back. A file used exactly then stays.
    const FileTime cutoff = now - std::chrono::hours(24) * days;
    for (const fs::path& folder : {state.config.upload_folder, state.config.output_folder}) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path path = it->path();
            const std::optional<std::string> owner = data_file_owner(path);
            if (!owner) continue;
            std::error_code status_ec;
            // Looks at the link itself and not at its target, so a link is passed over.
            if (!fs::is_regular_file(fs::symlink_status(path, status_ec))) continue;
            // A file whose time cannot be read stays.
            if (const auto used = last_used_time(path); !used || *used >= cutoff) continue;

            // Decided and done with the holds fixed: a request that holds
            // the upload keeps it, and one that comes later finds it gone.
            const auto fixed = state.files_in_use.fix_holds();
            // Asked anew for each file, as jobs may have been queued since the pass began.
            if (state.files_in_use.held(*owner) || job_owners(*state.jobs).count(*owner)) continue;
            // Handing a render out marks it used without a hold.
            if (const auto used = last_used_time(path); !used || *used >= cutoff) continue;
            std::error_code remove_ec;
            // When nothing was removed the record stays, and a later pass tries again.
            if (!fs::remove(path, remove_ec)) continue;
            forget(state, *owner, path);
            removed.push_back(path);
        }
    }

    // An upload read where it lies is the user's file: its registration
    // goes once the file is gone or unused as long, the file never.
    for (const auto& [id, record] : state.uploaded_videos.entries()) {
        if (!record.local) continue;
        // Unlike above, no readable time lets the registration go: that is how a file that is gone
        // shows.
        if (const auto used = last_used_time(record.path); used && *used >= cutoff) continue;
        const auto fixed = state.files_in_use.fix_holds();
        if (state.files_in_use.held(id)) continue;
        // Compared by path, since the name of a user's file need not carry an identifier.
        const std::vector<std::string> job_files = state.jobs->files_in_use();
        if (std::find(job_files.begin(), job_files.end(), record.path) != job_files.end()) continue;
        forget_upload(state, id);
    }
    return removed;
}

namespace {

void run_pass(ServiceState& state) {
    // An exception that left the schedule's thread would end the whole program; here it ends only
    // this pass.
    try {
        remove_unused_files(state, std::chrono::system_clock::now());
    } catch (const std::exception& e) {
        std::cerr << "Cannot remove unused files: " << e.what() << std::endl;
    }
}

}  // namespace

RetentionSchedule::RetentionSchedule(ServiceState& state, std::chrono::milliseconds interval) {
    if (state.config.keep_days <= 0) return;
    run_pass(state);
    // The thread keeps a reference to state, which must outlive the schedule or its stop.
    thread_ = std::jthread([this, &state, interval](std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            // The condition is never true, so the wait ends only when the interval has passed or a
            // stop is asked for.
            wake_.wait_for(lock, stop, interval, [] { return false; });
            if (stop.stop_requested()) break;
            run_pass(state);
        }
    });
}

RetentionSchedule::~RetentionSchedule() { stop(); }

void RetentionSchedule::stop() {
    // Hosts stop the service from a signal's thread and from their own.
    std::lock_guard lock(stop_mutex_);
    // A second caller waits at the lock until the first has joined the thread, then finds nothing
    // to join. Both return with the thread ended.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

}  // namespace qm
