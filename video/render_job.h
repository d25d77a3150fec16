// The render job: one clip through the frame chain into an MP4.
#pragma once

#include <string>

#include "effects/params.h"

namespace qm {

// Body of a job thread. Reports every outcome through processing_status[job_id].
void process_video_task(const std::string& job_id, const std::string& input_path,
                        const std::string& output_path, const EffectParams& params);

}  // namespace qm
