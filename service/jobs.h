// Render jobs as clients see them.
#pragma once

#include <nlohmann/json.hpp>

#include "video/render_job.h"

namespace qm {

// A job's record as /status answers it: status, progress, message and, once
// complete, output_path.
nlohmann::json status_json(const JobStatus& record);

}  // namespace qm
