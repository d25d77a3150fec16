// The render jobs of the service: each on a thread of its own, all owned by
// the runner, which can cancel one and, at shutdown, cancels them all and
// waits for their threads.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/state.h"
#include "video/render_job.h"

namespace qm {

class JobRunner {
public:
    // Records go into records; a job's record is final once it is complete,
    // failed or cancelled.
    explicit JobRunner(Registry<JobStatus>& records);
    ~JobRunner();
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // Stores the job's first record and starts it on a thread of its own.
    // Throws std::runtime_error after shutdown, or when no thread can start
    // (the record then reads as failed).
    void start(const std::string& job_id, const RenderJob& job, RenderOptions options = {});

    enum class Cancel {
        cancelled,  // the record now reads "cancelled"
        unknown,    // no such job
        finished,   // already complete, failed or cancelled
    };
    struct CancelResult {
        Cancel outcome;
        std::optional<JobStatus> record;  // the job's record afterwards
    };
    // Cancels a running job: its record becomes "cancelled" with the
    // progress as it stood and the message "Cancelled", then the call waits
    // until the job has stopped: its threads ended, its encoder killed, its
    // partial files removed.
    CancelResult cancel(const std::string& job_id);

    // Cancels every running job and waits for all job threads. Jobs started
    // afterwards are refused.
    void shutdown();

private:
    struct Running {
        std::jthread thread;
        bool done = false;
    };
    void reap_finished();  // with mutex_ held
    bool cancel_record(const std::string& job_id, CancelResult& result);

    Registry<JobStatus>& records_;
    std::mutex mutex_;
    std::condition_variable job_ended_;
    std::map<std::string, Running> running_;
    bool closed_ = false;
};

}  // namespace qm
