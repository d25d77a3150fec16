#include "service/job_runner.h"

#include <algorithm>

#include "system/disk.h"

namespace qm {

JobStatus queued_record(std::size_t ahead) {
    return {JobState::processing, 0, "Queued (" + std::to_string(ahead) + " ahead)", std::nullopt};
}

JobRunner::JobRunner(Registry<JobStatus>& records, int max_renders, std::size_t max_queued,
                     JobListener listener)
    : records_(records),
      listener_(std::move(listener)),
      max_renders_(static_cast<std::size_t>(std::max(1, max_renders))),
      max_queued_(max_queued) {}

JobRunner::~JobRunner() { shutdown(); }

// Joining under mutex_ cannot deadlock, because a thread sets done in its last locked section and
// does not take the lock again. A job thread passes its own id as except, since it cannot join
// itself.
void JobRunner::reap_finished(const std::string* except) {
    for (auto it = running_.begin(); it != running_.end();) {
        if (it->second.done && (!except || it->first != *except)) {
            it->second.thread.join();
            it = running_.erase(it);
        } else {
            ++it;
        }
    }
}

// Entries that are done but not yet joined do not count, so an ending job frees its place before
// its thread is collected.
std::size_t JobRunner::running_count() const {
    return static_cast<std::size_t>(std::count_if(
        running_.begin(), running_.end(), [](const auto& entry) { return !entry.second.done; }));
}

bool JobRunner::busy() const {
    std::lock_guard lock(mutex_);
    return running_count() > 0 || !waiting_.empty();
}

void JobRunner::launch(const std::string& job_id, const RenderJob& job, RenderOptions options) {
    records_.put(job_id, starting_record());
    tell(job_id, JobEvent::started);
    Running& entry = running_[job_id];
    entry.input_path = job.input_path;
    entry.output_path = job.output_path;
    try {
        entry.thread = std::jthread([this, job_id, job, options](std::stop_token stop) mutable {
            options.stop = stop;
            // Rendering from the upload is a use of it, until the job ends.
            mark_used(job.input_path);
            // A record is refused once the job is no longer processing:
            // cancelled is final.
            process_video_task(job, [&](const JobStatus& record) {
                return records_.replace_if(job_id, record, [](const JobStatus& stored) {
                    return stored.status == JobState::processing;
                });
            }, options);
            mark_used(job.input_path);
            {
                std::lock_guard done_lock(mutex_);
                if (auto self = running_.find(job_id); self != running_.end()) self->second.done = true;
                tell(job_id, JobEvent::ended);
                // Its place goes to the next in line; the threads of jobs
                // that ended before are collected (this one's by the next).
                reap_finished(&job_id);
                start_waiting();
            }
            job_ended_.notify_all();
        });
    } catch (const std::exception& e) {
        running_.erase(job_id);
        // Without a thread the job would stay at "Starting..." for good.
        records_.put(job_id, JobStatus{JobState::error, 0, std::string("Error: ") + e.what(),
                                       std::nullopt});
        tell(job_id, JobEvent::ended);
        throw;
    }
}

void JobRunner::start_waiting() {
    bool moved = false;
    while (!closed_ && !waiting_.empty() && running_count() < max_renders_) {
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        moved = true;
        try {
            launch(next.job_id, next.job, next.options);
        } catch (const std::exception&) {
            // Its record says why; the next one may still start.
        }
    }
    if (moved) renumber_waiting();
}

// With 2 jobs running, the first in line reads 2 ahead and the second 3.
void JobRunner::renumber_waiting() {
    const std::size_t running = running_count();
    for (std::size_t i = 0; i < waiting_.size(); ++i)
        records_.replace_if(waiting_[i].job_id, queued_record(running + i),
                            [](const JobStatus& stored) { return stored.status == JobState::processing; });
}

void JobRunner::start(const std::string& job_id, const RenderJob& job, RenderOptions options) {
    std::lock_guard lock(mutex_);
    if (closed_) throw std::runtime_error("the service is shutting down");
    reap_finished();
    const std::size_t running = running_count();
    if (waiting_.empty() && running < max_renders_) {
        launch(job_id, job, options);
        return;
    }
    if (waiting_.size() >= max_queued_)
        throw QueueFull("The render queue is full (" + std::to_string(waiting_.size()) +
                        " waiting); try again later");
    records_.put(job_id, queued_record(running + waiting_.size()));
    waiting_.push_back(Waiting{job_id, job, std::move(options)});
    tell(job_id, JobEvent::queued);
}

// Returns true only when this call made the change, so a job that has already ended keeps its
// record.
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
    auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                [&](const Waiting& w) { return w.job_id == job_id; });
    if (waiting != waiting_.end()) {
        waiting_.erase(waiting);
        renumber_waiting();
        tell(job_id, JobEvent::ended);
        return result;
    }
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

std::vector<std::string> JobRunner::files_in_use() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> files;
    for (const auto& [job_id, entry] : running_) {
        if (entry.done) continue;
        files.push_back(entry.input_path);
        files.push_back(entry.output_path);
    }
    for (const Waiting& w : waiting_) {
        files.push_back(w.job.input_path);
        files.push_back(w.job.output_path);
    }
    return files;
}

void JobRunner::shutdown() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    for (const Waiting& w : waiting_) {
        CancelResult ignored;
        cancel_record(w.job_id, ignored);
        tell(w.job_id, JobEvent::left_waiting);
    }
    waiting_.clear();
    for (auto& [job_id, entry] : running_) {
        if (entry.done) continue;
        records_.modify(job_id, [](JobStatus& record) {
            if (record.status != JobState::processing) return;
            record = JobStatus{JobState::error, 0, INTERRUPTED_MESSAGE, std::nullopt};
        });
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
