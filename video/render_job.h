// The render job: one clip through the frame chain into an MP4.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "effects/settings.h"

namespace qm {

enum class JobState { processing, complete, error };

// The state's text as clients see it: "processing", "complete", "error".
std::string_view job_state_name(JobState state);

// A job's progress record. The job replaces it whole after every frame and at
// the end, and once, before the final encode, changes only its message.
struct JobStatus {
    JobState status = JobState::processing;
    long long progress = 0;
    std::string message;
    std::optional<std::string> output_path;  // once complete

    bool operator==(const JobStatus&) const = default;
};

// The record a job starts from, stored before the job runs.
JobStatus starting_record();

// What one job renders, all fixed when it starts.
struct RenderJob {
    std::string input_path;
    std::string output_path;
    EffectParams params;
    // The encoder found at start-up; without one the final encode tries the
    // bare name "ffmpeg" through the executable search path.
    std::optional<std::string> encoder;
};

// Receives every record the job produces, in order, on the job's thread.
using RecordSink = std::function<void(const JobStatus&)>;

struct RenderOptions {
    // Threads running the frame chain; 0 picks one per processor (at most 4)
    // as far as the frame size keeps memory bounded (two at 1080p).
    int workers = 0;
};

// Runs the job to its end on the calling thread and reports every outcome
// through report, starting from starting_record(). Never throws.
void process_video_task(const RenderJob& job, const RecordSink& report,
                        const RenderOptions& options = {});

// Progress after `done` of `total` frames: (done / total) * 100 in double
// precision, in that order, truncated toward zero and not clamped (29 of 100
// gives 28, 121 of 120 gives 100). A container that reports no frames gives 0
// until the job completes.
long long job_progress(long long done, long long total);

}  // namespace qm
