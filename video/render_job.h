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

struct RenderOptions {
    // Threads running the frame chain; 0 picks one per processor (at most 4).
    int workers = 0;
    // Called on the job's thread with every record it has just stored, in order.
    std::function<void(const JobStatus&)> on_record;
};

// The same job with explicit options.
void process_video_task(const std::string& job_id, const std::string& input_path,
                        const std::string& output_path, const EffectParams& params,
                        const RenderOptions& options);

}  // namespace qm
