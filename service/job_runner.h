// The render jobs of the service: at most max_renders run at once, each on a
// thread of its own, and later ones wait their turn in arrival order. The
// runner owns every job; it can cancel one, running or waiting, and at
// shutdown it cancels them all and waits for their threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/state.h"
#include "video/render_job.h"

namespace qm {

// The record of a job waiting for its turn: "processing", progress 0 and
// the message "Queued (N ahead)", N the jobs still running or waiting
// before it.
JobStatus queued_record(std::size_t ahead);

// The message of a render that the program's end cut short.
inline constexpr const char* INTERRUPTED_MESSAGE = "Interrupted: the program ended during the render";

// What happens to a job, told as it happens, with the runner's lock held (a
// listener must not call the runner): it joined the line of waiting jobs;
// it began running; it ended, its
// record final (complete, failed, cancelled, or interrupted by shutdown);
// it was still waiting when the runner shut down.
enum class JobEvent { queued, started, ended, left_waiting };
using JobListener = std::function<void(const std::string& job_id, JobEvent event)>;

class JobRunner {
public:
    // Records go into records; a job's record is final once it is complete,
    // failed or cancelled. max_renders (at least one) run at once; at most
    // max_queued wait. The listener, if any, hears of every job's events.
    JobRunner(Registry<JobStatus>& records, int max_renders, std::size_t max_queued,
              JobListener listener = {});
    ~JobRunner();
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // The line of waiting jobs is full: the job was neither stored nor
    // started.
    struct QueueFull : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Stores the job's first record and starts it on a thread of its own
    // when fewer than max_renders run and none waits; else it waits, its
    // record reading queued_record until its turn comes, when it starts
    // from the first record. Throws QueueFull when max_queued jobs wait,
    // std::runtime_error after shutdown, or when no thread can start (the
    // record then reads as failed).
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
    // Cancels a job: its record becomes "cancelled" with the progress as it
    // stood and the message "Cancelled". A waiting job leaves the line and
    // never starts; for a running one the call waits until it has stopped:
    // its threads ended, its encoder killed, its partial files removed.
    CancelResult cancel(const std::string& job_id);

    // Whether a job runs or waits.
    bool busy() const;

    // The sources and outputs of the jobs that run or wait.
    std::vector<std::string> files_in_use() const;

    // Ends every job and waits for all job threads: a running job stops
    // as a cancelled one does, its record reading "error" with
    // INTERRUPTED_MESSAGE; a waiting one leaves the line, its record reading
    // "cancelled" (its listener hears left_waiting: it may run again in a
    // later runner). Jobs started afterwards are refused.
    void shutdown();

private:
    struct Running {
        std::jthread thread;
        bool done = false;
        std::string input_path;
        std::string output_path;
    };
    struct Waiting {
        std::string job_id;
        RenderJob job;
        RenderOptions options;
    };
    // These run with mutex_ held.
    void reap_finished(const std::string* except = nullptr);
    std::size_t running_count() const;
    void launch(const std::string& job_id, const RenderJob& job, RenderOptions options);
    void start_waiting();
    void renumber_waiting();
    bool cancel_record(const std::string& job_id, CancelResult& result);

    void tell(const std::string& job_id, JobEvent event) const {
        if (listener_) listener_(job_id, event);
    }

    Registry<JobStatus>& records_;
    const JobListener listener_;
    const std::size_t max_renders_;
    const std::size_t max_queued_;
    mutable std::mutex mutex_;
    std::condition_variable job_ended_;
    std::map<std::string, Running> running_;
    std::deque<Waiting> waiting_;
    bool closed_ = false;
};

}  // namespace qm
