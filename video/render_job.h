// The render job: one clip through the frame chain into an MP4.
#pragma once

#include <functional>
#include <string>

#include "effects/params.h"
#include "service/state.h"

namespace qm {

// Body of a job thread. Reports every outcome through processing_status[job_id].
void process_video_task(const std::string& job_id, const std::string& input_path,
                        const std::string& output_path, const EffectParams& params);

// Progress after `done` of `total` frames: (done / total) * 100 in double
// precision, in that order, truncated toward zero and not clamped (29 of 100
// gives 28, 121 of 120 gives 100). A container that reports no frames gives 0
// until the job completes.
long long job_progress(long long done, long long total);

struct RenderOptions {
    // Threads running the frame chain; 0 picks one per processor (at most 4)
    // as far as the frame size keeps memory bounded (two at 1080p).
    int workers = 0;
    // Called on the job's thread with every record it has just stored, in order.
    std::function<void(const JobStatus&)> on_record;
};

// The same job with explicit options.
void process_video_task(const std::string& job_id, const std::string& input_path,
                        const std::string& output_path, const EffectParams& params,
                        const RenderOptions& options);

}  // namespace qm
