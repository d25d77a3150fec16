#include "service/job_runner.h"

#include <stdexcept>
#include <vector>

namespace qm {

JobRunner::JobRunner(Registry<JobStatus>& records) : records_(records) {}

JobRunner::~JobRunner() { shutdown(); }

void JobRunner::reap_finished() {
    for (auto it = running_.begin(); it != running_.end();) {
        if (it->second.done) {
            it->second.thread.join();
            it = running_.erase(it);
        } else {
            ++it;
        }
    }
}

void JobRunner::start(const std::string& job_id, const RenderJob& job, RenderOptions options) {
    std::lock_guard lock(mutex_);
    if (closed_) throw std::runtime_error("the service is shutting down");
    reap_finished();
    records_.put(job_id, starting_record());
    Running& entry = running_[job_id];
    try {
        entry.thread = std::jthread([this, job_id, job, options](std::stop_token stop) mutable {
            options.stop = stop;
            // A record is refused once the job is no longer processing:
            // cancelled is final.
            process_video_task(job, [&](const JobStatus& record) {
                return records_.replace_if(job_id, record, [](const JobStatus& stored) {
                    return stored.status == JobState::processing;
                });
            }, options);
            {
                std::lock_guard done_lock(mutex_);
                if (auto self = running_.find(job_id); self != running_.end()) self->second.done = true;
            }
            job_ended_.notify_all();
        });
    } catch (const std::exception& e) {
        running_.erase(job_id);
        // Without a thread the job would stay at "Starting..." for good.
        records_.put(job_id, JobStatus{JobState::error, 0, std::string("Error: ") + e.what(),
                                       std::nullopt});
        throw;
    }
}

bool JobRunner::cancel_record(const std::string& job_id, CancelResult& result) {
    bool cancelled = false;
    result.record = records_.modify(job_id, [&](JobStatus& record) {
        if (record.status != JobState::processing) return;
        record.status = JobState::cancelled;
        record.message = "Cancelled";
        record.output_path.reset();
        cancelled = true;
    });
    if (!result.record) result.outcome = Cancel::unknown;
    else result.outcome = cancelled ? Cancel::cancelled : Cancel::finished;
    return cancelled;
}

JobRunner::CancelResult JobRunner::cancel(const std::string& job_id) {
    std::unique_lock lock(mutex_);
    CancelResult result;
    if (!cancel_record(job_id, result)) return result;
    auto it = running_.find(job_id);
    if (it == running_.end()) return result;
    it->second.thread.request_stop();
    job_ended_.wait(lock, [&] {
        auto found = running_.find(job_id);
        return found == running_.end() || found->second.done;
    });
    reap_finished();
    return result;
}

void JobRunner::shutdown() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    for (auto& [job_id, entry] : running_) {
        if (entry.done) continue;
        CancelResult ignored;
        cancel_record(job_id, ignored);
        entry.thread.request_stop();
    }
    job_ended_.wait(lock, [&] {
        for (const auto& [job_id, entry] : running_)
            if (!entry.done) return false;
        return true;
    });
    reap_finished();
}

}  // namespace qm
